// The parts of the result record that the installation's record and the
// outcome's share: the key, the log file and the event. Internal to
// updateresult/; the installer links only the installation's record and
// these, the uninstaller the outcome's as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fixed_string.h"
#include "qb/platform.h"
#include "updateresult/record.h"

namespace qb::updateresult::detail {

inline std::u16string Utf16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A name the record may join to a folder: one plain component.
bool IsPlainName(std::u16string_view name);

// The product's key of the result record, opened (or created) in the
// view the record uses; every call does nothing on a key that did not open.
class ResultKey {
 public:
  ResultKey(Registry& registry, const std::u16string& product, bool wow64, bool create)
      : registry_(registry) {
    if (!IsPlainName(product)) return;
    const std::u16string name = std::u16string(kResultKeyRoot) + u"\\" + product;
    const std::uint32_t view = wow64 ? kKeyWow64_64Key : 0;
    if (create) {
      registry_.CreateKey(kHkeyLocalMachine, name, kRegOptionNonVolatile,
                          kKeySetValue | kKeyQueryValue | view, &key_, nullptr);
    } else {
      registry_.OpenKey(kHkeyLocalMachine, name, kKeyQueryValue | view, &key_);
    }
  }
  ~ResultKey() {
    if (key_.valid()) registry_.CloseKey(key_);
  }
  ResultKey(const ResultKey&) = delete;
  ResultKey& operator=(const ResultKey&) = delete;

  bool valid() const { return key_.valid(); }

  void SetText(const char16_t* name, const std::u16string& text) {
    registry_.SetValue(key_, name, kRegSz, RegSzBytes(text));
  }
  void SetNumber(const char16_t* name, std::uint32_t value) {
    registry_.SetValue(key_, name, kRegDword, RegDwordBytes(value));
  }
  void Delete(const char16_t* name) { registry_.DeleteValue(key_, name); }
  std::u16string Text(const char16_t* name) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (!key_.valid() || registry_.QueryValue(key_, name, &type, &data, kMaxValueBytes) ||
        type != kRegSz) {
      return u"";
    }
    return RegSzText(data);
  }

 private:
  // The longest text value read back: a path.
  static constexpr std::uint32_t kMaxValueBytes = 2 * kPathCapacity;

  Registry& registry_;
  RegKey key_;
};


// The lines of `name` in `folder` for the log file, under a heading that
// says where and `when` they were copied; a heading that says "not found"
// when there is no such file.
std::u16string CopiedLog(Platform& platform, const std::u16string& folder, const char16_t* name,
                         const std::u16string& when);
// Writes `text` at the end of the product's log file (or as its whole
// content when `fresh`); the byte-order mark starts a new file. Returns the
// log's path, or nothing when it could not be written.
std::u16string WriteLog(Platform& platform, const std::u16string& product, const std::u16string& text,
                        bool fresh);
// One Application event of source kEventSource with `text` as its string.
void Report(Platform& platform, EventKind kind, const std::u16string& text);
// The machine's time as the record writes it.
std::u16string Now(Platform& platform);

}  // namespace qb::updateresult::detail
