#include "testbed/wine/pe/pe_image.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/little_endian.h"

namespace qb::pe {
namespace {

// Offsets into the headers (PE/COFF format).
constexpr std::uint32_t kDosPeOffset = 0x3C;          // 32-bit, file offset of "PE\0\0"
constexpr std::uint32_t kCoffMachine = 4;             // 16-bit, from the signature
constexpr std::uint32_t kCoffSectionCount = 6;        // 16-bit
constexpr std::uint32_t kCoffSymbolTable = 12;        // 32-bit, file offset
constexpr std::uint32_t kCoffOptionalSize = 20;       // 16-bit
constexpr std::uint32_t kCoffCharacteristics = 22;    // 16-bit
constexpr std::uint32_t kOptionalHeader = 24;         // from the signature
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint32_t kOptInitializedData = 8;      // 32-bit
constexpr std::uint32_t kOptImageBase = 28;           // 32-bit
constexpr std::uint32_t kOptSectionAlignment = 32;    // 32-bit
constexpr std::uint32_t kOptFileAlignment = 36;       // 32-bit
constexpr std::uint32_t kOptSizeOfImage = 56;         // 32-bit, bytes in memory
constexpr std::uint32_t kOptSizeOfHeaders = 60;       // 32-bit, bytes in the file
constexpr std::uint32_t kOptChecksum = 64;            // 32-bit
constexpr std::uint32_t kOptSubsystem = 68;           // 16-bit
constexpr std::uint32_t kOptDllCharacteristics = 70;  // 16-bit
constexpr std::uint32_t kOptDirectoryCount = 92;      // 32-bit
constexpr std::uint32_t kOptDirectories = 96;         // 8 bytes each
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::uint32_t kRelocationDirectory = 5;
constexpr std::uint32_t kDebugDirectory = 6;
constexpr std::uint32_t kSectionHeaderSize = 40;
// The loader maps a section from its file offset rounded down to this,
// whatever FileAlignment says.
constexpr std::uint32_t kLoaderSectorSize = 512;
// Base relocation blocks: page address, block size, then 16-bit entries
// (type in the top 4 bits).
constexpr std::uint32_t kRelocBlockHeaderSize = 8;
constexpr std::uint16_t kRelocAbsolute = 0;            // padding
constexpr std::uint16_t kRelocHighLow = 3;             // a 32-bit address
// Resource directory (IMAGE_RESOURCE_DIRECTORY and its entries).
constexpr std::uint32_t kResDirNamedCount = 12;       // 16-bit
constexpr std::uint32_t kResDirIdCount = 14;          // 16-bit
constexpr std::uint32_t kResDirHeaderSize = 16;
constexpr std::uint32_t kResEntrySize = 8;
constexpr std::uint32_t kResHighBit = 0x80000000u;
constexpr std::uint32_t kResDataEntrySize = 16;       // RVA, size, code page, reserved

// The image is held as text; its fields are little-endian bytes.
std::uint16_t Le16(const std::string& b, std::size_t at) {
  return Load16(reinterpret_cast<const std::uint8_t*>(b.data()), at);
}
std::uint32_t Le32(const std::string& b, std::size_t at) {
  return Load32(reinterpret_cast<const std::uint8_t*>(b.data()), at);
}
void Put32(std::string* b, std::size_t at, std::uint32_t v) {
  Store32(reinterpret_cast<std::uint8_t*>(b->data()), at, v);
}
bool Fits(const std::string& b, std::size_t at, std::size_t size) {
  return at <= b.size() && size <= b.size() - at;
}
std::uint32_t AlignUp(std::uint32_t v, std::uint32_t a) { return a ? (v + a - 1) / a * a : v; }

// The PE checksum: 16-bit one's-complement sum of the file with the
// checksum field taken as zero, plus the file length.
std::uint32_t ChecksumOf(const std::string& file, std::size_t checksumAt) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < file.size() + 1; i += 2) {
    if (i == checksumAt || i == checksumAt + 2) continue;
    std::uint32_t word = static_cast<unsigned char>(file[i]);
    if (i + 1 < file.size()) word |= static_cast<std::uint32_t>(static_cast<unsigned char>(file[i + 1])) << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(file.size());
}

}  // namespace

