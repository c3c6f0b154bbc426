// Contract of the Registry port: values, keys and access rights, and the
// view flags on 32-bit Windows.

#include "port_fixtures.h"

namespace qb::test {
namespace {

// Checks how the registry port stores, finds, lists and refuses values and keys. Each test
// prepares a machine first and then works through key handles, where the rights asked for at
// opening decide what later calls may do. Values travel as raw bytes with a type, and small
// helpers turn texts and numbers into those bytes, so sizes and byte order can be compared
// exactly.
class RegistryContract : public RegistryTest<PortTest> {};

// 32-bit Windows has a single view of the registry, so a value stored with the 64-bit flag must be
// found with no flag and with the 32-bit flag alike.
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

TEST_P(RegistryContract, StringValuesKeepTheirTerminatorAndSizes) {
  Machine();
  RegKey key;
  // RunOnce exists on a fresh machine: it is opened, not created.
  QB_ASSERT_OK(R().OpenKey(kHkeyLocalMachine, kRunOnce, kKeySetValue | kKeyQueryValue, &key));
  std::u16string command = u"C:\\ProgramData\\Norvane\\QB\\unins042.exe C:\\KitRoot\\QB\\HD Vaultmark Update";
  QB_ASSERT_OK(R().SetValue(key, u"HD Vaultmark Update", kRegSz, RegSzBytes(command)));
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  // The name is given in lower case on purpose: value names are matched without regard to case.
  QB_ASSERT_OK(R().QueryValue(key, u"hd vaultmark update", &type, &data, 512));
  EXPECT_EQ(type, kRegSz);
  // Two bytes for each UTF-16 unit plus two for the terminator, so the text "1" takes 4 bytes.
  EXPECT_EQ(data.size(), (command.size() + 1) * 2);
  EXPECT_EQ(RegSzText(data), command);
  std::vector<std::uint8_t> untouched{1, 2, 3};
  // The last argument limits the size. 10 bytes are too few for this text, and the caller's buffer
  // must then stay as it was.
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
  // The same path in lower case must open the existing key, not create a second one.
  QB_ASSERT_OK(R().CreateKey(kHkeyLocalMachine, u"software\\norvane\\qb\\b", 0, kKeyAllAccess, &key, &disposition));
  EXPECT_EQ(disposition, kRegOpenedExistingKey);
  QB_EXPECT_OK(R().SetValue(key, u"First", kRegSz, RegSzBytes(u"1")));
  QB_EXPECT_OK(R().SetValue(key, u"Second", kRegDword, {2, 0, 0, 0}));
  std::u16string name;
  std::uint32_t type = 0;
  // Indexes count from 0, so 1 is the second value and 2 is already past the end.
  QB_EXPECT_OK(R().EnumValue(key, 1, &name, &type));
  EXPECT_EQ(name, u"Second");
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(R().EnumValue(key, 2, &name, &type), kErrorNoMoreItems);
  R().CloseKey(key);
  // Created after B, so finding A first below proves sorting and not order of creation. The
  // disposition is optional and left out here.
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

TEST_P(RegistryContract, NumberValuesAreFourLittleEndianBytes) {
  Machine();
  RegKey key;
  QB_ASSERT_OK(R().CreateKey(kHkeyLocalMachine, u"SOFTWARE\\Norvane\\QB Result\\Product", 0,
                             kKeySetValue | kKeyQueryValue, &key, nullptr));
  QB_ASSERT_OK(R().SetValue(key, u"ExitCode", kRegDword, RegDwordBytes(0x01020307)));
  std::vector<std::uint8_t> data;
  std::uint32_t type = 0;
  // A limit of exactly 4 bytes is enough for a number.
  QB_ASSERT_OK(R().QueryValue(key, u"exitcode", &type, &data, 4));
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0x07, 0x03, 0x02, 0x01}));
  // Replaced by a text of the same name, the value takes the new type.
  QB_ASSERT_OK(R().SetValue(key, u"ExitCode", kRegSz, RegSzBytes(u"7")));
  // The text "7" with its terminator also takes 4 bytes, so the size alone would not tell it from
  // the old number; the type does.
  QB_ASSERT_OK(R().QueryValue(key, u"ExitCode", &type, &data, 16));
  EXPECT_EQ(type, kRegSz);
  QB_EXPECT_OK(R().DeleteValue(key, u"ExitCode"));
  EXPECT_EQ(R().QueryValue(key, u"ExitCode", &type, &data, 16), kErrorFileNotFound);
  R().CloseKey(key);
}

QB_INSTANTIATE(RegistryContract);

}  // namespace
}  // namespace qb::test
