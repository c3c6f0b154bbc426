// Contract of the Device port. C: is a FAT32 volume; the simulated
// machine's answers are checked against its disk image in
// testbed/sim/tests, its other disks in device_sim_test.cpp.

#include "test_machine.h"

namespace qb::test {
namespace {

class DeviceContract : public PortTest {};

TEST_P(DeviceContract, TheVolumeDeviceOfCOpensForAnAdministrator) {
  Machine();
  Handle volume;
  QB_ASSERT_OK(P().device().OpenVolume(u"\\\\.\\C:", kGenericRead, kFileShareRead | kFileShareWrite, 0, &volume));
  QB_EXPECT_OK(P().handles().CloseHandle(volume));
  EXPECT_EQ(P().device().OpenVolume(u"\\\\.\\D:", kGenericRead, kFileShareRead, 0, &volume), kErrorFileNotFound);
}

TEST_P(DeviceContract, TheVolumeDeviceAnswersForAFat32Volume) {
  Machine();
  Handle volume;
  QB_ASSERT_OK(P().device().OpenVolume(u"\\\\.\\c:", kGenericRead, kFileShareRead | kFileShareWrite, 0, &volume));
  std::uint8_t out[32] = {0xAA};
  std::uint32_t returned = 7;
  EXPECT_EQ(P().device().DeviceIoControl(volume, kIoctlDiskGetPartitionInfo, nullptr, 0, out, 31, &returned),
            kErrorInsufficientBuffer);
  EXPECT_EQ(returned, 7u);
  EXPECT_EQ(out[0], 0xAA);
  QB_EXPECT_OK(P().device().DeviceIoControl(volume, kIoctlDiskGetPartitionInfo, nullptr, 0, out, sizeof out, &returned));
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(out[24], 0x0C) << "partition type";
  std::uint8_t sector[512];
  std::uint32_t got = 0;
  EXPECT_EQ(P().files().ReadFile(volume, sector, 100, &got), kErrorInvalidParameter);
  QB_EXPECT_OK(P().files().ReadFile(volume, sector, 512, &got));
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sector) + 0x52, 8), "FAT32   ");
  P().handles().CloseHandle(volume);

  // FAT has no compression: Windows refuses the request as an invalid function.
  Handle file;
  QB_ASSERT_OK(P().files().CreateFile(u"C:\\f.bin", kGenericRead | kGenericWrite, 0, kCreateAlways, 0, &file));
  std::uint16_t none = kCompressionFormatNone;
  EXPECT_EQ(P().device().DeviceIoControl(file, kFsctlSetCompression, &none, 2, nullptr, 0, &returned),
            kErrorInvalidFunction);
  std::uint8_t vcn[8] = {};
  P().handles().CloseHandle(file);
  EXPECT_EQ(P().device().NtFsControlFile(file, kFsctlGetRetrievalPointers, vcn, 8, out, sizeof out, &returned),
            kStatusInvalidHandle);
}

QB_INSTANTIATE(DeviceContract);

}  // namespace
}  // namespace qb::test
