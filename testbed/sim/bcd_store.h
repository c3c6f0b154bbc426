// The boot configuration store of a simulated machine (and of a Wine
// prefix, where the stand-in for the Windows tool keeps it too).
//
// One text file, "bcdstore.txt" in the system folder, reached only through
// the Files port, so the stand-in tool (a child process of its own), the
// simulated WMI provider and `machine boot` see the same store. Whoever
// changes it holds the file open without sharing for the whole change;
// others wait for it.
//
// The file is UTF-8 with CR LF line ends, one section per object:
//
//   [{9dea862c-5cdd-4e70-acc1-f32b344d4795}]
//   type=10100002
//   description=Windows Boot Manager
//   bootsequence={0d4a3a0e-...}
//
// "type" is the object type in hexadecimal; every other line is one
// element, named as the tool names it (description, device, path, locale,
// bootsequence, displayorder, default, timeout) or by its element type in
// hexadecimal. Devices read "partition=C:"; object lists are identifiers
// separated by ",".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qb/platform.h"

namespace qb::sim {

constexpr char16_t kBcdStoreFileName[] = u"bcdstore.txt";
constexpr char16_t kBootManagerId[] = u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// Object types.
constexpr std::uint32_t kBcdBootManager = 0x10100002;
constexpr std::uint32_t kBcdOsLoader = 0x10200003;
constexpr std::uint32_t kBcdBootSector = 0x10400008;
constexpr std::uint32_t kBcdStartup = 0x10400009;
// Element types.
constexpr std::uint32_t kBcdApplicationDevice = 0x11000001;
constexpr std::uint32_t kBcdApplicationPath = 0x12000002;
constexpr std::uint32_t kBcdDescription = 0x12000004;
constexpr std::uint32_t kBcdPreferredLocale = 0x12000005;
constexpr std::uint32_t kBcdDefaultObject = 0x23000003;
constexpr std::uint32_t kBcdDisplayOrder = 0x24000001;
constexpr std::uint32_t kBcdBootSequence = 0x24000002;
constexpr std::uint32_t kBcdTimeout = 0x25000004;

// An element's kind, from bits 24 to 27 of its type.
enum class BcdElementFormat { kDevice = 1, kString = 2, kObject = 3, kObjectList = 4, kInteger = 5, kBoolean = 6 };
inline BcdElementFormat FormatOfElement(std::uint32_t type) {
  return static_cast<BcdElementFormat>((type >> 24) & 0xF);
}

struct BcdElement {
  std::uint32_t type = 0;
  std::u16string text;               // every format but object lists
  std::vector<std::u16string> ids;   // object lists
};

struct BcdObject {
  std::u16string id;  // braced, lower case
  std::uint32_t type = 0;
  std::vector<BcdElement> elements;

  const BcdElement* Find(std::uint32_t elementType) const;
  // Replaces an element of that type or adds it.
  void Set(BcdElement element);
  bool Remove(std::uint32_t elementType);
};

// The store held for one reading or one change.
class BcdStore {
 public:
  BcdStore(Files& files, Handles& handles) : files_(files), handles_(handles) {}
  BcdStore(const BcdStore&) = delete;
  BcdStore& operator=(const BcdStore&) = delete;
  ~BcdStore();

  // Opens the store file without sharing, waiting up to about 10 s while
  // another process holds it, and reads it. A missing store file is
  // created with the Boot Manager and one Windows loader.
  WinError Open();
  // Writes the objects back; the store stays held until destruction.
  WinError Save();

  std::vector<BcdObject>& objects() { return objects_; }
  BcdObject* Find(const std::u16string& id);  // identifiers compare without case
  // A new object with a fresh identifier (or `id` when given); nullptr when
  // `id` is taken.
  BcdObject* Create(std::uint32_t type, const std::u16string& id = u"");
  // Deletes the object and takes it out of every object list.
  bool Delete(const std::u16string& id);
  // The whole file as it stands now.
  std::string Text() const;

 private:
  Files& files_;
  Handles& handles_;
  Handle file_;
  std::vector<BcdObject> objects_;
};

// Names of elements and object types as the tool prints them.
std::u16string BcdElementName(std::uint32_t type);
std::optional<std::uint32_t> BcdElementFromName(const std::u16string& name);
std::u16string BcdObjectTypeTitle(std::uint32_t type);  // "Real-mode Boot Sector"

// A fresh identifier: braced, lower case, random.
std::u16string NewBcdIdentifier();

// What the boot manager starts next: the first entry of its one-time boot
// sequence, with that entry's device ("partition=C:") and path. With
// `consume` the sequence is cleared, as the boot manager does when it
// follows it. None when the sequence is empty or names no entry.
struct BootTarget {
  std::u16string id;
  std::uint32_t type = 0;
  std::u16string device;
  std::u16string path;
  std::u16string description;
};
std::optional<BootTarget> NextBootTarget(Files& files, Handles& handles, bool consume,
                                         WinError* error = nullptr);

}  // namespace qb::sim
