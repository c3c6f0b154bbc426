// A reader of 32-bit Windows executables (PE) for the package checks: the
// sections, the resource tree, and the resource formats the package relies
// on (version block, string tables, extended dialog templates); the image
// as the Windows loader maps and relocates it. Also the post-link step that
// lets resources with equal bytes share one data block.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::pe {

struct Section {
  std::string name;
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t rawSize = 0;
};

// A resource type or name: a number, or a name when `name` is not empty.
struct ResourceId {
  std::uint16_t number = 0;
  std::u16string name;
  bool operator==(const ResourceId&) const = default;
};

struct Resource {
  ResourceId type;
  ResourceId name;
  std::uint16_t language = 0;
  std::uint32_t dataRva = 0;          // where the bytes are, as an image address
  std::uint32_t dataEntryOffset = 0;  // the data entry, from the section start
  std::string bytes;
};

constexpr std::uint16_t kRtIcon = 3;
constexpr std::uint16_t kRtDialog = 5;
constexpr std::uint16_t kRtString = 6;
constexpr std::uint16_t kRtRcdata = 10;
constexpr std::uint16_t kRtGroupIcon = 14;
constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint16_t kRtManifest = 24;

class Image {
 public:
  // Parses `file`; false with a reason in `error` for anything that is not
  // a well-formed 32-bit image with a consistent resource tree.
  bool Parse(std::string file, std::string* error);

  const std::string& file() const { return file_; }
  std::uint16_t machine() const { return machine_; }
  std::uint16_t subsystem() const { return subsystem_; }
  std::uint16_t characteristics() const { return characteristics_; }
  std::uint16_t dllCharacteristics() const { return dllCharacteristics_; }
  std::uint32_t imageBase() const { return imageBase_; }
  std::uint32_t sectionAlignment() const { return sectionAlignment_; }
  std::uint32_t fileAlignment() const { return fileAlignment_; }
  std::uint32_t sizeOfImage() const { return sizeOfImage_; }
  std::uint32_t sizeOfHeaders() const { return sizeOfHeaders_; }
  std::uint32_t checksum() const { return checksum_; }
  // A data directory (5 base relocations, 4 the certificate table, whose
  // address is a file offset); {0, 0} when the header has none.
  std::pair<std::uint32_t, std::uint32_t> directory(std::uint32_t index) const;
  // File offsets of the optional header and of the section table.
  std::uint32_t optionalHeaderOffset() const { return optionalHeaderOffset_; }
  std::uint32_t sectionTableOffset() const { return sectionTableOffset_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Resource>& resources() const { return resources_; }
  // The resource section (the one the resource directory points into).
  const Section* resourceSection() const;

  // The first resource of that type and number (any language when
  // `language` is empty).
  const Resource* Find(std::uint16_t type, std::uint16_t number,
                       std::optional<std::uint16_t> language = std::nullopt) const;
  std::vector<const Resource*> OfType(std::uint16_t type) const;

 private:
  friend std::string RewriteResources(const Image& image, const std::map<std::uint16_t, std::string>& rcdata,
                                      std::string* out);
  bool ReadDirectory(std::uint32_t offset, int level, Resource partial, std::string* error);
  std::optional<std::uint32_t> RvaToOffset(std::uint32_t rva, std::uint32_t size) const;

  std::string file_;
  std::uint16_t machine_ = 0;
  std::uint16_t subsystem_ = 0;
  std::uint16_t characteristics_ = 0;
  std::uint16_t dllCharacteristics_ = 0;
  std::uint32_t imageBase_ = 0;
  std::uint32_t sectionAlignment_ = 0;
  std::uint32_t sizeOfImage_ = 0;
  std::uint32_t sizeOfHeaders_ = 0;
  std::uint32_t checksum_ = 0;
  std::uint32_t peOffset_ = 0;
  std::uint32_t optionalHeaderOffset_ = 0;
  std::uint32_t sectionTableOffset_ = 0;
  std::uint32_t fileAlignment_ = 0;
  std::uint32_t resourceDirRva_ = 0;
  std::uint32_t resourceDirSize_ = 0;
  std::uint32_t directoryCount_ = 0;
  std::vector<Section> sections_;
  std::vector<Resource> resources_;
};

// Rewrites the image so that resources with byte-equal data point at one
// data block; the sections behind the resource section move down in the
// file by whole file-alignment units (their addresses in memory stay).
// Returns an empty text, or why the image was left alone. `out` gets the
// new file.
std::string ShareEqualResources(const Image& image, std::string* out);

// The same rewrite, with the data of the raw-data resources named in
// `rcdata` (by number, every language) replaced by the given bytes first;
// the new resource data must fit the section's size in memory.
std::string RewriteResources(const Image& image, const std::map<std::uint16_t, std::string>& rcdata,
                             std::string* out);

// The header checksum of `file` as the image help library computes it
// (the checksum field counted as zero).
std::uint32_t PeChecksum(const Image& image);

// What keeps the Windows loader from mapping the file as it lies: a
// section whose file offset is not a multiple of FileAlignment, headers or
// an image size that disagree with the sections, a wrong non-zero
// checksum. Empty when there is nothing.
std::vector<std::string> LayoutFaults(const Image& image);

// ---- The image as the Windows loader maps it -----------------------------

// The image in memory at its preferred base: SizeOfHeaders bytes of the
// file at 0, then each section at its address, read from its file offset
// rounded down to 512 (what the loader does whatever FileAlignment says),
// SizeOfImage bytes in all, zeros where nothing was read.
bool MapAsLoader(const Image& image, std::string* memory, std::string* error);

// Applies the base relocations found in `memory` (the mapped image, read
// through its own data directory, as the loader reads them) for a load at
// `newBase` instead of the image's preferred base. `fixups` gets how many
// addresses were changed. False with a reason for a block the loader could
// not walk (a size below its header or past the table, a type other than
// padding and 32-bit).
bool ApplyRelocations(const Image& image, std::uint32_t newBase, std::string* memory, std::size_t* fixups,
                      std::string* error);

// The resources of a mapped image, read from memory through the mapped
// headers' resource directory.
bool MappedResources(const Image& image, const std::string& memory, std::vector<Resource>* resources,
                     std::string* error);

// ---- Resource formats ----------------------------------------------------

struct VersionInfo {
  std::uint32_t fileVersionMs = 0, fileVersionLs = 0;
  std::uint32_t productVersionMs = 0, productVersionLs = 0;
  // StringFileInfo values by table ("040904B0") and key.
  std::map<std::string, std::map<std::u16string, std::u16string>> strings;
  std::vector<std::uint32_t> translations;  // language in the low word, code page high
};
bool ParseVersionInfo(const std::string& bytes, VersionInfo* info, std::string* error);

// The 16 strings of one string-table block (block n holds ids 16(n-1) to 16n-1).
bool ParseStringBlock(const std::string& bytes, std::vector<std::u16string>* strings,
                      std::string* error);

struct DialogItem {
  std::uint32_t style = 0, exStyle = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::int32_t id = 0;
  ResourceId windowClass;  // number: 0x80 button, 0x82 static, ...
  ResourceId title;
};
struct DialogTemplate {
  bool extended = false;
  std::uint32_t style = 0, exStyle = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::u16string caption;
  std::uint16_t pointSize = 0;
  std::u16string typeface;
  std::vector<DialogItem> items;
};
bool ParseDialog(const std::string& bytes, DialogTemplate* dialog, std::string* error);

}  // namespace qb::pe
