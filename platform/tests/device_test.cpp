// Contract of the Device port. C: is a host folder for now: it has no
// sectors, and its volume answers the control calls the way Windows answers
// requests a volume does not serve.

#include "test_machine.h"

namespace qb::test {
namespace {

class DeviceContract : public PortTest {};

TEST_P(DeviceContract, TheVolumeDeviceOpensForAdministratorsOnly) {
  Machine();
  Handle volume;
  QB_ASSERT_OK(P().device().OpenVolume(u"\\\\.\\C:", kGenericRead, kFileShareRead | kFileShareWrite, 0, &volume));
  QB_EXPECT_OK(P().handles().CloseHandle(volume));
  EXPECT_EQ(P().device().OpenVolume(u"\\\\.\\D:", kGenericRead, kFileShareRead, 0, &volume), kErrorFileNotFound);
  sim::Knobs knobs;
  knobs.administrator = false;
  Machine(knobs);
  EXPECT_EQ(P().device().OpenVolume(u"\\\\.\\C:", kGenericRead, kFileShareRead, 0, &volume), kErrorAccessDenied);
}

TEST_P(DeviceContract, AHostFolderVolumeServesNoControlRequests) {
  Machine();
  if (!RequireSim()) GTEST_SKIP() << "the host-folder volume of the simulated machine";
  Handle volume;
  QB_ASSERT_OK(P().device().OpenVolume(u"\\\\.\\c:", kGenericRead, kFileShareRead | kFileShareWrite, 0, &volume));
  std::uint8_t out[32] = {0xAA};
  std::uint32_t returned = 7;
  EXPECT_EQ(P().device().DeviceIoControl(volume, kIoctlDiskGetPartitionInfo, nullptr, 0, out, sizeof out, &returned),
            kErrorInvalidFunction);
  EXPECT_EQ(returned, 7u);
  EXPECT_EQ(out[0], 0xAA);
  std::uint8_t vcn[8] = {};
  EXPECT_EQ(P().device().NtFsControlFile(volume, kFsctlGetVolumeBitmap, vcn, 8, out, sizeof out, &returned),
            kStatusInvalidDeviceRequest);
  std::uint8_t sector[512];
  std::uint32_t got = 0;
  EXPECT_EQ(P().files().ReadFile(volume, sector, 512, &got), kErrorNotSupported);
  EXPECT_EQ(P().files().ReadFile(volume, sector, 100, &got), kErrorInvalidParameter);
  P().handles().CloseHandle(volume);

  Handle file;
  QB_ASSERT_OK(P().files().CreateFile(u"C:\\f.bin", kGenericRead | kGenericWrite, 0, kCreateAlways, 0, &file));
  std::uint16_t none = kCompressionFormatNone;
  EXPECT_EQ(P().device().DeviceIoControl(file, kFsctlSetCompression, &none, 2, nullptr, 0, &returned),
            kErrorInvalidFunction);
  EXPECT_EQ(P().device().NtFsControlFile(file, kFsctlGetRetrievalPointers, vcn, 8, out, sizeof out, &returned),
            kStatusInvalidDeviceRequest);
  P().handles().CloseHandle(file);
  EXPECT_EQ(P().device().NtFsControlFile(file, kFsctlGetRetrievalPointers, vcn, 8, out, sizeof out, &returned),
            kStatusInvalidHandle);
}

QB_INSTANTIATE(DeviceContract);

}  // namespace
}  // namespace qb::test
