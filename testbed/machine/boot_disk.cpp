// The disk side of `machine boot`: finding a file of C: on the disk image
// and arming the stand-in boot manager in the MBR.

#include <algorithm>
#include <cstring>

#include "bootchain/include/pc_layout.h"
#include "fat/device.h"
#include "fat/mbr.h"
#include "fat/volume.h"
#include "testbed/machine/boot.h"
#include "testbed/bootmgr/bootmgr_layout.h"
#include "qb/codepage.h"
#include "sim.h"

namespace qb::machine {

// The assembled stand-in boot manager (testbed/bootmgr/bootmgr.asm), embedded by
// the build.
extern const std::array<std::uint8_t, 512> kBootManagerSector;

namespace {

using layout::BootTarget;

constexpr std::size_t kSignatureOffset = pc::kBootSignatureOffset;

// Partitions of other types are passed over when LocateFile looks for C:, even if they are active.
bool IsFatPartition(std::uint8_t type) {
  return type == fat::kPartitionFat12 || type == fat::kPartitionFat16Small || type == fat::kPartitionFat16 ||
         type == fat::kPartitionFat32Chs || type == fat::kPartitionFat32Lba || type == fat::kPartitionFat16Lba;
}

std::string Describe(const fat::Status& status) { return status.ToString(); }

}  // namespace

// Goes from the partition table to the volume, to the file's first cluster, and from there to an
// absolute sector. *out is assigned only after the last check, so an error leaves it unchanged.
std::string LocateFile(const std::string& diskImage, const std::u16string& file, FileOnDisk* out) {
  auto disk = fat::FileDevice::Open(diskImage, fat::FileDevice::Access::read_only);
  if (!disk) return diskImage + ": " + Describe(disk.status());
  // The Sector type, the buffers below and the sector numbers handed to the boot manager all count
  // in 512 bytes.
  if ((*disk)->SectorSize() != 512) return diskImage + ": the boot programs need 512-byte sectors";
  auto table = fat::ReadPartitionTable(**disk);
  if (!table) return diskImage + ": " + Describe(table.status());
  // C: is the active FAT partition, or the first FAT partition when none is active.
  const fat::PartitionEntry* c = nullptr;
  for (const auto& entry : *table) {
    if (!IsFatPartition(entry.type)) continue;
    // The first FAT partition is taken, and an active one replaces it only while the current
    // choice is not active. With inactive, active, active in the table, the second is C:.
    if (!c || (entry.active && !c->active)) c = &entry;
  }
  if (!c) return diskImage + ": the partition table holds no FAT partition to be C:";
  // The slice makes the partition's first sector number 0 for the volume, which is why firstSector
  // below adds the partition's start again.
  fat::SliceDevice partition(**disk, c->firstSector, c->sectorCount);
  auto volume = fat::Volume::Open(partition);
  if (!volume) return diskImage + ": C: at sector " + std::to_string(c->firstSector) + ": " + Describe(volume.status());
  auto entry = volume->Stat(file);
  if (!entry) return "C:" + sim::ToUtf8(file) + ": " + Describe(entry.status());
  if (entry->isDirectory()) return "C:" + sim::ToUtf8(file) + " is a folder, not a boot-sector file";
  // FAT numbers its data clusters from 2, so a lower number means that no data belongs to the file
  // and there is no sector to start.
  if (entry->size == 0 || entry->firstCluster < 2) return "C:" + sim::ToUtf8(file) + " is empty";
  auto shortPath = volume->ShortPath(file);

  FileOnDisk found;
  found.partitionFirstSector = c->firstSector;
  // With a partition at sector 2048 and a cluster that begins at sector 8000 of the volume, the
  // answer is 10048.
  found.firstSector = c->firstSector + volume->ClusterToSector(entry->firstCluster);
  found.size = entry->size;
  found.firstCluster = entry->firstCluster;
  // Used for messages only, so a failed lookup falls back to the name as it was asked for.
  found.shortPath = shortPath ? *shortPath : file;

  // The sector must hold the file's first bytes, or the geometry was misread.
  std::vector<std::uint8_t> sector(512), head(512);
  if (auto s = (*disk)->Read(found.firstSector, sector); !s.ok()) return diskImage + ": " + Describe(s);
  auto read = volume->Read(file, 0, head);
  if (!read) return "C:" + sim::ToUtf8(file) + ": " + Describe(read.status());
  // Compares the sector read straight from the disk with the bytes read through the volume, and
  // only as many as the file gave: a file of 300 bytes says nothing about the other 212 in its
  // sector.
  if (!std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(*read), sector.begin())) {
    return "C:" + sim::ToUtf8(file) + ": sector " + std::to_string(found.firstSector) +
           " does not hold the file's first bytes";
  }
  *out = found;
  return "";
}

