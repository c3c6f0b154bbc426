// Portable code over the ports only: the Windows build of the stand-in tool
// compiles this file as well.
#include "testbed/sim/bcd_store.h"
#include "testbed/sim/fault.h"

#include "base/case.h"
#include "base/utf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace qb::sim {

namespace {

// This is the id of the loader that DefaultObjects creates, and its boot manager names it as the
// default and in the display order. It must be lower case, since BcdStore::Find lowers only the id
// it is asked for.
constexpr char16_t kDefaultLoaderId[] = u"{6d1f3b42-8f0e-11dc-a3c1-0016d3a1c2f0}";
// Open pauses between tries but not after the last one, so the pauses add up to at most 999 * 10
// ms = 9.99 s.
constexpr int kOpenAttempts = 1000;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(10);

struct NamedElement {
  std::uint32_t type;
  const char16_t* name;
};
// The table is read in both directions. Names must be lower case here, because BcdElementFromName
// lowers its input before it compares.
constexpr NamedElement kElementNames[] = {
    {kBcdApplicationDevice, u"device"},     {kBcdApplicationPath, u"path"},
    {kBcdDescription, u"description"},      {kBcdPreferredLocale, u"locale"},
    {kBcdDefaultObject, u"default"},        {kBcdDisplayOrder, u"displayorder"},
    {kBcdBootSequence, u"bootsequence"},    {kBcdTimeout, u"timeout"},
};

// Gives 8 digits with leading zeros, so 1 becomes "00000001". BcdElementFromName relies on that
// width when it looks for names of 9 characters.
std::u16string Hex(std::uint32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", value);
  return Utf8ToUtf16(digits);
}

std::optional<std::uint32_t> ParseHex(const std::u16string& text) {
  // Eight digits fill 32 bits exactly, so this limit keeps the sum below from overflowing. "1A"
  // gives 1 * 16 + 10 = 26; a "0x" prefix is refused, as x is no digit.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char16_t c : text) {
    c = AsciiLower(c);
    if (c >= u'0' && c <= u'9') {
      value = value * 16 + (c - u'0');
    } else if (c >= u'a' && c <= u'f') {
      value = value * 16 + (c - u'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// CR counts as blank because ParseStore splits at LF alone, while the lines Text writes end in CR
// LF.
std::u16string Trim(const std::u16string& text) {
  std::size_t start = 0, end = text.size();
  while (start < end && (text[start] == u' ' || text[start] == u'\t' || text[start] == u'\r')) ++start;
  while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t' || text[end - 1] == u'\r')) --end;
  return text.substr(start, end - start);
}

std::vector<BcdObject> DefaultObjects() {
  BcdObject manager;
  manager.id = kBootManagerId;
  manager.type = kBcdBootManager;
  manager.Set({kBcdApplicationDevice, u"partition=C:", {}});
  manager.Set({kBcdDescription, u"Windows Boot Manager", {}});
  manager.Set({kBcdPreferredLocale, u"en-US", {}});
  manager.Set({kBcdDefaultObject, kDefaultLoaderId, {}});
  manager.Set({kBcdDisplayOrder, {}, {kDefaultLoaderId}});
  manager.Set({kBcdTimeout, u"30", {}});
  BcdObject loader;
  loader.id = kDefaultLoaderId;
  loader.type = kBcdOsLoader;
  loader.Set({kBcdApplicationDevice, u"partition=C:", {}});
  loader.Set({kBcdApplicationPath, u"\\Windows\\system32\\winload.exe", {}});
  loader.Set({kBcdDescription, u"Microsoft Windows", {}});
  loader.Set({kBcdPreferredLocale, u"en-US", {}});
  return {manager, loader};
}

// Reads back what BcdStore::Text writes. It is lenient: a line it can't place (before the first
// section, without "=", or with an unknown name) is dropped without an error, so it won't be there
// after the next Save.
std::vector<BcdObject> ParseStore(const std::u16string& text) {
  std::vector<BcdObject> objects;
  std::size_t start = 0;
  // At start == size there is still one last, perhaps empty, line to take. That pass sets start to
  // size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string line = Trim(text.substr(start, end - start));
    start = end + 1;
    // Besides blank lines this skips the ";" line of spaces that Save may leave behind the objects
    // if it is cut short.
    if (line.empty() || line[0] == u';') continue;
    if (line.front() == u'[' && line.back() == u']') {
      BcdObject object;
      object.id = ToAsciiLower(line.substr(1, line.size() - 2));
      objects.push_back(std::move(object));
      continue;
    }
    const std::size_t equals = line.find(u'=');
    if (objects.empty() || equals == std::u16string::npos) continue;
    const std::u16string name = Trim(line.substr(0, equals));
    const std::u16string value = Trim(line.substr(equals + 1));
    BcdObject& object = objects.back();
    if (name == u"type") {
      // A type that is no hexadecimal number becomes 0, and the object is kept.
      object.type = ParseHex(value).value_or(0);
      continue;
    }
    const auto type = BcdElementFromName(name);
    if (!type) continue;
    BcdElement element;
    element.type = *type;
    // The format comes from the type, not from the value: bootsequence is 0x24000002, whose bits
    // 24 to 27 are 4, an object list.
    if (FormatOfElement(*type) == BcdElementFormat::kObjectList) {
      std::size_t from = 0;
      while (from < value.size()) {
        std::size_t comma = value.find(u',', from);
        if (comma == std::u16string::npos) comma = value.size();
        const std::u16string id = Trim(value.substr(from, comma - from));
        // Empty pieces are skipped, so "{a},,{b}," gives two ids. They are lowered because Find
        // and Delete compare stored ids exactly.
        if (!id.empty()) element.ids.push_back(ToAsciiLower(id));
        from = comma + 1;
      }
    } else {
      element.text = value;
    }
    // Set replaces, so when a name comes twice in a section the last line wins, in the place of
    // the first.
    object.Set(std::move(element));
  }
  return objects;
}

}  // namespace

// The pointer leads into the elements vector; a later Set or Remove on this object can make it
// invalid.
const BcdElement* BcdObject::Find(std::uint32_t elementType) const {
  for (const auto& e : elements) {
    if (e.type == elementType) return &e;
  }
  return nullptr;
}

// A replaced element keeps its place and a new one goes to the end, so the order of lines in the
// file stays stable across changes.
void BcdObject::Set(BcdElement element) {
  for (auto& e : elements) {
    if (e.type == element.type) {
      e = std::move(element);
      return;
    }
  }
  elements.push_back(std::move(element));
}

bool BcdObject::Remove(std::uint32_t elementType) {
  auto it = std::find_if(elements.begin(), elements.end(),
                         [&](const BcdElement& e) { return e.type == elementType; });
  if (it == elements.end()) return false;
  elements.erase(it);
  return true;
}

std::u16string BcdElementName(std::uint32_t type) {
  for (const auto& named : kElementNames) {
    if (named.type == type) return named.name;
  }
  // This form can be read back: 0x26000010 becomes "e26000010", and BcdElementFromName turns that
  // into the same number.
  return u"e" + Hex(type);
}

std::optional<std::uint32_t> BcdElementFromName(const std::u16string& name) {
  for (const auto& named : kElementNames) {
    if (ToAsciiLower(name) == named.name) return named.type;
  }
  // "e" and 8 digits make 9 characters. ParseHex still returns nothing if one of the 8 is no
  // hexadecimal digit.
  if (name.size() == 9 && AsciiLower(name[0]) == u'e') return ParseHex(name.substr(1));
  return std::nullopt;
}

std::u16string BcdObjectTypeTitle(std::uint32_t type) {
  switch (type) {
    case kBcdBootManager: return u"Windows Boot Manager";
    case kBcdOsLoader: return u"Windows Boot Loader";
    case kBcdBootSector: return u"Real-mode Boot Sector";
    case kBcdStartup: return u"Real-mode Startup Application";
    default: return u"Application";
  }
}

std::u16string NewBcdIdentifier() {
  // Seeded once, on the first call, and then shared by later calls in the process. The clock is
  // mixed in so that the seed doesn't rest on random_device alone.
  static std::mt19937_64 generator([] {
    std::random_device device;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ now;
  }());
  const std::uint64_t high = generator();
  const std::uint64_t low = generator();
  char text[40];
  // The fixed bits give the form of a random (version 4) GUID: the third group starts with 4, the
  // fourth with 8, 9, a or b. Braces, 32 digits and 4 hyphens are 38 characters, which fit the
  // buffer with the closing zero.
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%04x-%012llx}",
                static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                static_cast<unsigned>(0x4000 | (high & 0x0FFF)),
                static_cast<unsigned>(0x8000 | (low >> 48 & 0x3FFF)),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return Utf8ToUtf16(text);
}

// Closing the handle lets the next waiting process in. Nothing is saved here, so changes without a
// Save are lost.
BcdStore::~BcdStore() {
  if (file_.valid()) handles_.CloseHandle(file_);
}

WinError BcdStore::Open() {
  std::u16string system;
  WinError error = files_.GetSystemDirectory(&system);
  if (error) return error;
  // The store lies in the 64-bit system folder. A 32-bit program on 64-bit
  // Windows sees SysWOW64 under the system folder's name and reaches the
  // 64-bit one as Sysnative (the provider, which runs in the caller's
  // process here, is a 64-bit service on Windows).
  std::u16string windows;
  std::uint32_t attributes = 0;
  if (files_.GetWindowsDirectory(&windows) == kErrorSuccess &&
      files_.GetFileAttributes(windows + u"\\Sysnative", &attributes) == kErrorSuccess &&
      (attributes & kFileAttributeDirectory)) {
    system = windows + u"\\Sysnative";
  }
  const std::u16string path = system + u"\\" + kBcdStoreFileName;
  Handle file;
  for (int attempt = 0;; ++attempt) {
    error = files_.CreateFile(path, kGenericRead | kGenericWrite, /*share=*/0, kOpenAlways,
                              kFileAttributeNormal, &file);
    // Only a sharing violation is worth waiting for; success and other errors leave the loop at
    // once.
    if (error != kErrorSharingViolation || attempt + 1 >= kOpenAttempts) break;
    std::this_thread::sleep_for(kOpenRetryPause);
  }
  if (error) return error;
  // From here the destructor closes the file, also when a read below fails.
  file_ = file;
  std::string bytes;
  char buffer[4096];
  while (true) {
    std::uint32_t got = 0;
    error = files_.ReadFile(file_, buffer, sizeof buffer, &got);
    if (error) return error;
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  // An empty file is one that kOpenAlways has just made, or one whose creator ended before its
  // Save. Either way it gets the default objects while the file is still held, so no other process
  // opens it in between.
  if (bytes.empty()) {
    objects_ = DefaultObjects();
    return Save();
  }
  objects_ = ParseStore(Utf8ToUtf16(bytes));
  return kErrorSuccess;
}

std::string BcdStore::Text() const {
  std::u16string text;
  for (const auto& object : objects_) {
    text += u"[" + object.id + u"]\r\n";
    text += u"type=" + Hex(object.type) + u"\r\n";
    for (const auto& element : object.elements) {
      text += BcdElementName(element.type) + u"=";
      if (FormatOfElement(element.type) == BcdElementFormat::kObjectList) {
        for (std::size_t i = 0; i < element.ids.size(); ++i) {
          text += (i ? u"," : u"") + element.ids[i];
        }
      } else {
        text += element.text;
      }
      text += u"\r\n";
    }
  }
  return Utf16ToUtf8(text);
}

WinError BcdStore::Save() {
  if (!file_.valid()) return kErrorInvalidHandle;
  FaultPoint("store save");
  const std::string text = Text();
  // The new text reaches the file in one write; a shorter one is padded with
  // a comment line to the old length first, so that a process killed before
  // the file is cut never leaves the old store's tail after the new one.
  std::string bytes = text;
  std::uint64_t oldSize = 0;
  if (files_.GetFileSize(file_, &oldSize) == kErrorSuccess && oldSize > bytes.size() + 3) {
    bytes += ";";
    // Fills up to the old length, leaving 2 bytes for CR LF. With 100 bytes of text and an old
    // size of 120, the ";" makes 101, then come 120 - 101 - 2 = 17 spaces and the line end: 120.
    bytes.append(static_cast<std::size_t>(oldSize) - bytes.size() - 2, ' ');
    bytes += "\r\n";
  }
  std::uint64_t position = 0;
  WinError error = files_.SetFilePointer(file_, 0, kFileBegin, &position);
  std::size_t done = 0;
  while (!error && done < bytes.size()) {
    std::uint32_t written = 0;
    error = files_.WriteFile(file_, bytes.data() + done,
                             static_cast<std::uint32_t>(bytes.size() - done), &written);
    // A write that succeeds without taking a byte would otherwise keep this loop running for ever.
    if (!error && written == 0) error = kErrorDiskFull;
    done += written;
  }
  // SetEndOfFile cuts at the file pointer. After padding the pointer is behind the spaces, so it
  // goes back to the end of the text; without padding it is there already.
  if (!error && bytes.size() != text.size()) {
    error = files_.SetFilePointer(file_, static_cast<std::int64_t>(text.size()), kFileBegin,
                                  &position);
  }
  if (!error) error = files_.SetEndOfFile(file_);
  return error;
}

// The pointer leads into objects_, so don't keep it across Create or Delete, which may move the
// objects.
BcdObject* BcdStore::Find(const std::u16string& id) {
  const std::u16string wanted = ToAsciiLower(id);
  for (auto& object : objects_) {
    if (object.id == wanted) return &object;
  }
  return nullptr;
}

// The new object is in memory only until Save. A generated id goes through the same check for
// duplicates as a given one.
BcdObject* BcdStore::Create(std::uint32_t type, const std::u16string& id) {
  std::u16string newId = id.empty() ? NewBcdIdentifier() : ToAsciiLower(id);
  if (Find(newId)) return nullptr;
  BcdObject object;
  object.id = newId;
  object.type = type;
  objects_.push_back(std::move(object));
  return &objects_.back();
}

bool BcdStore::Delete(const std::u16string& id) {
  const std::u16string wanted = ToAsciiLower(id);
  auto it = std::find_if(objects_.begin(), objects_.end(),
                         [&](const BcdObject& o) { return o.id == wanted; });
  if (it == objects_.end()) return false;
  objects_.erase(it);
  // Runs over the remaining objects and removes each occurrence, so an id listed twice goes
  // completely.
  for (auto& object : objects_) {
    for (auto& element : object.elements) {
      auto& ids = element.ids;
      ids.erase(std::remove(ids.begin(), ids.end(), wanted), ids.end());
    }
  }
  return true;
}

std::optional<BootTarget> NextBootTarget(Files& files, Handles& handles, bool consume,
                                         WinError* error) {
  // The store stays held until this function returns, so reading the sequence and clearing it are
  // one step to other processes.
  BcdStore store(files, handles);
  WinError e = store.Open();
  if (error) *error = e;
  if (e) return std::nullopt;
  BcdObject* manager = store.Find(kBootManagerId);
  const BcdElement* sequence = manager ? manager->Find(kBcdBootSequence) : nullptr;
  if (!sequence || sequence->ids.empty()) return std::nullopt;
  BootTarget target;
  // The id must be copied before Remove, which destroys the element that sequence points to.
  target.id = sequence->ids.front();
  if (consume) {
    // Takes away the whole sequence, not just its first entry, and does so even if that entry
    // turns out below not to exist.
    manager->Remove(kBcdBootSequence);
    e = store.Save();
    // A failed Save is reported here, but the target is still returned; callers that consume must
    // look at both.
    if (error) *error = e;
  }
  const BcdObject* entry = store.Find(target.id);
  if (!entry) return std::nullopt;
  target.type = entry->type;
  if (const auto* d = entry->Find(kBcdApplicationDevice)) target.device = d->text;
  if (const auto* p = entry->Find(kBcdApplicationPath)) target.path = p->text;
  if (const auto* d = entry->Find(kBcdDescription)) target.description = d->text;
  return target;
}

}  // namespace qb::sim