bool Image::Parse(std::string file, std::string* error) {
  file_ = std::move(file);
  sections_.clear();
  resources_.clear();
  const std::string& b = file_;
  if (!Fits(b, 0, 0x40) || b[0] != 'M' || b[1] != 'Z') return *error = "no MZ header", false;
  peOffset_ = Le32(b, kDosPeOffset);
  if (!Fits(b, peOffset_, kOptionalHeader) || b.compare(peOffset_, 4, std::string("PE\0\0", 4)) != 0) {
    return *error = "no PE signature", false;
  }
  machine_ = Le16(b, peOffset_ + kCoffMachine);
  const std::uint16_t sectionCount = Le16(b, peOffset_ + kCoffSectionCount);
  const std::uint16_t optionalSize = Le16(b, peOffset_ + kCoffOptionalSize);
  optionalHeaderOffset_ = peOffset_ + kOptionalHeader;
  if (!Fits(b, optionalHeaderOffset_, optionalSize) || optionalSize < kOptDirectories ||
      Le16(b, optionalHeaderOffset_) != kPe32Magic) {
    return *error = "not a 32-bit optional header", false;
  }
  characteristics_ = Le16(b, peOffset_ + kCoffCharacteristics);
  subsystem_ = Le16(b, optionalHeaderOffset_ + kOptSubsystem);
  dllCharacteristics_ = Le16(b, optionalHeaderOffset_ + kOptDllCharacteristics);
  imageBase_ = Le32(b, optionalHeaderOffset_ + kOptImageBase);
  sectionAlignment_ = Le32(b, optionalHeaderOffset_ + kOptSectionAlignment);
  fileAlignment_ = Le32(b, optionalHeaderOffset_ + kOptFileAlignment);
  sizeOfImage_ = Le32(b, optionalHeaderOffset_ + kOptSizeOfImage);
  sizeOfHeaders_ = Le32(b, optionalHeaderOffset_ + kOptSizeOfHeaders);
  checksum_ = Le32(b, optionalHeaderOffset_ + kOptChecksum);
  directoryCount_ = std::min<std::uint32_t>(Le32(b, optionalHeaderOffset_ + kOptDirectoryCount),
                                            (optionalSize - kOptDirectories) / 8);
  const std::uint32_t directoryCount = Le32(b, optionalHeaderOffset_ + kOptDirectoryCount);
  if (directoryCount > kResourceDirectory &&
      kOptDirectories + (kResourceDirectory + 1) * 8 <= optionalSize) {
    resourceDirRva_ = Le32(b, optionalHeaderOffset_ + kOptDirectories + kResourceDirectory * 8);
    resourceDirSize_ = Le32(b, optionalHeaderOffset_ + kOptDirectories + kResourceDirectory * 8 + 4);
  }
  sectionTableOffset_ = optionalHeaderOffset_ + optionalSize;
  if (!Fits(b, sectionTableOffset_, std::size_t{sectionCount} * kSectionHeaderSize)) {
    return *error = "section table past the end of the file", false;
  }
  for (std::uint16_t i = 0; i < sectionCount; ++i) {
    const std::size_t at = sectionTableOffset_ + std::size_t{i} * kSectionHeaderSize;
    Section s;
    s.name = std::string(b.data() + at, strnlen(b.data() + at, 8));
    s.virtualSize = Le32(b, at + 8);
    s.virtualAddress = Le32(b, at + 12);
    s.rawSize = Le32(b, at + 16);
    s.rawOffset = Le32(b, at + 20);
    if (s.rawSize && !Fits(b, s.rawOffset, s.rawSize)) return *error = "section " + s.name + " past the end", false;
    sections_.push_back(s);
  }
  if (resourceDirRva_ == 0) return true;
  if (!RvaToOffset(resourceDirRva_, kResDirHeaderSize)) return *error = "resource directory outside the sections", false;
  return ReadDirectory(0, 0, Resource{}, error);
}

