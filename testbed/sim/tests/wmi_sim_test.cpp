// The Wmi port on the simulated machine: the drive model of its knob, and
// a machine without a first disk.

#include "port_fixtures.h"
#include "sim_machine_test.h"

namespace qb::test {
namespace {

class WmiOnTheSimulatedMachine : public WmiTest<SimMachineTest> {};

TEST_F(WmiOnTheSimulatedMachine, TheFirstPhysicalDiskReportsTheModelOfTheKnob) {
  sim::Knobs knobs;
  knobs.driveModel = u"STX SK2500MRQK-83C14N";
  Machine(knobs);
  auto services = Connect();
  ASSERT_TRUE(services);
  std::unique_ptr<WmiEnumerator> disks;
  // The flag lets the query return before its results are there, so success here does not yet mean
  // that a disk was found; Next waits for that answer.
  ASSERT_EQ(services->ExecQuery(u"WQL", kFirstDiskQuery, kWbemFlagReturnImmediately, &disks), kWbemSNoError);
  std::shared_ptr<WmiObject> disk;
  ASSERT_EQ(disks->Next(kWbemInfinite, &disk), kWbemSNoError);
  WmiValue model;
  ASSERT_EQ(disk->Get(u"Model", &model), kWbemSNoError);
  std::u16string text;
  // The property arrives as a typed WMI value and is turned into text before it can be compared
  // with the knob.
  ASSERT_EQ(WmiValueToText(model, &text), kSOk);
  EXPECT_EQ(text, u"STX SK2500MRQK-83C14N");
  P().wmi().CoUninitialize();
}

TEST_F(WmiOnTheSimulatedMachine, AMachineWithoutAFirstDiskAnswersNoMoreObjects) {
  sim::Knobs knobs;
  knobs.driveModel.reset();
  Machine(knobs);
  auto services = Connect();
  ASSERT_TRUE(services);
  std::unique_ptr<WmiEnumerator> disks;
  ASSERT_EQ(services->ExecQuery(u"WQL", kFirstDiskQuery, kWbemFlagReturnImmediately, &disks), kWbemSNoError);
  std::shared_ptr<WmiObject> disk;
  // The query itself succeeds even without a disk. The absence shows only here: the first Next
  // already reports the end of the enumeration and hands out no object.
  EXPECT_EQ(disks->Next(kWbemInfinite, &disk), kWbemSFalse);
  EXPECT_FALSE(disk);
  P().wmi().CoUninitialize();
}

}  // namespace
}  // namespace qb::test
