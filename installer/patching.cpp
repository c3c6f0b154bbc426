// Turning the copied boot programs into a boot chain for this disk.
#include <array>
#include <vector>

#include "bootchain/patch/patch_header.h"
#include "common/format.h"
#include "installer/file_io.h"
#include "installer/install.h"
#include "qb/codepage.h"

namespace qb::installer {
namespace {

// ANSI bytes from 91h up, as the BIOS font (code page 437) shows them:
// the letters 437 has go to its codes, the others to their base letter, the
// typographic single quotes to the apostrophe. Pairs (ANSI, 437).
constexpr std::array<std::array<std::uint8_t, 2>, 58> kDosPairs = {{
    {0x91, 0x27}, {0x92, 0x27}, {0xA1, 0xAD}, {0xA9, 0xB8}, {0xAE, 0xA9}, {0xBF, 0xA8},
    {0xC0, 0x41}, {0xC1, 0x41}, {0xC2, 0x41}, {0xC3, 0x41}, {0xC4, 0x8E}, {0xC7, 0x80},
    {0xC8, 0x45}, {0xC9, 0x45}, {0xCA, 0x45}, {0xCB, 0x45}, {0xCC, 0x49}, {0xCD, 0x49},
    {0xCE, 0x49}, {0xCF, 0x49},
    {0xD1, 0xA5}, {0xD2, 0x4F}, {0xD3, 0x4F}, {0xD4, 0x4F}, {0xD5, 0x4F}, {0xD6, 0x99},
    {0xD9, 0x55}, {0xDA, 0x55}, {0xDB, 0x55}, {0xDC, 0x9A}, {0xDD, 0x59}, {0xDF, 0xE1},
    {0xE0, 0x85}, {0xE1, 0xA0}, {0xE2, 0x83}, {0xE3, 0x61}, {0xE4, 0x84}, {0xE7, 0x87},
    {0xE8, 0x8A}, {0xE9, 0x82}, {0xEA, 0x88}, {0xEB, 0x89}, {0xEC, 0x8D}, {0xED, 0xA1},
    {0xEE, 0x8C}, {0xEF, 0x8B},
    {0xF1, 0xA4}, {0xF2, 0x95}, {0xF3, 0xA2}, {0xF4, 0x93}, {0xF5, 0x6F}, {0xF6, 0x94},
    {0xF9, 0x97}, {0xFA, 0xA3}, {0xFB, 0x96}, {0xFC, 0x81}, {0xFD, 0x79}, {0xFF, 0x79},
}};

constexpr std::array<std::uint8_t, 256> BuildDosTable() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i);
  for (const auto& pair : kDosPairs) table[pair[0]] = pair[1];
  return table;
}

constexpr std::array<std::uint8_t, 256> kDosTable = BuildDosTable();

bool WriteField(Platform& platform, const WidePath& path, const bootpatch::FieldWrite& write) {
  return WriteAt(platform, path.str(), write.offset, write.bytes);
}

}  // namespace

std::uint8_t DosCharMap(std::uint8_t ansi) { return kDosTable[ansi]; }

bool Install::LocateAndRecord(const WidePath& file, const WidePath& bin) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (!preparation_->Locate(file.str(), bin.str(), &first, &last)) return false;
  if (!WriteField(platform_, bin, bootpatch::FirstSectorWrite(first)) ||
      !WriteField(platform_, bin, bootpatch::LastSectorWrite(last))) {
    errors_->SetError(PatchError);
    return false;
  }
  return true;
}

