#pragma once

// Building blocks of a test disk for the boot chain: the chain sector that
// stands in for the Windows boot loader, the assembled boot programs, and
// their patching with the project's own bootchain/patch code and CRCs.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bootchain/patch/patch_header.h"
#include "testbed/qemu/chain_sector_layout.h"
#include "testbed/qemu/disk_image.h"

namespace qb::bootharness {

// One write the chain sector makes before it loads anything, for example
// the EBDA segment word at 0040h:000Eh.
struct MemoryWrite {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
  std::uint16_t value = 0;
  std::uint8_t width = 2;  // 1 or 2 bytes
};

struct ChainOptions {
  std::uint64_t first_sector = 1;  // what to load, 64-bit LBA on drive 80h
  std::uint16_t sector_count = 1;
  std::uint16_t load_segment = 0x0000;  // where to load it and jump to, with DL = 80h
  std::uint16_t load_offset = 0x7C00;
  std::vector<MemoryWrite> writes{};  // at most kChainMaxMemoryWrites, made in order
};

inline constexpr unsigned kChainMaxMemoryWrites = layout::kChainMaxMemoryWrites;
// The debug-exit code of a chain sector whose read failed (COM1 says why).
inline constexpr int kChainReadFailedExitCode = layout::kChainExitReadFailed;

// The chain sector for LBA 0. Throws std::invalid_argument for more writes
// than it holds or a width other than 1 or 2.
std::vector<std::uint8_t> ChainSector(const ChainOptions& options);

// The assembled programs of the realmode build (out/bootchain). Throw
// std::runtime_error when that build has not run.
std::vector<std::uint8_t> LoaderBinary();
std::vector<std::uint8_t> QuillDrvBinary();

// Patches the loader to read `stage` from `range`: FirstSector, LastSector
// and StageChecksum (the sector chain over the stage in 512-byte sectors).
void PatchLoaderForStage(std::vector<std::uint8_t>& loader, SectorRange range,
                         std::span<const std::uint8_t> stage);

// Patches QuillDrv.bin for an image at `range`: FirstSector, LastSector,
// ImageChecksum (CRC-32 of the image's first 512 bytes) and SectorSize 512.
void PatchQuillDrvForImage(std::vector<std::uint8_t>& quilldrv, SectorRange range,
                           std::span<const std::uint8_t> image);

// The English boot-time texts, slot by slot, as the installer forms them for
// a product name: the product replaces the first "%s" of the start line and
// of the start-failure line; every other "%s" stays for the emulator.
std::array<std::string, bootpatch::kMessageSlotCount> EnglishBootMessages(std::string_view product);

// Writes text-mode messages into QuillDrv.bin: each non-empty text with its
// terminating zero into its slot, MessageMode 00h and the lengths (0 for an
// empty text, whose slot is left as it was). Throws std::invalid_argument
// for a text too long for a slot or for its length byte.
void SetTextMessages(std::vector<std::uint8_t>& quilldrv,
                     const std::array<std::string, bootpatch::kMessageSlotCount>& texts);

// The whole boot chain on a disk, in the order the installer prepares it:
// QuillDrv.bin patched for the image (its messages, if any, set by the
// caller beforehand), padded to whole clusters, then the loader patched
// with its location and sector-chain checksum, then the chain sector.
struct BootChainPlan {
  std::uint64_t loader_sector = 1;
  std::uint64_t quilldrv_sector = 64;
  std::uint64_t image_sector = 256;
  std::vector<std::uint8_t> quilldrv;   // QuillDrvBinary() with the test's messages
  std::vector<std::uint8_t> image;      // the floppy or disk image
  std::uint32_t cluster_size = 4096;    // QuillDrv.bin is padded to a multiple of it
  ChainOptions chain{};                 // first_sector and sector_count are set here
};
struct BootChainDisk {
  SectorRange loader;
  SectorRange quilldrv;
  SectorRange image;
  std::vector<std::uint8_t> patched_loader;
  std::vector<std::uint8_t> patched_quilldrv;  // as written, padding included
};
BootChainDisk InstallBootChain(DiskImage& disk, BootChainPlan plan);

}  // namespace qb::bootharness
