/*
 * Builds the disk contents a boot test starts from: a chain sector at sector 0, then a loader, a
 * QuillDrv stage and an image, each patched to find and check the next. InstallBootChain runs the
 * whole path, while the smaller functions serve tests that place the parts themselves. Patching
 * goes backwards along the boot order, image first and loader last, because each checksum covers
 * bytes that must already be final. Bad arguments and failed patches throw, so a test stops before
 * it boots a half-made disk.
 */
#include "bootchain/tests/harness/boot_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/crc32.h"
#include "tests/support/scratch.h"

namespace qb::bootharness {
namespace {

using bootpatch::HeaderWriter;
using bootpatch::kMessageSlotCount;

// Stores the low `size` bytes of `value`, lowest byte first: 0x7C00 with size 2 becomes 00 7C.
// Higher bytes are dropped silently, and at() throws if the field runs past the end of the buffer.
void Put(std::vector<std::uint8_t>& bytes, std::uint32_t offset, std::uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) {
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::vector<std::uint8_t> BootchainFile(const char* name) {
  const std::filesystem::path path = std::filesystem::path(QB_BOOTCHAIN_DIR) / name;
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error(path.string() + " is missing: build the realmode preset first");
  }
  return ReadFile(path);
}

// The header setters report failure only through their result; throwing here keeps an ignored one
// from leaving a field unpatched.
void Require(bool done, const char* what) {
  if (!done) {
    throw std::runtime_error(std::string("patching failed: ") + what);
  }
}

// The installer's formatting of strings 11 and 15: the first "%s" takes the
// product name, later ones stay.
std::string WithProduct(std::string_view text, std::string_view product) {
  std::string out(text);
  std::size_t at = out.find("%s");
  if (at != std::string::npos) {
    out.replace(at, 2, product);
  }
  return out;
}

}  // namespace

// Fills in a fresh copy of the assembled sector, so one call's settings never reach the next. A
// throw discards that copy.
std::vector<std::uint8_t> ChainSector(const ChainOptions& options) {
  using bootpatch::layout::DiskAddressPacket;
  using layout::ChainMemoryWrite;
  using layout::ChainParameters;
  if (options.writes.size() > kChainMaxMemoryWrites) {
    throw std::invalid_argument("ChainSector: more than " + std::to_string(kChainMaxMemoryWrites) +
                                " memory writes");
  }
  std::vector<std::uint8_t> sector = ReadFile(QB_CHAIN_SECTOR_BIN);
  const std::uint32_t packet = ChainParameters::kPacket.offset;
  Put(sector, packet + DiskAddressPacket::kSize.offset, bootpatch::layout::kDiskAddressPacketSize, 1);
  Put(sector, packet + DiskAddressPacket::kCount.offset, options.sector_count, 2);
  Put(sector, packet + DiskAddressPacket::kBufferOffset.offset, options.load_offset, 2);
  Put(sector, packet + DiskAddressPacket::kBufferSegment.offset, options.load_segment, 2);
  Put(sector, packet + DiskAddressPacket::kStartSector.offset, options.first_sector, 8);
  // The entry point is the load address itself, stored as a far pointer with the offset word
  // before the segment word. The loaded code therefore starts at its first byte.
  Put(sector, ChainParameters::kEntry.offset, options.load_offset, 2);
  Put(sector, ChainParameters::kEntry.offset + 2, options.load_segment, 2);
  std::uint32_t entry = ChainParameters::kWrites.offset;
  for (const MemoryWrite& write : options.writes) {
    if (write.width != 1 && write.width != 2) {
      throw std::invalid_argument("ChainSector: a memory write is 1 or 2 bytes wide");
    }
    // The value field takes two bytes whatever the width; the width field says whether one or two
    // of them are meant.
    Put(sector, entry + ChainMemoryWrite::kOffset.offset, write.offset, 2);
    Put(sector, entry + ChainMemoryWrite::kSegment.offset, write.segment, 2);
    Put(sector, entry + ChainMemoryWrite::kValue.offset, write.value, 2);
    Put(sector, entry + ChainMemoryWrite::kWidth.offset, write.width, 1);
    entry += ChainMemoryWrite::kEnd;
  }
  return sector;
}

std::vector<std::uint8_t> LoaderBinary() { return BootchainFile("LoadQB.bin"); }
std::vector<std::uint8_t> QuillDrvBinary() { return BootchainFile("QuillDrv.bin"); }

// `stage` must hold exactly the bytes that will lie in `range`, padding included. Changing the
// stage afterwards makes its checksum stale.
void PatchLoaderForStage(std::vector<std::uint8_t>& loader, SectorRange range,
                         std::span<const std::uint8_t> stage) {
  HeaderWriter writer(loader);
  Require(writer.SetFirstSector(range.first), "FirstSector");
  Require(writer.SetLastSector(range.last), "LastSector");
  Require(writer.SetStageChecksum(SectorChainCrc(stage, kSectorSize)), "StageChecksum");
}

void PatchQuillDrvForImage(std::vector<std::uint8_t>& quilldrv, SectorRange range,
                           std::span<const std::uint8_t> image) {
  // first(kSectorSize) below is undefined on a shorter span.
  if (image.size() < kSectorSize) {
    throw std::invalid_argument("PatchQuillDrvForImage: the image has no first sector");
  }
  HeaderWriter writer(quilldrv);
  Require(writer.SetFirstSector(range.first), "FirstSector");
  Require(writer.SetLastSector(range.last), "LastSector");
  // Only the image's first sector is covered, so a change in later sectors leaves this checksum
  // matching.
  Require(writer.SetImageChecksum(Crc32(image.first(kSectorSize))), "ImageChecksum");
  Require(writer.SetSectorSize(kSectorSize), "SectorSize");
}

// The position in the list is the slot number, so the empty strings must stay. Slot 6 loses its
// first "%s" to the product and keeps the second for the error code; slot 0 keeps its only one.
std::array<std::string, kMessageSlotCount> EnglishBootMessages(std::string_view product) {
  return {
      "Starting virtual drive %s.",
      "",
      WithProduct("Starting %s", product),
      "The image file cannot be loaded. Please try reinstalling the application. ",
      "",
      "",
      WithProduct("%s failed to start. Try reinstalling the application. Error code: %s", product),
      "",
      "",
  };
}

void SetTextMessages(std::vector<std::uint8_t>& quilldrv,
                     const std::array<std::string, kMessageSlotCount>& texts) {
  HeaderWriter writer(quilldrv);
  bootpatch::MessageLengths lengths{};
  for (unsigned slot = 0; slot < kMessageSlotCount; ++slot) {
    const std::string& text = texts[slot];
    // An empty text leaves the slot's bytes as they were and its length at 0.
    if (text.empty()) {
      continue;
    }
    // The length must fit one byte, and the slot must also hold the closing zero.
    if (text.size() > 0xFF || text.size() + 1 > bootpatch::kMessageSlotSize) {
      throw std::invalid_argument("SetTextMessages: slot " + std::to_string(slot) + " text too long");
    }
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    Require(writer.SetMessage(slot, bytes), "message slot");
    // The zero is not counted: "Starting virtual drive %s." takes 27 bytes in its slot and is
    // recorded as 26.
    lengths[slot] = static_cast<std::uint8_t>(text.size());
  }
  Require(writer.SetMessageMode(bootpatch::layout::kMessageModeText), "MessageMode");
  Require(writer.SetMessageLengths(lengths), "MessageLengths");
}

// `plan` is a copy, so the patches and chain settings made here don't reach the caller's. The
// three start sectors must leave room for the padded parts, as the ranges are not compared.
BootChainDisk InstallBootChain(DiskImage& disk, BootChainPlan plan) {
  if (plan.image.empty() || plan.cluster_size == 0 || plan.cluster_size % kSectorSize != 0) {
    throw std::invalid_argument("InstallBootChain: no image, or a cluster size that is not whole sectors");
  }
  BootChainDisk placed;
  const std::vector<std::uint8_t> image = PadToSectors(plan.image);
  // Ranges include their last sector, hence the -1: three sectors placed at 100 give 100 to 102.
  // An empty image, refused above, would have no last sector.
  placed.image = {plan.image_sector, plan.image_sector + image.size() / kSectorSize - 1};
  PatchQuillDrvForImage(plan.quilldrv, placed.image, image);
  // Padding comes after patching and before the loader's checksum, which has to cover the padded
  // file as it is written to disk.
  placed.patched_quilldrv = PadToSectors(plan.quilldrv, plan.cluster_size);
  placed.quilldrv = {plan.quilldrv_sector,
                     plan.quilldrv_sector + placed.patched_quilldrv.size() / kSectorSize - 1};
  placed.patched_loader = LoaderBinary();
  PatchLoaderForStage(placed.patched_loader, placed.quilldrv, placed.patched_quilldrv);

  // These two override whatever the plan's chain options held; its load address and memory writes
  // are kept.
  plan.chain.first_sector = plan.loader_sector;
  plan.chain.sector_count = 1;
  disk.Write(0, ChainSector(plan.chain));
  placed.loader = disk.Write(plan.loader_sector, placed.patched_loader);
  disk.Write(plan.quilldrv_sector, placed.patched_quilldrv);
  disk.Write(plan.image_sector, image);
  return placed;
}

std::filesystem::path ScratchDir(const std::filesystem::path& base) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "no-test";
  // Parameterized tests have slashes in their names, which would otherwise make nested folders:
  // "Disks/Boot.Reads/0" becomes "Disks_Boot.Reads_0".
  std::replace(name.begin(), name.end(), '/', '_');
  const std::filesystem::path dir = base / "scratch" / name;
  // Clears what an earlier run of the same test left, so each call starts with an empty folder.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return qb::testing::RemoveWhenPassed(dir);
}

}  // namespace qb::bootharness
