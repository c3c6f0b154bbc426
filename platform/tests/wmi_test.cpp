// Contract of the Wmi port: COM initialisation and the drive-model query.

#include "port_fixtures.h"

namespace qb::test {
namespace {

class WmiContract : public WmiTest<PortTest> {};

TEST_P(WmiContract, TheFirstPhysicalDiskReportsItsModel) {
  Machine();
  auto services = Connect();
  ASSERT_TRUE(services);
  std::unique_ptr<WmiEnumerator> disks;
  ASSERT_EQ(services->ExecQuery(u"WQL", kFirstDiskQuery, kWbemFlagReturnImmediately, &disks), kWbemSNoError);
  ASSERT_EQ(disks->Reset(), kWbemSNoError);
  std::shared_ptr<WmiObject> disk;
  ASSERT_EQ(disks->Next(kWbemInfinite, &disk), kWbemSNoError);
  WmiValue model;
  ASSERT_EQ(disk->Get(u"Model", &model), kWbemSNoError);
  std::u16string text;
  ASSERT_EQ(WmiValueToText(model, &text), kSOk);
  EXPECT_FALSE(text.empty());
  // The model was already turned into text, so this lookup may reuse its variable.
  EXPECT_EQ(disk->Get(u"NoSuchProperty", &model), kWbemENotFound);
  // The query must yield exactly one disk: asking for a second one ends the enumeration even with
  // an infinite timeout.
  EXPECT_EQ(disks->Next(kWbemInfinite, &disk), kWbemSFalse);
  P().wmi().CoUninitialize();
}

TEST_P(WmiContract, ComRulesAndBadRequests) {
  Machine();
  Wmi& wmi = P().wmi();
  std::unique_ptr<WmiLocator> locator;
  EXPECT_EQ(wmi.CreateLocator(&locator), kCoENotInitialized);
  EXPECT_EQ(wmi.CoInitializeEx(kCoInitMultithreaded), kSOk);
  // kSFalse is still a success that counts, while the refused change of mode below does not. Three
  // calls therefore need two CoUninitialize calls at the end.
  EXPECT_EQ(wmi.CoInitializeEx(kCoInitMultithreaded), kSFalse);
  EXPECT_EQ(wmi.CoInitializeEx(0x2 /*COINIT_APARTMENTTHREADED*/), kRpcEChangedMode);
  ASSERT_EQ(wmi.CreateLocator(&locator), kSOk);
  std::unique_ptr<WmiServices> services;
  EXPECT_EQ(locator->ConnectServer(u"root\\nowhere", &services), kWbemEInvalidNamespace);
  ASSERT_EQ(locator->ConnectServer(u"ROOT\\cimv2", &services), kWbemSNoError);
  std::unique_ptr<WmiEnumerator> e;
  // Each request has one thing wrong: first an unknown language with a good query, then the right
  // language with a query that names no class.
  EXPECT_EQ(services->ExecQuery(u"SQL", kFirstDiskQuery, 0, &e), kWbemEInvalidQueryType);
  EXPECT_EQ(services->ExecQuery(u"WQL", u"Select from", 0, &e), kWbemEInvalidQuery);
  wmi.CoUninitialize();
  wmi.CoUninitialize();
}

TEST_P(WmiContract, SecurityIsSetOncePerProcess) {
  Machine();
  Wmi& wmi = P().wmi();
  EXPECT_EQ(wmi.CoInitializeEx(kCoInitMultithreaded), kSOk);
  // On a real machine an earlier case of this test program may have made
  // the first call already.
  const HResult first = wmi.CoInitializeSecurity(-1, 0, 3, 0);
  EXPECT_TRUE(first == kSOk || first == kRpcETooLate) << first;
  if (RequireSim()) {
    EXPECT_EQ(first, kSOk);  // each case's machine starts a process of its own
  }
  // Whichever answer came first, security is set by now, so even an identical second call comes
  // too late.
  EXPECT_EQ(wmi.CoInitializeSecurity(-1, 0, 3, 0), kRpcETooLate);
  wmi.CoUninitialize();
}

TEST_P(WmiContract, AQueryOfAClassThatIsNotThereAnswersInvalidClass) {
  Machine();
  auto services = Connect();
  ASSERT_TRUE(services);
  std::unique_ptr<WmiEnumerator> e;
  // Flags of 0 make the query synchronous, so the error is expected from ExecQuery itself and not
  // from a later Next.
  EXPECT_EQ(services->ExecQuery(u"WQL", u"Select * from Win32_NoSuchClass", 0, &e), kWbemEInvalidClass);
  P().wmi().CoUninitialize();
}

// Needs no machine, so it is a plain TEST that runs once and not per adapter. A true value becomes
// "-1" because VARIANT_TRUE is -1, and an empty value converts to empty text where a null one is a
// type mismatch.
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
    // The marker text shows what the conversion wrote: the null case must leave it as it is, and
    // the empty case must replace it with nothing.
    std::u16string text = u"untouched";
    EXPECT_EQ(WmiValueToText(c.value, &text), c.result);
    EXPECT_EQ(text, c.text);
  }
}

QB_INSTANTIATE(WmiContract);

}  // namespace
}  // namespace qb::test
