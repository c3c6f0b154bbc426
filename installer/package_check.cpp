// What the installer is about to arm, checked before anything is touched:
// a boot entry that starts a damaged loader, or a registration that names
// no program, must never be the outcome of a run that says it succeeded.
#include <vector>

#include "bootchain/patch/patch_header.h"
#include "common/format.h"
#include "installer/file_io.h"
#include "installer/install.h"

namespace qb::installer {
namespace {

namespace layout = bootpatch::layout;

// The loader reads the emulator into one 64 KB segment, whole clusters of
// it after the padding; the emulator's code starts at its entry offset.
bool IsEmulator(const std::vector<std::uint8_t>& program, std::uint64_t clusterBytes) {
  constexpr std::uint64_t kSegmentBytes = 0x10000;
  std::uint64_t padded = program.size();
  if (clusterBytes > 0 && padded % clusterBytes) padded += clusterBytes - padded % clusterBytes;
  return program.size() > layout::kQuilldrvEntryOffset && padded <= kSegmentBytes &&
         bootpatch::HasBuiltHeader(program, layout::kQuilldrvEntryOffset);
}

}  // namespace

bool Install::CheckPackagePrograms() {
  Platform& platform = platform_;
  WidePath loader;
  WidePath emulator;
  WidePath uninstaller;
  if (!JoinPath(loader, sourceFolder_, kLoaderName) ||
      !JoinPath(emulator, sourceFolder_, kEmulatorName) ||
      !JoinPath(uninstaller, sourceFolder_, kUninstallerName)) {
    errors_->SetError(CopyError);
    return false;
  }
  // Missing files are the copy step's failure.
  std::vector<std::uint8_t> bytes;
  if (ReadWholeFile(platform, loader.str(), &bytes) && !bootpatch::IsPackageLoader(bytes)) {
    errors_->SetError(PatchError,
                      u"LoadQB.bin is not the package's boot loader: 512 bytes with the boot "
                      u"signature and the patch header.");
    return false;
  }
  DiskFreeSpace space;
  const std::uint64_t clusterBytes =
      platform.files().GetDiskFreeSpace(u"C:\\", &space) == kErrorSuccess
          ? std::uint64_t{space.sectorsPerCluster} * space.bytesPerSector
          : 0;
  if (ReadWholeFile(platform, emulator.str(), &bytes) && !IsEmulator(bytes, clusterBytes)) {
    errors_->SetError(PatchError,
                      u"QuillDrv.bin is not the package's floppy emulator: the patch header, its "
                      u"entry code, and at most 64 KB in whole clusters of C:.");
    return false;
  }
  std::uint32_t attributes = 0;
  if (platform.files().GetFileAttributes(uninstaller.str(), &attributes) != kErrorSuccess) {
    return true;
  }
  const WinError program = platform.processes().CheckProgramImage(uninstaller.str());
  if (program == kErrorSuccess) return true;
  WideText detail;
  if (program == kErrorBadExeFormat) {
    detail.Assign(u"Unins.exe is not a 32-bit Windows program.");
  } else {
    Format(detail, u"Unins.exe cannot be read (Windows error %u).", program);
  }
  errors_->SetError(CopyError, detail.view());
  return false;
}

}  // namespace qb::installer
