// The Device port on the simulated machine: the disk of C: as another
// physical disk number, a disk with a GUID partition table, and a user
// without administrator rights.

#include "sim_machine_test.h"

namespace qb::test {
namespace {

class DeviceOnTheSimulatedMachine : public SimMachineTest {};

TEST_F(DeviceOnTheSimulatedMachine, TheVolumeDeviceRefusesAUserWithoutAdministratorRights) {
  sim::Knobs knobs;
  knobs.administrator = false;
  Machine(knobs);
  Handle volume;
  EXPECT_EQ(P().device().OpenVolume(u"\\\\.\\C:", kGenericRead, kFileShareRead, 0, &volume), kErrorAccessDenied);
}

TEST_F(DeviceOnTheSimulatedMachine, ThePhysicalDiskOfCReadsFromItsFirstSector) {
  sim::Knobs knobs;
  knobs.systemDisk = 1;
  Machine(knobs);
  // A handle for queries needs no rights to the data; the number is the
  // one the disk of C: has.
  Handle volume;
  QB_ASSERT_OK(P().device().OpenVolume(u"\\\\.\\C:", 0, kFileShareRead | kFileShareWrite, 0, &volume));
  std::uint8_t number[12] = {};
  std::uint32_t returned = 0;
  EXPECT_EQ(P().device().DeviceIoControl(volume, kIoctlStorageGetDeviceNumber, nullptr, 0, number, 11, &returned),
            kErrorInsufficientBuffer);
  QB_EXPECT_OK(P().device().DeviceIoControl(volume, kIoctlStorageGetDeviceNumber, nullptr, 0, number, 12, &returned));
  EXPECT_EQ(returned, 12u);
  EXPECT_EQ(number[0], kFileDeviceDisk);
  EXPECT_EQ(number[4], 1) << "disk number";
  EXPECT_EQ(number[8], 1) << "partition number";
  // Flushing needs write access.
  EXPECT_EQ(P().device().FlushFileBuffers(volume), kErrorAccessDenied);
  P().handles().CloseHandle(volume);
  QB_ASSERT_OK(P().device().OpenVolume(u"\\\\.\\C:", kGenericRead | kGenericWrite,
                                       kFileShareRead | kFileShareWrite, 0, &volume));
  QB_EXPECT_OK(P().device().FlushFileBuffers(volume));
  P().handles().CloseHandle(volume);

  // Disk 1 is disk.img, whose sector 0 is the master boot record; there is
  // no disk 0 or 2.
  Handle disk;
  EXPECT_EQ(P().device().OpenVolume(u"\\\\.\\PhysicalDrive0", kGenericRead, kFileShareRead, 0, &disk),
            kErrorFileNotFound);
  EXPECT_EQ(P().device().OpenVolume(u"\\\\.\\PhysicalDrive2", kGenericRead, kFileShareRead, 0, &disk),
            kErrorFileNotFound);
  QB_ASSERT_OK(P().device().OpenVolume(u"\\\\.\\physicaldrive1", kGenericRead,
                                       kFileShareRead | kFileShareWrite, 0, &disk));
  std::uint8_t sector[512];
  std::uint32_t got = 0;
  QB_EXPECT_OK(P().files().ReadFile(disk, sector, 512, &got));
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
  EXPECT_EQ(sector[0x1BE + 4], 0x0C) << "the first partition entry is C:'s FAT32";
  // Sector 2048 is C:'s boot sector.
  std::uint64_t position = 0;
  QB_EXPECT_OK(P().files().SetFilePointer(disk, 2048 * 512, kFileBegin, &position));
  QB_EXPECT_OK(P().files().ReadFile(disk, sector, 512, &got));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sector) + 0x52, 8), "FAT32   ");
  P().handles().CloseHandle(disk);

  sim::Knobs user;
  user.administrator = false;
  Machine(user);
  EXPECT_EQ(P().device().OpenVolume(u"\\\\.\\PhysicalDrive0", kGenericRead, kFileShareRead, 0, &disk),
            kErrorAccessDenied);
}

TEST_F(DeviceOnTheSimulatedMachine, APartitionOfAGptDiskHasNoMbrPartitionInformation) {
  sim::Knobs knobs;
  knobs.gptDisk = true;
  Machine(knobs);
  Handle volume;
  QB_ASSERT_OK(P().device().OpenVolume(u"\\\\.\\C:", kGenericRead, kFileShareRead | kFileShareWrite, 0, &volume));
  std::uint8_t out[32] = {0xAA};
  std::uint32_t returned = 7;
  EXPECT_EQ(P().device().DeviceIoControl(volume, kIoctlDiskGetPartitionInfo, nullptr, 0, out, sizeof out, &returned),
            kErrorInvalidFunction);
  EXPECT_EQ(out[0], 0xAA);
  P().handles().CloseHandle(volume);
}

}  // namespace
}  // namespace qb::test
