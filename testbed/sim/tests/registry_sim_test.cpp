// The Registry port on the simulated machine: the two views of 64-bit
// Windows, and the machine keys for a user without administrator rights.

#include "port_fixtures.h"
#include "sim_machine_test.h"

namespace qb::test {
namespace {

class RegistryOnTheSimulatedMachine : public RegistryTest<SimMachineTest> {};

TEST_F(RegistryOnTheSimulatedMachine, ThirtyTwoBitProgramOnSixtyFourBitWindowsIsRedirected) {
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

  // The registry file keeps the 64-bit layout.
  EXPECT_TRUE(StoredAt(u"SOFTWARE\\Wow6432Node\\Norvane\\QB"));
  EXPECT_TRUE(StoredAt(u"SOFTWARE\\Norvane\\QB"));
}

TEST_F(RegistryOnTheSimulatedMachine, DeletingTheRecordInTheSixtyFourBitView) {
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

TEST_F(RegistryOnTheSimulatedMachine, OnlyAdministratorsWriteTheMachineKeys) {
  sim::Knobs knobs;
  knobs.administrator = false;
  Machine(knobs);
  RegKey key;
  EXPECT_EQ(R().OpenKey(kHkeyLocalMachine, kRunOnce, kKeySetValue, &key), kErrorAccessDenied);
  EXPECT_EQ(R().CreateKey(kHkeyLocalMachine, kRecordKey, 0, kKeySetValue, &key, nullptr), kErrorAccessDenied);
  QB_EXPECT_OK(R().OpenKey(kHkeyLocalMachine, kRunOnce, kKeyRead, &key));
  R().CloseKey(key);
}

}  // namespace
}  // namespace qb::test