// The code is copied first and the target and description are written over it; the other way round
// the copy would wipe them out.
Sector ArmedBootManager(const Sector& mbr, std::uint64_t sector, const std::u16string& description) {
  Sector out = mbr;
  std::copy_n(kBootManagerSector.begin(), layout::kBootmgrCodeBytes, out.begin());
  out[BootTarget::kArmed.offset] = layout::kBootmgrTargetArmed;
  // Stores the number with its lowest byte first: sector 10048 (2740h) gives 40h, 27h, then zeros.
  // ArmedTarget reads it back in the same order.
  for (unsigned i = 0; i < BootTarget::kSector.size; ++i) {
    out[BootTarget::kSector.offset + i] = static_cast<std::uint8_t>(sector >> (8 * i));
  }
  std::string text;
  // A description that cannot be converted is no reason to stop the boot; a fixed text takes its
  // place.
  if (!Utf16ToMultiByte(kCodePageUsOem, description, text)) text = "boot-sector file";
  for (char& ch : text) {
    // The cast matters where char is signed: the code page's characters from 80h up would be
    // negative there, and would be blanked along with the control characters.
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  }
  // Leaves one byte free, so the zeros filled in below always end the text: a field of 40 bytes
  // would hold at most 39 characters.
  text.resize(std::min<std::size_t>(text.size(), BootTarget::kDescription.size - 1));
  // Clears the whole field first, so nothing of the assembled sector's own contents remains behind
  // a shorter text.
  std::fill_n(out.begin() + BootTarget::kDescription.offset, BootTarget::kDescription.size, 0);
  std::memcpy(out.data() + BootTarget::kDescription.offset, text.data(), text.size());
  return out;
}

// Undoes what ArmedBootManager stored. Boot uses it after the run to see whether the guest cleared
// its target.
std::optional<std::uint64_t> ArmedTarget(const Sector& mbr) {
  if (mbr[BootTarget::kArmed.offset] != layout::kBootmgrTargetArmed) return std::nullopt;
  std::uint64_t sector = 0;
  for (unsigned i = 0; i < BootTarget::kSector.size; ++i) {
    // Each byte is widened to 64 bits before the shift; as a plain int it would lose the high
    // bytes of a large sector number.
    sector |= std::uint64_t{mbr[BootTarget::kSector.offset + i]} << (8 * i);
  }
  return sector;
}

// Assigns *mbr only when the sector ends in the boot signature, so Boot never arms a disk whose
// sector 0 is something else.
std::string ReadMbr(const std::string& diskImage, Sector* mbr) {
  auto disk = fat::FileDevice::Open(diskImage, fat::FileDevice::Access::read_only);
  if (!disk) return diskImage + ": " + Describe(disk.status());
  Sector sector{};
  if (auto s = (*disk)->Read(0, sector); !s.ok()) return diskImage + ": " + Describe(s);
  if (sector[kSignatureOffset] != 0x55 || sector[kSignatureOffset + 1] != 0xAA) {
    return diskImage + ": sector 0 is no master boot record (no 55h AAh)";
  }
  *mbr = sector;
  return "";
}

// Replaces all 512 bytes and checks none of them, so the caller must pass a sector built from one
// that ReadMbr gave it.
std::string WriteMbr(const std::string& diskImage, const Sector& mbr) {
  auto disk = fat::FileDevice::Open(diskImage, fat::FileDevice::Access::read_write);
  if (!disk) return diskImage + ": " + Describe(disk.status());
  if (auto s = (*disk)->Write(0, mbr); !s.ok()) return diskImage + ": " + Describe(s);
  // A write may be reported as failed only when it is flushed, and QEMU opens the same image right
  // after the MBR is armed.
  if (auto s = (*disk)->Flush(); !s.ok()) return diskImage + ": " + Describe(s);
  return "";
}

}  // namespace qb::machine
