/*
 * Builds the floppy image in memory, from donor boot sector and file lists to finished bytes. The
 * donor sector is checked first and its code handed to the formatter; the files then go onto the
 * fresh volume, system files before the others. That order, together with the contiguous
 * allocation policy, decides which root entry and which clusters a file gets, so the placement is
 * read back before the bytes are released. The first step that fails ends the build with its
 * status, and no partial image is returned.
 */
#include "payload/dosimage/builder/dos_image.h"

#include <string_view>

#include "base/crc32.h"
#include "fat/device.h"
#include "fat/format.h"
#include "fat/volume.h"

namespace qb::dosimage {
namespace {

using fat::Errc;
using fat::Status;

constexpr uint8_t kShortJump = 0xEB;
constexpr uint8_t kNop = 0x90;

// The cast through unsigned char keeps a byte of 80h or more from being sign-extended where char
// is signed: E9h becomes 00E9h, not FFE9h.
std::u16string RootPath(std::string_view name) {
  std::u16string path = u"\\";
  for (char c : name) path.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return path;
}

// One checksum runs on through the boot sector, then each file's name and data, system files
// first, so the order of the files counts as well as their bytes. Attributes do not enter it.
uint32_t VolumeIdOf(const ImageContents& contents) {
  uint32_t crc = Crc32(contents.bootSector);
  for (const auto* list : {&contents.systemFiles, &contents.files}) {
    for (const ImageFile& file : *list) {
      crc = Crc32({reinterpret_cast<const uint8_t*>(file.name.data()), file.name.size()}, crc);
      crc = Crc32(file.data, crc);
    }
  }
  return crc;
}

Status WriteAll(fat::Volume& volume, const std::vector<ImageFile>& files) {
  for (const ImageFile& file : files) {
    fat::CreateOptions options;
    options.attributes = file.attributes;
    Status s = volume.WriteFile(RootPath(file.name), file.data, options);
    // Writing marks a file for backup; the attributes asked for are the
    // whole set (DOS's system files carry no archive bit).
    if (s) s = volume.SetAttributes(RootPath(file.name), file.attributes);
    // Keeps the error code and puts the file's name before the message.
    if (!s) return Status(s.code(), file.name + ": " + s.message());
  }
  return Status::Ok();
}

// The boot code reads the system files by position, so prove they landed
// where it looks rather than trusting the allocator.
Status CheckSystemFilePlacement(fat::Volume& volume, const std::vector<ImageFile>& systemFiles) {
  fat::Result<std::vector<fat::Entry>> root = volume.List(u"\\");
  if (!root) return root.status();
  uint32_t expectedCluster = 2;
  for (size_t i = 0; i < systemFiles.size(); ++i) {
    const std::string& name = systemFiles[i].name;
    // RootPath's leading backslash is cut off again, since a directory entry holds the bare name.
    if (i >= root->size() || (*root)[i].shortName != RootPath(name).substr(1)) {
      return Status(Errc::corrupt, name + " is not root entry " + std::to_string(i + 1));
    }
    fat::Result<std::vector<fat::Run>> runs = volume.ClusterRuns(RootPath(name));
    if (!runs) return runs.status();
    // An empty file owns no clusters, so only its place in the root directory is checked.
    if (systemFiles[i].data.empty()) continue;
    // Only the first file is tied to a cluster number; a later one may start anywhere as long as
    // it is one run.
    if (runs->size() != 1 || (i == 0 && (*runs)[0].firstCluster != expectedCluster)) {
      return Status(Errc::corrupt, name + " is not one run of clusters" +
                                       (i == 0 ? std::string(" from cluster 2") : std::string()));
    }
  }
  return Status::Ok();
}

}  // namespace

Status CheckDonorBootSector(std::span<const uint8_t> sector) {
  if (sector.size() != kSectorBytes) {
    return Status(Errc::invalid_argument, "a boot sector has 512 bytes, not " + std::to_string(sector.size()));
  }
  if (sector[kBootSignatureOffset] != 0x55 || sector[kBootSignatureOffset + 1] != 0xAA) {
    return Status(Errc::invalid_argument, "the boot sector does not end with 55h AAh");
  }
  // A short jump counts from the end of its own two bytes, so the displacement is 3Eh - 2 = 3Ch.
  if (sector[0] != kShortJump || sector[1] != kBootCodeOffset - 2 || sector[2] != kNop) {
    return Status(Errc::invalid_argument,
                  "the boot sector does not start with EBh 3Ch 90h, so its code does not begin at 3Eh "
                  "right after the parameter block");
  }
  return Status::Ok();
}

fat::Result<std::vector<uint8_t>> BuildImage(const ImageContents& contents) {
  fat::FormatOptions options = fat::FormatOptions::Floppy144();
  if (!contents.bootSector.empty()) {
    if (Status s = CheckDonorBootSector(contents.bootSector); !s) return s;
    // From 3Eh up to the signature at 1FEh: 510 - 62 = 448 bytes of code. The donor's parameter
    // block and signature are left out.
    options.bootCode = std::span<const uint8_t>(contents.bootSector)
                           .subspan(kBootCodeOffset, kBootSignatureOffset - kBootCodeOffset);
  }
  options.volumeId = VolumeIdOf(contents);

  fat::MemoryDevice device(kImageSectors, kSectorBytes);
  if (Status s = fat::Format(device, options); !s) return s;
  fat::Result<fat::Volume> volume = fat::Volume::Open(device);
  if (!volume) return volume.status();

  // On the empty volume, contiguous allocation from cluster 2 puts the
  // first system file there and each later file right behind the one before.
  fat::AllocationPolicy policy;
  policy.searchStart = 2;
  policy.contiguous = true;
  // Must be set before the first write, as it steers where the files land.
  volume->SetAllocationPolicy(policy);

  if (Status s = WriteAll(*volume, contents.systemFiles); !s) return s;
  if (Status s = WriteAll(*volume, contents.files); !s) return s;
  if (Status s = CheckSystemFilePlacement(*volume, contents.systemFiles); !s) return s;
  if (Status s = device.Flush(); !s) return s;
  return std::move(device.bytes());
}

}  // namespace qb::dosimage