const Section* Image::resourceSection() const {
  for (const auto& s : sections_) {
    if (resourceDirRva_ >= s.virtualAddress && resourceDirRva_ < s.virtualAddress + std::max(s.virtualSize, s.rawSize)) {
      return &s;
    }
  }
  return nullptr;
}

std::optional<std::uint32_t> Image::RvaToOffset(std::uint32_t rva, std::uint32_t size) const {
  for (const auto& s : sections_) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress <= s.rawSize &&
        size <= s.rawSize - (rva - s.virtualAddress)) {
      return s.rawOffset + (rva - s.virtualAddress);
    }
  }
  return std::nullopt;
}

// Levels: 0 type, 1 name, 2 language, then the data entry.
bool Image::ReadDirectory(std::uint32_t offset, int level, Resource partial, std::string* error) {
  if (level > 2) return *error = "resource tree deeper than three levels", false;
  auto at = RvaToOffset(resourceDirRva_ + offset, kResDirHeaderSize);
  if (!at) return *error = "resource directory out of range", false;
  const std::uint32_t count = Le16(file_, *at + kResDirNamedCount) + Le16(file_, *at + kResDirIdCount);
  if (!RvaToOffset(resourceDirRva_ + offset + kResDirHeaderSize, count * kResEntrySize)) {
    return *error = "resource entries out of range", false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = *at + kResDirHeaderSize + i * kResEntrySize;
    const std::uint32_t nameField = Le32(file_, entry);
    const std::uint32_t target = Le32(file_, entry + 4);
    ResourceId id;
    if (nameField & kResHighBit) {
      auto nameAt = RvaToOffset(resourceDirRva_ + (nameField & ~kResHighBit), 2);
      if (!nameAt) return *error = "resource name out of range", false;
      const std::uint16_t length = Le16(file_, *nameAt);
      if (!Fits(file_, *nameAt + 2, length * 2u)) return *error = "resource name out of range", false;
      for (std::uint16_t c = 0; c < length; ++c) id.name.push_back(static_cast<char16_t>(Le16(file_, *nameAt + 2 + c * 2)));
    } else {
      id.number = static_cast<std::uint16_t>(nameField);
    }
    Resource next = partial;
    if (level == 0) next.type = id;
    if (level == 1) next.name = id;
    if (level == 2) next.language = id.number;
    if (target & kResHighBit) {
      if (level == 2) return *error = "a language entry points at a directory", false;
      if (!ReadDirectory(target & ~kResHighBit, level + 1, next, error)) return false;
      continue;
    }
    if (level != 2) return *error = "a data entry above the language level", false;
    auto dataEntry = RvaToOffset(resourceDirRva_ + target, kResDataEntrySize);
    if (!dataEntry) return *error = "resource data entry out of range", false;
    next.dataEntryOffset = target;
    next.dataRva = Le32(file_, *dataEntry);
    const std::uint32_t size = Le32(file_, *dataEntry + 4);
    auto dataAt = RvaToOffset(next.dataRva, size);
    if (!dataAt) return *error = "resource data out of range", false;
    next.bytes = file_.substr(*dataAt, size);
    resources_.push_back(std::move(next));
  }
  return true;
}

const Resource* Image::Find(std::uint16_t type, std::uint16_t number,
                            std::optional<std::uint16_t> language) const {
  for (const auto& r : resources_) {
    if (r.type.name.empty() && r.type.number == type && r.name.name.empty() && r.name.number == number &&
        (!language || r.language == *language)) {
      return &r;
    }
  }
  return nullptr;
}

