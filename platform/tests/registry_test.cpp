// Contract of the Registry port: values, keys, access rights and the two
// views of 64-bit Windows.

#include "test_machine.h"

namespace qb::test {
namespace {

constexpr char16_t kRecordKey[] = u"SOFTWARE\\Norvane\\QB";
constexpr char16_t kRunOnce[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

class RegistryContract : public PortTest {
 protected:
  Registry& R() { return P().registry(); }

  WinError Store(const std::u16string& path, std::uint32_t view, const std::u16string& value) {
    RegKey key;
    WinError e = R().CreateKey(kHkeyLocalMachine, path, kRegOptionNonVolatile, kKeySetValue | view,
                               &key, nullptr);
    if (e) return e;
    e = R().SetValue(key, u"DOSEntryGuid", kRegSz, RegSzBytes(value));
    R().CloseKey(key);
    return e;
  }

  WinError Read(const std::u16string& path, std::uint32_t view, std::u16string* value) {
    RegKey key;
    WinError e = R().OpenKey(kHkeyLocalMachine, path, kKeyRead | view, &key);
    if (e) return e;
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    e = R().QueryValue(key, u"DOSEntryGuid", &type, &data, 512);
    R().CloseKey(key);
    if (!e) *value = RegSzText(data);
    return e;
  }

  bool StoredAt(const std::u16string& path) {
    for (const auto& key : sim::ReadRegistry(SimDir())) {
      if (sim::ToUtf8(key.path) == sim::ToUtf8(path) && !key.values.empty()) return true;
    }
    return false;
  }
};

TEST_P(RegistryContract, ThirtyTwoBitProgramOnSixtyFourBitWindowsIsRedirected) {
  sim::Knobs knobs;
  knobs.wow64 = true;
  Machine(knobs);

  QB_ASSERT_OK(Store(kRecordKey, 0, u"{32-bit}"));
  std::u16string value;
  EXPECT_EQ(Read(kRecordKey, kKeyWow64_64Key, &value), kErrorFileNotFound);
  QB_EXPECT_OK(Read(kRecordKey, kKeyWow64_32Key, &value));
  EXPECT_EQ(value, u"{32-bit}");

  QB_ASSERT_OK(Store(kRecordKey, kKeyWow64_64Key, u"{64-bit}"));
  QB_EXPECT_OK(Read(kRecordKey, kKeyWow64_64Key, &value));
  EXPECT_EQ(value, u"{64-bit}");
  QB_EXPECT_OK(Read(kRecordKey, 0, &value));
  EXPECT_EQ(value, u"{32-bit}");

  if (!RequireSim()) return;
  EXPECT_TRUE(StoredAt(u"SOFTWARE\\Wow6432Node\\Norvane\\QB"));
  EXPECT_TRUE(StoredAt(u"SOFTWARE\\Norvane\\QB"));
}

TEST_P(RegistryContract, ThirtyTwoBitWindowsIgnoresTheViewFlags) {
  Machine();
  QB_ASSERT_OK(Store(kRecordKey, kKeyWow64_64Key, u"{one}"));
  std::u16string value;
  QB_EXPECT_OK(Read(kRecordKey, 0, &value));
  EXPECT_EQ(value, u"{one}");
  QB_EXPECT_OK(Read(kRecordKey, kKeyWow64_32Key, &value));
  if (RequireSim()) {
    EXPECT_TRUE(StoredAt(u"SOFTWARE\\Norvane\\QB"));
  }
}

TEST_P(RegistryContract, DeletingTheRecordInTheSixtyFourBitView) {
  sim::Knobs knobs;
  knobs.wow64 = true;
  Machine(knobs);
  QB_ASSERT_OK(Store(kRecordKey, kKeyWow64_64Key, u"{x}"));
  QB_ASSERT_OK(Store(kRecordKey, 0, u"{y}"));
  // The parent of a key with subkeys is not deleted.
  EXPECT_EQ(R().DeleteKey(kHkeyLocalMachine, u"SOFTWARE\\Norvane", kKeyWow64_64Key), kErrorAccessDenied);
  RegKey key;
  QB_ASSERT_OK(R().OpenKey(kHkeyLocalMachine, kRecordKey, kKeySetValue | kKeyWow64_64Key, &key));
  QB_EXPECT_OK(R().DeleteValue(key, u"DOSEntryGuid"));
  EXPECT_EQ(R().DeleteValue(key, u"DOSEntryGuid"), kErrorFileNotFound);
  QB_EXPECT_OK(R().DeleteKey(kHkeyLocalMachine, kRecordKey, kKeyWow64_64Key));
  // The open handle now names a deleted key.
  EXPECT_EQ(R().SetValue(key, u"x", kRegSz, RegSzBytes(u"y")), kErrorKeyDeleted);
  R().CloseKey(key);
  std::u16string value;
  EXPECT_EQ(Read(kRecordKey, kKeyWow64_64Key, &value), kErrorFileNotFound);
  QB_EXPECT_OK(Read(kRecordKey, 0, &value));
  EXPECT_EQ(value, u"{y}");
  // "SOFTWARE\Norvane" stays in the 64-bit view.
  QB_EXPECT_OK(R().OpenKey(kHkeyLocalMachine, u"SOFTWARE\\Norvane", kKeyRead | kKeyWow64_64Key, &key));
  R().CloseKey(key);
}

TEST_P(RegistryContract, StringValuesKeepTheirTerminatorAndSizes) {
  Machine();
  RegKey key;
  // RunOnce exists on a fresh machine: it is opened, not created.
  QB_ASSERT_OK(R().OpenKey(kHkeyLocalMachine, kRunOnce, kKeySetValue | kKeyQueryValue, &key));
  std::u16string command = u"C:\\ProgramData\\Norvane\\QB\\unins042.exe C:\\KitRoot\\QB\\HD Vaultmark Update";
  QB_ASSERT_OK(R().SetValue(key, u"HD Vaultmark Update", kRegSz, RegSzBytes(command)));
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  QB_ASSERT_OK(R().QueryValue(key, u"hd vaultmark update", &type, &data, 512));
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(data.size(), (command.size() + 1) * 2);
  EXPECT_EQ(RegSzText(data), command);
  std::vector<std::uint8_t> untouched{1, 2, 3};
  EXPECT_EQ(R().QueryValue(key, u"HD Vaultmark Update", &type, &untouched, 10), kErrorMoreData);
  EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(R().QueryValue(key, u"missing", &type, &data, 512), kErrorFileNotFound);
  R().CloseKey(key);
  EXPECT_EQ(R().OpenKey(kHkeyLocalMachine, u"SOFTWARE\\Missing\\Key", kKeyRead, &key), kErrorFileNotFound);
}

TEST_P(RegistryContract, CreateReportsTheDispositionAndEnumerates) {
  Machine();
  RegKey key;
  std::uint32_t disposition = 0;
  QB_ASSERT_OK(R().CreateKey(kHkeyLocalMachine, u"SOFTWARE\\Norvane\\QB\\B", 0, kKeyAllAccess, &key, &disposition));
  EXPECT_EQ(disposition, kRegCreatedNewKey);
  R().CloseKey(key);
  QB_ASSERT_OK(R().CreateKey(kHkeyLocalMachine, u"software\\norvane\\qb\\b", 0, kKeyAllAccess, &key, &disposition));
  EXPECT_EQ(disposition, kRegOpenedExistingKey);
  QB_EXPECT_OK(R().SetValue(key, u"First", kRegSz, RegSzBytes(u"1")));
  QB_EXPECT_OK(R().SetValue(key, u"Second", kRegDword, {2, 0, 0, 0}));
  std::u16string name;
  std::uint32_t type = 0;
  QB_EXPECT_OK(R().EnumValue(key, 1, &name, &type));
  EXPECT_EQ(name, u"Second");
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(R().EnumValue(key, 2, &name, &type), kErrorNoMoreItems);
  R().CloseKey(key);
  QB_ASSERT_OK(R().CreateKey(kHkeyLocalMachine, u"SOFTWARE\\Norvane\\QB\\A", 0, kKeyAllAccess, &key, nullptr));
  R().CloseKey(key);
  QB_ASSERT_OK(R().OpenKey(kHkeyLocalMachine, u"SOFTWARE\\Norvane\\QB", kKeyRead, &key));
  QB_EXPECT_OK(R().EnumKey(key, 0, &name));
  EXPECT_EQ(name, u"A");  // subkeys come in alphabetical order
  QB_EXPECT_OK(R().EnumKey(key, 1, &name));
  EXPECT_EQ(name, u"B");
  EXPECT_EQ(R().EnumKey(key, 2, &name), kErrorNoMoreItems);
  // Opened for reading only: no value can be set.
  EXPECT_EQ(R().SetValue(key, u"x", kRegSz, RegSzBytes(u"y")), kErrorAccessDenied);
  R().CloseKey(key);
}

TEST_P(RegistryContract, OnlyAdministratorsWriteTheMachineKeys) {
  sim::Knobs knobs;
  knobs.administrator = false;
  Machine(knobs);
  RegKey key;
  EXPECT_EQ(R().OpenKey(kHkeyLocalMachine, kRunOnce, kKeySetValue, &key), kErrorAccessDenied);
  EXPECT_EQ(R().CreateKey(kHkeyLocalMachine, kRecordKey, 0, kKeySetValue, &key, nullptr), kErrorAccessDenied);
  QB_EXPECT_OK(R().OpenKey(kHkeyLocalMachine, kRunOnce, kKeyRead, &key));
  R().CloseKey(key);
}

QB_INSTANTIATE(RegistryContract);

}  // namespace
}  // namespace qb::test
