// A reader of 32-bit Windows executables (PE) for the package checks: the
// sections, the resource tree, and the resource formats the package relies
// on (version block, string tables, extended dialog templates). Also the
// post-link step that lets resources with equal bytes share one data block.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
  friend std::string ShareEqualResources(const Image& image, std::string* out);
  bool ReadDirectory(std::uint32_t offset, int level, Resource partial, std::string* error);
  std::optional<std::uint32_t> RvaToOffset(std::uint32_t rva, std::uint32_t size) const;

  std::string file_;
  std::uint16_t machine_ = 0;
  std::uint16_t subsystem_ = 0;
  std::uint32_t peOffset_ = 0;
  std::uint32_t optionalHeaderOffset_ = 0;
  std::uint32_t sectionTableOffset_ = 0;
  std::uint32_t fileAlignment_ = 0;
  std::uint32_t resourceDirRva_ = 0;
  std::uint32_t resourceDirSize_ = 0;
  std::vector<Section> sections_;
  std::vector<Resource> resources_;
};

// Rewrites the image so that resources with byte-equal data point at one
// data block; the sections behind the resource section move down in the
// file (their addresses in memory stay). Returns an empty text, or why the
// image was left alone. `out` gets the new file.
std::string ShareEqualResources(const Image& image, std::string* out);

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
