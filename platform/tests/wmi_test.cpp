// Contract of the Wmi port: COM initialisation and the drive-model query.

#include "test_machine.h"

namespace qb::test {
namespace {

constexpr char16_t kQuery[] = u"Select * from Win32_DiskDrive Where DeviceID = '\\\\\\\\.\\\\PhysicalDrive0'";

class WmiContract : public PortTest {
 protected:
  // Connects the way the launcher does; empty on failure.
  std::unique_ptr<WmiServices> Connect() {
    Wmi& wmi = P().wmi();
    EXPECT_EQ(wmi.CoInitializeEx(kCoInitMultithreaded), kSOk);
    HResult security = wmi.CoInitializeSecurity(-1, kRpcCAuthnLevelDefault, kRpcCImpLevelImpersonate, kEoacNone);
    EXPECT_TRUE(security == kSOk || security == kRpcETooLate);
    std::unique_ptr<WmiLocator> locator;
    EXPECT_EQ(wmi.CreateLocator(&locator), kSOk);
    std::unique_ptr<WmiServices> services;
    if (!locator) return services;
    EXPECT_EQ(locator->ConnectServer(u"root\\CIMV2", &services), kWbemSNoError);
    if (services) {
      EXPECT_EQ(services->SetProxyBlanket(kRpcCAuthnWinNt, kRpcCAuthzNone, kRpcCAuthnLevelCall,
                                          kRpcCImpLevelImpersonate, kEoacNone),
                kSOk);
    }
    return services;
  }
};

TEST_P(WmiContract, TheFirstPhysicalDiskReportsItsModel) {
  sim::Knobs knobs;
  knobs.driveModel = u"STX SK2500MRQK-83C14N";
  Machine(knobs);
  auto services = Connect();
  ASSERT_TRUE(services);
  std::unique_ptr<WmiEnumerator> disks;
  ASSERT_EQ(services->ExecQuery(u"WQL", kQuery, kWbemFlagReturnImmediately, &disks), kWbemSNoError);
  ASSERT_EQ(disks->Reset(), kWbemSNoError);
  std::shared_ptr<WmiObject> disk;
  ASSERT_EQ(disks->Next(kWbemInfinite, &disk), kWbemSNoError);
  WmiValue model;
  ASSERT_EQ(disk->Get(u"Model", &model), kWbemSNoError);
  std::u16string text;
  ASSERT_EQ(WmiValueToText(model, &text), kSOk);
  EXPECT_EQ(text, u"STX SK2500MRQK-83C14N");
  EXPECT_EQ(disk->Get(u"NoSuchProperty", &model), kWbemENotFound);
  EXPECT_EQ(disks->Next(kWbemInfinite, &disk), kWbemSFalse);
  P().wmi().CoUninitialize();
}

TEST_P(WmiContract, AMachineWithoutAFirstDiskAnswersNoMoreObjects) {
  sim::Knobs knobs;
  knobs.driveModel.reset();
  Machine(knobs);
  if (!RequireSim()) GTEST_SKIP() << "a knob of the simulated machine";
  auto services = Connect();
  ASSERT_TRUE(services);
  std::unique_ptr<WmiEnumerator> disks;
  ASSERT_EQ(services->ExecQuery(u"WQL", kQuery, kWbemFlagReturnImmediately, &disks), kWbemSNoError);
  std::shared_ptr<WmiObject> disk;
  EXPECT_EQ(disks->Next(kWbemInfinite, &disk), kWbemSFalse);
  EXPECT_FALSE(disk);
  P().wmi().CoUninitialize();
}

TEST_P(WmiContract, ComRulesAndBadRequests) {
  Machine();
  Wmi& wmi = P().wmi();
  std::unique_ptr<WmiLocator> locator;
  EXPECT_EQ(wmi.CreateLocator(&locator), kCoENotInitialized);
  EXPECT_EQ(wmi.CoInitializeEx(kCoInitMultithreaded), kSOk);
  EXPECT_EQ(wmi.CoInitializeEx(kCoInitMultithreaded), kSFalse);
  EXPECT_EQ(wmi.CoInitializeEx(0x2 /*COINIT_APARTMENTTHREADED*/), kRpcEChangedMode);
  EXPECT_EQ(wmi.CoInitializeSecurity(-1, 0, 3, 0), kSOk);
  EXPECT_EQ(wmi.CoInitializeSecurity(-1, 0, 3, 0), kRpcETooLate);
  ASSERT_EQ(wmi.CreateLocator(&locator), kSOk);
  std::unique_ptr<WmiServices> services;
  EXPECT_EQ(locator->ConnectServer(u"root\\nowhere", &services), kWbemEInvalidNamespace);
  ASSERT_EQ(locator->ConnectServer(u"ROOT\\cimv2", &services), kWbemSNoError);
  std::unique_ptr<WmiEnumerator> e;
  EXPECT_EQ(services->ExecQuery(u"SQL", kQuery, 0, &e), kWbemEInvalidQueryType);
  EXPECT_EQ(services->ExecQuery(u"WQL", u"Select from", 0, &e), kWbemEInvalidQuery);
  EXPECT_EQ(services->ExecQuery(u"WQL", u"Select * from Win32_NoSuchClass", 0, &e), kWbemEInvalidClass);
  wmi.CoUninitialize();
  wmi.CoUninitialize();
}

TEST(WmiValueText, ConvertsAsVariantChangeTypeDoes) {
  const struct {
    const char* name;
    WmiValue value;
    HResult result;
    std::u16string text;
  } cases[] = {
      {"string", WmiValue::String(u"STX"), kSOk, u"STX"},
      {"number", WmiValue::Int32(-42), kSOk, u"-42"},
      {"true", WmiValue::Bool(true), kSOk, u"-1"},
      {"false", WmiValue::Bool(false), kSOk, u"0"},
      {"empty", WmiValue(), kSOk, u""},
      {"null", WmiValue::Null(), kDispETypeMismatch, u"untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text = u"untouched";
    EXPECT_EQ(WmiValueToText(c.value, &text), c.result);
    EXPECT_EQ(text, c.text);
  }
}

QB_INSTANTIATE(WmiContract);

}  // namespace
}  // namespace qb::test