bool Install::AddBinMessages(const std::u16string& quillDrvPath) {
  bootpatch::MessageLengths lengths{};
  bool wroteAny = false;
  const unsigned codePage = platform_.system().GetAnsiCodePage();
  for (unsigned slot = 0; slot < bootpatch::kMessageSlotCount; ++slot) {
    const std::uint16_t number = static_cast<std::uint16_t>(kMsgFirstBootMessage + slot);
    WideText text;
    messages_.LoadLocalString(number, text);
    if (number == 11 || number == 15) {
      WideText pattern = text;
      // The product name takes the first "%s"; a second one stays for the
      // emulator's error digit. A long product name is cut at the buffer.
      Format(text, pattern.view(), productText_, std::u16string_view(u"%s"));
    }
    lengths[slot] = static_cast<std::uint8_t>(text.size());
    if (text.empty()) continue;

    std::string ansi;
    if (!Utf16ToMultiByte(codePage, text.view(), ansi)) return false;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(ansi.size() + 1);
    for (char c : ansi) bytes.push_back(DosCharMap(static_cast<std::uint8_t>(c)));
    bytes.push_back(0);
    const std::optional<bootpatch::FieldWrite> write = bootpatch::MessageWrite(slot, bytes);
    if (!write || !WriteAt(platform_, quillDrvPath, write->offset, write->bytes)) return false;
    wroteAny = true;
  }
  if (!wroteAny) return false;
  const bootpatch::FieldWrite mode = bootpatch::MessageModeWrite(0);
  const bootpatch::FieldWrite lengthBytes = bootpatch::MessageLengthsWrite(lengths);
  return WriteAt(platform_, quillDrvPath, mode.offset, mode.bytes) &&
         WriteAt(platform_, quillDrvPath, lengthBytes.offset, lengthBytes.bytes);
}

bool Install::PatchBootPrograms() {
  WidePath image;
  WidePath quillDrv;
  WidePath loadQb;
  if (!JoinPath(image, installFolder_, imageFileName_) ||
      !JoinPath(quillDrv, installFolder_, kEmulatorName) ||
      !JoinPath(loadQb, installFolder_, kLoaderName) || !preparation_) {
    errors_->SetError(PatchError);
    return false;
  }

  if (!AddBinMessages(quillDrv.str())) {
    errors_->SetError(PatchError);
    return false;
  }
  DebugBox(u"Bin messages added!!!");

  sectorSize_ = preparation_->GetSystemSectorSize();
  if (sectorSize_ == 0) {
    errors_->SetError(InvalidSectorSize);
    return false;
  }
  if (!WriteField(platform_, quillDrv, bootpatch::SectorSizeWrite(sectorSize_))) {
    errors_->SetError(PatchError);
    return false;
  }
  DebugBox(u"Sector size added!!!");

  std::uint32_t imageChecksum = 0;
  if (!preparation_->GetImageCRC32(image.str(), &imageChecksum)) {
    // An image that cannot be read for its checksum has no code of its own.
    if (errors_->GetError() == Success) errors_->SetError(CrcError);
    return false;
  }
  DebugBox(u"GetImageCRC32 OK!!!");
  if (!WriteField(platform_, quillDrv, bootpatch::ImageChecksumWrite(imageChecksum))) {
    errors_->SetError(PatchError);
    return false;
  }

  if (!LocateAndRecord(image, quillDrv)) return false;
  DebugBox(u"Added info in QB bin!!!");

  if (!preparation_->PadToCluster(quillDrv.str())) {
    errors_->SetError(CrcError);
    return false;
  }
  std::uint32_t stageChecksum = 0;
  if (!preparation_->GetCRC32(quillDrv.str(), sectorSize_, &stageChecksum)) {
    errors_->SetError(CrcError);
    return false;
  }
  DebugBox(u"GetCRC32 OK!!!");
  if (!WriteField(platform_, loadQb, bootpatch::StageChecksumWrite(stageChecksum))) {
    errors_->SetError(PatchError);
    return false;
  }

  if (!LocateAndRecord(quillDrv, loadQb)) return false;
  DebugBox(u"Added info in LoadQB bin !!!");

  Files& files = platform_.files();
  for (const WidePath* path : {&loadQb, &quillDrv, &image}) {
    if (files.SetFileAttributes(path->str(), kInstalledFileAttributes) != kErrorSuccess) {
      // Unprotected files could be moved off their recorded sectors.
      errors_->SetError(PatchError);
      return false;
    }
  }

  // The boot programs trust the recorded sectors and nothing else: read
  // them back from the disk before any boot entry points at them.
  return preparation_->ReadBack(image.str(), quillDrv.str(), ImagePreparation::ReadBy::kEmulator) &&
         preparation_->ReadBack(quillDrv.str(), loadQb.str(), ImagePreparation::ReadBy::kLoader);
}

}  // namespace qb::installer
