// The registry under HKEY_LOCAL_MACHINE, with both views of 64-bit Windows.
//
// The programs are 32-bit: on 64-bit Windows their HKLM\SOFTWARE is
// redirected to HKLM\SOFTWARE\Wow6432Node unless the access mask carries
// kKeyWow64_64Key; kKeyWow64_32Key asks for the redirected view explicitly.
// On 32-bit Windows both flags are ignored. A key opened in one view keeps
// that view for the keys opened beneath it.
//
// Every call returns 0 or the Win32 error code of the Reg* call; outputs are
// untouched on failure unless a comment says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "qb/win_values.h"

namespace qb {

// An open registry key (HKEY); not a kernel handle: close it with CloseKey.
class RegKey {
 public:
  constexpr RegKey() = default;
  constexpr explicit RegKey(std::uintptr_t value) : value_(value) {}
  constexpr std::uintptr_t value() const { return value_; }
  constexpr bool valid() const { return value_ != 0; }
  friend constexpr bool operator==(RegKey a, RegKey b) { return a.value_ == b.value_; }

 private:
  std::uintptr_t value_ = 0;
};

// The predefined key; never closed.
constexpr RegKey kHkeyLocalMachine{0x80000002u};

class Registry {
 public:
  virtual ~Registry() = default;

  // RegOpenKeyExW. kErrorFileNotFound (2) for a missing key. An empty
  // `subKey` opens `parent` again.
  virtual WinError OpenKey(RegKey parent, const std::u16string& subKey,
                           std::uint32_t access, RegKey* key) = 0;
  // RegCreateKeyExW (no class, default security). `options` is
  // kRegOptionNonVolatile or kRegOptionVolatile; `disposition`, when not
  // null, receives kRegCreatedNewKey or kRegOpenedExistingKey. Missing keys
  // on the way are created too.
  virtual WinError CreateKey(RegKey parent, const std::u16string& subKey,
                             std::uint32_t options, std::uint32_t access,
                             RegKey* key, std::uint32_t* disposition) = 0;
  // RegCloseKey.
  virtual WinError CloseKey(RegKey key) = 0;

  // RegSetValueExW with the data as bytes; a REG_SZ value's bytes include
  // the terminating null ((length + 1) * 2 bytes). Needs kKeySetValue on the
  // key: kErrorAccessDenied otherwise.
  virtual WinError SetValue(RegKey key, const std::u16string& name,
                            std::uint32_t type,
                            const std::vector<std::uint8_t>& data) = 0;
  // RegQueryValueExW. *data is resized to the value's bytes. `type` may be
  // null. kErrorFileNotFound for a missing value. `maximumSize` is the
  // caller's buffer size in bytes: a larger value gives kErrorMoreData and
  // leaves *data untouched (Windows would tell the size; we do not need it).
  virtual WinError QueryValue(RegKey key, const std::u16string& name,
                              std::uint32_t* type,
                              std::vector<std::uint8_t>* data,
                              std::uint32_t maximumSize) = 0;
  // RegDeleteValueW. kErrorFileNotFound for a missing value.
  virtual WinError DeleteValue(RegKey key, const std::u16string& name) = 0;
  // RegDeleteKeyExW: deletes `subKey` of `parent` in the view chosen by
  // `viewFlags` (0, kKeyWow64_64Key or kKeyWow64_32Key). A key that still
  // has subkeys is not deleted: kErrorAccessDenied.
  virtual WinError DeleteKey(RegKey parent, const std::u16string& subKey,
                             std::uint32_t viewFlags) = 0;

  // RegEnumKeyExW: the name of subkey number `index`; kErrorNoMoreItems
  // (259) past the last.
  virtual WinError EnumKey(RegKey key, std::uint32_t index,
                           std::u16string* name) = 0;
  // RegEnumValueW: the name of value number `index` (and its type when
  // `type` is not null); kErrorNoMoreItems past the last.
  virtual WinError EnumValue(RegKey key, std::uint32_t index,
                             std::u16string* name, std::uint32_t* type) = 0;
};

// REG_SZ helpers over the raw calls: the bytes are UTF-16LE with the
// terminating null.
inline std::vector<std::uint8_t> RegSzBytes(const std::u16string& text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve((text.size() + 1) * 2);
  bytes.resize((text.size() + 1) * 2);
  for (std::size_t i = 0; i < text.size(); ++i) Store16(bytes.data(), 2 * i, text[i]);
  return bytes;
}

// REG_DWORD bytes: the number little-endian in four bytes.
inline std::vector<std::uint8_t> RegDwordBytes(std::uint32_t value) {
  std::vector<std::uint8_t> bytes(4);
  Store32(bytes.data(), value);
  return bytes;
}

// The text of REG_SZ bytes, up to the first null (a missing terminator is
// tolerated, an odd last byte dropped).
inline std::u16string RegSzText(const std::vector<std::uint8_t>& bytes) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = Load16(bytes.data(), i);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace qb