std::vector<const Resource*> Image::OfType(std::uint16_t type) const {
  std::vector<const Resource*> out;
  for (const auto& r : resources_) {
    if (r.type.name.empty() && r.type.number == type) out.push_back(&r);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> Image::directory(std::uint32_t index) const {
  if (index >= directoryCount_) return {0, 0};
  const std::size_t at = optionalHeaderOffset_ + kOptDirectories + std::size_t{index} * 8;
  return {Le32(file_, at), Le32(file_, at + 4)};
}

std::string ShareEqualResources(const Image& image, std::string* out) {
  return RewriteResources(image, {}, out);
}

std::string RewriteResources(const Image& image, const std::map<std::uint16_t, std::string>& rcdata,
                             std::string* out) {
  const Section* rsrc = image.resourceSection();
  if (!rsrc) return "the image has no resource section";
  if (image.resources_.empty()) return "the image has no resources";
  if (const auto faults = LayoutFaults(image); !faults.empty()) {
    return "the image is not laid out as the loader maps it: " + faults[0];
  }
  for (const auto& [number, bytes] : rcdata) {
    if (!image.Find(kRtRcdata, number)) return "no raw-data resource " + std::to_string(number) + " to replace";
  }
  // The resource compiler lays out the directories, names and data entries
  // first and the data blocks after them; the rewrite keeps that first part
  // as it is and lays the distinct blocks out anew behind it.
  std::uint32_t firstData = UINT32_MAX;
  for (const auto& r : image.resources_) firstData = std::min(firstData, r.dataRva);
  if (firstData < rsrc->virtualAddress) return "resource data outside the resource section";
  const std::uint32_t headerPart = firstData - rsrc->virtualAddress;
  for (const auto& r : image.resources_) {
    if (r.dataEntryOffset + kResDataEntrySize > headerPart) return "a data entry lies among the data blocks";
    if (r.dataRva + r.bytes.size() > rsrc->virtualAddress + rsrc->rawSize) return "resource data outside the resource section";
  }
  for (const auto& s : image.sections_) {
    if (s.rawSize && s.rawOffset > rsrc->rawOffset && s.virtualAddress < rsrc->virtualAddress) {
      return "a section earlier in memory lies later in the file";
    }
  }
  const std::string& in = image.file_;
  const std::uint32_t dirs = image.optionalHeaderOffset_ + kOptDirectories;
  if (image.directory(kSecurityDirectory).second != 0) return "the image is signed; a rewrite would break the signature";
  if (image.directory(kDebugDirectory).second != 0) return "the image has a debug directory with file offsets";

  std::string section = in.substr(rsrc->rawOffset, headerPart);
  std::map<std::string, std::uint32_t> placed;  // bytes -> RVA
  for (const auto& r : image.resources_) {
    const bool replaced = r.type.name.empty() && r.type.number == kRtRcdata && r.name.name.empty() &&
                          rcdata.count(r.name.number);
    const std::string& bytes = replaced ? rcdata.at(r.name.number) : r.bytes;
    auto it = placed.find(bytes);
    std::uint32_t rva;
    if (it != placed.end()) {
      rva = it->second;
    } else {
      section.resize(AlignUp(static_cast<std::uint32_t>(section.size()), 8), '\0');
      rva = rsrc->virtualAddress + static_cast<std::uint32_t>(section.size());
      section += bytes;
      placed.emplace(bytes, rva);
    }
    Put32(&section, r.dataEntryOffset, rva);
    Put32(&section, r.dataEntryOffset + 4, static_cast<std::uint32_t>(bytes.size()));
  }
  std::set<std::uint32_t> blocksBefore;
  for (const auto& r : image.resources_) blocksBefore.insert(r.dataRva);
  if (rcdata.empty() && placed.size() == blocksBefore.size()) return "no two resources carry the same bytes";
  const std::uint32_t newUsed = static_cast<std::uint32_t>(section.size());
  // The sections behind keep their addresses, so the new data must fit the
  // section's pages in memory; its memory size grows to cover it (the
  // loader maps no more than that of the file).
  if (newUsed > AlignUp(rsrc->virtualSize, image.sectionAlignment_)) {
    return "the new resource data (" + std::to_string(newUsed) + " bytes) does not fit the section's " +
           std::to_string(rsrc->virtualSize) + " bytes in memory";
  }
  const std::uint32_t newVirtualSize = std::max(rsrc->virtualSize, newUsed);
  const std::uint32_t newRaw = AlignUp(newUsed, image.fileAlignment_);
  section.resize(newRaw, '\0');

  // The linker may leave the resource section's file size short of the
  // alignment, so the sections behind it are laid out anew, each at the
  // next multiple of FileAlignment, in their file order; whatever follows
  // the last of them (symbols, other trailing data) moves with it.
  std::vector<std::size_t> behind;
  for (std::size_t i = 0; i < image.sections_.size(); ++i) {
    const Section& s = image.sections_[i];
    if (s.rawSize && s.rawOffset > rsrc->rawOffset) behind.push_back(i);
  }
  std::sort(behind.begin(), behind.end(),
            [&](std::size_t a, std::size_t b) { return image.sections_[a].rawOffset < image.sections_[b].rawOffset; });
  std::string file = in.substr(0, rsrc->rawOffset) + section;
  std::uint32_t oldEnd = rsrc->rawOffset + rsrc->rawSize;
  std::int64_t lastMove = static_cast<std::int64_t>(rsrc->rawOffset + newRaw) - oldEnd;
  std::map<std::size_t, std::uint32_t> newOffsets;
  for (std::size_t i : behind) {
    const Section& s = image.sections_[i];
    const std::uint32_t at = AlignUp(static_cast<std::uint32_t>(file.size()), image.fileAlignment_);
    file.resize(at, '\0');
    file += in.substr(s.rawOffset, s.rawSize);
    newOffsets[i] = at;
    lastMove = static_cast<std::int64_t>(at) - s.rawOffset;
    oldEnd = std::max(oldEnd, s.rawOffset + s.rawSize);
  }
  if (oldEnd < in.size()) file += in.substr(oldEnd);
  for (std::size_t i = 0; i < image.sections_.size(); ++i) {
    const std::size_t at = image.sectionTableOffset_ + i * kSectionHeaderSize;
    if (&image.sections_[i] == rsrc) {
      Put32(&file, at + 8, newVirtualSize);
      Put32(&file, at + 16, newRaw);  // the rest of its memory reads as zeros
    }
    if (newOffsets.count(i)) Put32(&file, at + 20, newOffsets[i]);
  }
  const std::uint32_t symbols = Le32(in, image.peOffset_ + kCoffSymbolTable);
  if (symbols >= oldEnd) Put32(&file, image.peOffset_ + kCoffSymbolTable, static_cast<std::uint32_t>(symbols + lastMove));
  Put32(&file, dirs + kResourceDirectory * 8 + 4, newUsed);
  const std::int64_t initialized = static_cast<std::int64_t>(Le32(in, image.optionalHeaderOffset_ + kOptInitializedData)) +
                                   newRaw - rsrc->rawSize;
  if (initialized >= 0) Put32(&file, image.optionalHeaderOffset_ + kOptInitializedData, static_cast<std::uint32_t>(initialized));
  const std::size_t checksumAt = image.optionalHeaderOffset_ + kOptChecksum;
  if (Le32(in, checksumAt) != 0) Put32(&file, checksumAt, ChecksumOf(file, checksumAt));
  *out = std::move(file);
  return "";
}

std::uint32_t PeChecksum(const Image& image) {
  return ChecksumOf(image.file(), image.optionalHeaderOffset() + kOptChecksum);
}

std::vector<std::string> LayoutFaults(const Image& image) {
  std::vector<std::string> faults;
  const std::uint32_t fileAlignment = image.fileAlignment();
  const std::uint32_t sectionAlignment = image.sectionAlignment();
  if (fileAlignment < kLoaderSectorSize || (fileAlignment & (fileAlignment - 1)) != 0) {
    faults.push_back("FileAlignment " + std::to_string(fileAlignment) + " is not a power of two of at least 512");
    return faults;
  }
  if (sectionAlignment < fileAlignment || (sectionAlignment & (sectionAlignment - 1)) != 0) {
    faults.push_back("SectionAlignment " + std::to_string(sectionAlignment) + " is not a power of two of at least FileAlignment");
    return faults;
  }
  const std::uint32_t headersEnd = image.sectionTableOffset() +
                                   static_cast<std::uint32_t>(image.sections().size()) * kSectionHeaderSize;
  if (image.sizeOfHeaders() % fileAlignment != 0 || image.sizeOfHeaders() < headersEnd) {
    faults.push_back("SizeOfHeaders " + std::to_string(image.sizeOfHeaders()) + " is not the headers rounded up to FileAlignment");
  }
  std::uint32_t end = AlignUp(image.sizeOfHeaders(), sectionAlignment);
  for (const auto& s : image.sections()) {
    if (s.rawSize && s.rawOffset % fileAlignment != 0) {
      faults.push_back("section " + s.name + " starts at file offset " + std::to_string(s.rawOffset) +
                       ", not a multiple of FileAlignment " + std::to_string(fileAlignment));
    }
    if (s.rawSize && s.rawOffset < image.sizeOfHeaders()) {
      faults.push_back("section " + s.name + " starts inside the headers");
    }
    if (s.virtualAddress != end) {
      faults.push_back("section " + s.name + " is not at the next aligned address after the one before it");
    }
    end = AlignUp(s.virtualAddress + (s.virtualSize ? s.virtualSize : s.rawSize), sectionAlignment);
  }
  if (image.sizeOfImage() != end) {
    faults.push_back("SizeOfImage " + std::to_string(image.sizeOfImage()) + " is not the end of the last section, " +
                     std::to_string(end));
  }
  if (image.checksum() != 0 && image.checksum() != PeChecksum(image)) {
    faults.push_back("the header checksum " + std::to_string(image.checksum()) + " is not the file's, " +
                     std::to_string(PeChecksum(image)));
  }
  return faults;
}

bool MapAsLoader(const Image& image, std::string* memory, std::string* error) {
  const std::string& file = image.file();
  if (image.sizeOfImage() == 0 || image.sizeOfHeaders() > image.sizeOfImage()) {
    return *error = "SizeOfImage cannot hold the headers", false;
  }
  std::string mapped(image.sizeOfImage(), '\0');
  file.copy(mapped.data(), std::min<std::size_t>(image.sizeOfHeaders(), file.size()), 0);
  for (const auto& s : image.sections()) {
    const std::uint32_t inMemory = s.virtualSize ? s.virtualSize : s.rawSize;
    if (s.virtualAddress > mapped.size() || inMemory > mapped.size() - s.virtualAddress) {
      return *error = "section " + s.name + " lies past SizeOfImage", false;
    }
    if (s.rawSize == 0) continue;
    const std::uint32_t from = s.rawOffset / kLoaderSectorSize * kLoaderSectorSize;
    const std::size_t size = std::min<std::size_t>({s.rawSize, inMemory, file.size() - std::min<std::size_t>(from, file.size())});
    file.copy(mapped.data() + s.virtualAddress, size, std::min<std::size_t>(from, file.size()));
  }
  *memory = std::move(mapped);
  return true;
}

bool ApplyRelocations(const Image& image, std::uint32_t newBase, std::string* memory, std::size_t* fixups,
                      std::string* error) {
  // The directory entry as the mapped headers give it.
  const std::size_t entryAt = image.optionalHeaderOffset() + kOptDirectories + kRelocationDirectory * 8;
  if (image.directory(kRelocationDirectory).second == 0 || !Fits(*memory, entryAt, 8)) {
    return *error = "the image has no base relocation directory", false;
  }
  const std::uint32_t tableRva = Le32(*memory, entryAt);
  const std::uint32_t tableSize = Le32(*memory, entryAt + 4);
  if (tableSize == 0) return *error = "the image has no base relocations", false;
  if (!Fits(*memory, tableRva, tableSize)) return *error = "the base relocations lie outside the image", false;
  const std::uint32_t delta = newBase - image.imageBase();
  *fixups = 0;
  std::uint32_t at = tableRva;
  while (at < tableRva + tableSize) {
    if (tableRva + tableSize - at < kRelocBlockHeaderSize) return *error = "a relocation block header is cut short", false;
    const std::uint32_t page = Le32(*memory, at);
    const std::uint32_t blockSize = Le32(*memory, at + 4);
    if (blockSize < kRelocBlockHeaderSize || blockSize > tableRva + tableSize - at || blockSize % 2 != 0) {
      return *error = "the relocation block at " + std::to_string(at - tableRva) + " has size " +
                      std::to_string(blockSize), false;
    }
    for (std::uint32_t e = at + kRelocBlockHeaderSize; e < at + blockSize; e += 2) {
      const std::uint16_t entry = Le16(*memory, e);
      const std::uint16_t type = entry >> 12;
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow) return *error = "a relocation of type " + std::to_string(type), false;
      const std::uint32_t target = page + (entry & 0xFFF);
      if (!Fits(*memory, target, 4)) return *error = "a relocation past the end of the image", false;
      Put32(memory, target, Le32(*memory, target) + delta);
      ++*fixups;
    }
    at += blockSize;
  }
  return true;
}

bool MappedResources(const Image& image, const std::string& memory, std::vector<Resource>* resources,
                     std::string* error) {
  // The mapped image read as a file whose sections lie at their addresses.
  std::string flat = memory;
  for (std::size_t i = 0; i < image.sections().size(); ++i) {
    const Section& s = image.sections()[i];
    const std::size_t at = image.sectionTableOffset() + i * kSectionHeaderSize;
    if (!Fits(flat, at, kSectionHeaderSize)) return *error = "the section table is not in the mapped headers", false;
    Put32(&flat, at + 16, s.virtualSize ? s.virtualSize : s.rawSize);
    Put32(&flat, at + 20, s.virtualAddress);
  }
  Image mapped;
  if (!mapped.Parse(std::move(flat), error)) return false;
  *resources = mapped.resources();
  return true;
}

// ---- Resource formats ----------------------------------------------------

namespace {

class Cursor {
 public:
  Cursor(const std::string& b, std::size_t at, std::size_t end) : b_(b), at_(at), end_(std::min(end, b.size())) {}
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  void Seek(std::size_t at) { if (at > end_) ok_ = false; else at_ = at; }
  void Align4(std::size_t base) { Seek(base + AlignUp(static_cast<std::uint32_t>(at_ - base), 4)); }
  std::uint16_t U16() {
    if (!ok_ || at_ + 2 > end_) { ok_ = false; return 0; }
    auto v = Le16(b_, at_);
    at_ += 2;
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t lo = U16();
    return lo | (static_cast<std::uint32_t>(U16()) << 16);
  }
  std::u16string Sz() {
    std::u16string s;
    for (;;) {
      std::uint16_t c = U16();
      if (!ok_ || c == 0) return s;
      s.push_back(static_cast<char16_t>(c));
    }
  }
  // sz_Or_Ord: 0 (none), FFFFh and a number, or a text.
  ResourceId SzOrOrd() {
    ResourceId id;
    std::size_t mark = at_;
    std::uint16_t first = U16();
    if (first == 0) return id;
    if (first == 0xFFFF) {
      id.number = U16();
      return id;
    }
    Seek(mark);
    id.name = Sz();
    return id;
  }

 private:
  const std::string& b_;
  std::size_t at_;
  std::size_t end_;
  bool ok_ = true;
};

// One node of a version block: length, value length, type, key, value, children.
bool ReadVersionNode(const std::string& b, std::size_t at, int depth, VersionInfo* info,
                     const std::string& table, std::string* error) {
  Cursor c(b, at, b.size());
  const std::uint16_t length = c.U16();
  const std::uint16_t valueLength = c.U16();
  const std::uint16_t type = c.U16();
  const std::u16string key = c.Sz();
  c.Align4(0);
  if (!c.ok() || length < 6 || at + length > b.size()) return *error = "broken version node", false;
  const std::size_t end = at + length;
  const std::size_t valueAt = c.at();
  std::size_t childAt = valueAt + (type == 1 ? valueLength * 2u : valueLength);
  childAt = AlignUp(static_cast<std::uint32_t>(childAt), 4);
  std::string keyText(key.begin(), key.end());
  if (depth == 0) {
    if (key != u"VS_VERSION_INFO" || valueLength < 52) return *error = "no fixed version information", false;
    Cursor f(b, valueAt, end);
    if (f.U32() != 0xFEEF04BD) return *error = "bad fixed version signature", false;
    f.U32();
    info->fileVersionMs = f.U32();
    info->fileVersionLs = f.U32();
    info->productVersionMs = f.U32();
    info->productVersionLs = f.U32();
  } else if (depth == 2 && table == "StringFileInfo") {
    // a string table: its key names language and code page
  } else if (depth == 3) {
    Cursor v(b, valueAt, end);
    std::u16string value;
    for (std::uint16_t i = 0; i < valueLength && v.ok(); ++i) {
      std::uint16_t ch = v.U16();
      if (ch == 0) break;
      value.push_back(static_cast<char16_t>(ch));
    }
    info->strings[table][key] = value;
    return true;
  } else if (depth == 2 && table == "VarFileInfo" && key == u"Translation") {
    Cursor v(b, valueAt, end);
    for (std::uint16_t i = 0; i + 4 <= valueLength; i += 4) info->translations.push_back(v.U32());
    return true;
  }
  std::string nextTable = table;
  if (depth == 1) nextTable = keyText;
  if (depth == 2) nextTable = keyText;
  while (childAt + 6 <= end) {
    const std::uint16_t childLength = Le16(b, childAt);
    if (childLength == 0) break;
    if (!ReadVersionNode(b, childAt, depth + 1, info, nextTable, error)) return false;
    childAt = AlignUp(static_cast<std::uint32_t>(childAt + childLength), 4);
  }
  return true;
}

}  // namespace

bool ParseVersionInfo(const std::string& bytes, VersionInfo* info, std::string* error) {
  *info = VersionInfo();
  return ReadVersionNode(bytes, 0, 0, info, "", error);
}

bool ParseStringBlock(const std::string& bytes, std::vector<std::u16string>* strings, std::string* error) {
  strings->clear();
  Cursor c(bytes, 0, bytes.size());
  for (int i = 0; i < 16; ++i) {
    const std::uint16_t length = c.U16();
    std::u16string s;
    for (std::uint16_t k = 0; k < length; ++k) s.push_back(static_cast<char16_t>(c.U16()));
    if (!c.ok()) return *error = "string block shorter than its 16 strings", false;
    strings->push_back(s);
  }
  return true;
}

bool ParseDialog(const std::string& bytes, DialogTemplate* d, std::string* error) {
  *d = DialogTemplate();
  Cursor c(bytes, 0, bytes.size());
  d->extended = c.U16() == 1 && c.U16() == 0xFFFF;
  if (!d->extended) return *error = "not an extended dialog template", false;
  c.U32();  // help id
  d->exStyle = c.U32();
  d->style = c.U32();
  const std::uint16_t count = c.U16();
  d->x = static_cast<std::int16_t>(c.U16());
  d->y = static_cast<std::int16_t>(c.U16());
  d->cx = static_cast<std::int16_t>(c.U16());
  d->cy = static_cast<std::int16_t>(c.U16());
  c.SzOrOrd();  // menu
  c.SzOrOrd();  // class
  d->caption = c.Sz();
  constexpr std::uint32_t kDsSetFont = 0x40;
  if (d->style & kDsSetFont) {
    d->pointSize = c.U16();
    c.U16();  // weight
    c.U16();  // italic, character set
    d->typeface = c.Sz();
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    c.Align4(0);
    DialogItem item;
    c.U32();  // help id
    item.exStyle = c.U32();
    item.style = c.U32();
    item.x = static_cast<std::int16_t>(c.U16());
    item.y = static_cast<std::int16_t>(c.U16());
    item.cx = static_cast<std::int16_t>(c.U16());
    item.cy = static_cast<std::int16_t>(c.U16());
    item.id = static_cast<std::int32_t>(c.U32());
    item.windowClass = c.SzOrOrd();
    item.title = c.SzOrOrd();
    const std::uint16_t extra = c.U16();
    c.Seek(c.at() + extra);
    d->items.push_back(item);
  }
  if (!c.ok()) return *error = "dialog template shorter than its controls", false;
  return true;
}

}  // namespace qb::pe
