// Profile (INI) files, read and edited in memory. The caller reads the
// file's bytes through the Files port, edits them here and writes them back,
// so both builds read and write profiles with this one code.
//
// Encoding, from the first bytes: FF FE is UTF-16LE, FE FF UTF-16BE,
// EF BB BF UTF-8; anything else is 8-bit text in the ANSI code page, as
// Windows reads a file without a byte-order mark. So a UTF-16 file whose
// mark is missing reads as 8-bit text, its names do not match, and every
// lookup gives its default. Empty input is a new 8-bit file, which is what
// Windows creates when a profile write meets a missing file. A UTF-16 file
// with an odd byte count keeps its last byte, unread, at the end.
//
// Reading rules:
//  - a line is ended by CR LF, LF or a lone CR;
//  - a line whose first non-blank character is "[" starts a section; its
//    name runs to the first "]" (or the line's end), blanks trimmed;
//  - in a section, a line with an "=" is a key line: the key is the text
//    before the first "=", the value the text after it, each with blanks
//    (space, tab) trimmed at both ends; then one pair of double quotes that
//    encloses the whole value is removed;
//  - lines before the first section, and lines without "=", hold no key;
//  - section and key names compare without regard to ASCII case; a lookup
//    sees only the first section of a name and the first key of a name in it.
//
// Edits change only the line they concern; every other byte of the file,
// its line ends and its byte-order mark stay as they were. New lines take
// the line end the file already uses (CR LF for a file without one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fixed_string.h"

namespace qb {

// How the 8-bit text of an ANSI file meets UTF-16 names and values. Only
// used when the caller's text width differs from the file's. The default
// keeps ASCII and turns everything else into U+FFFD or '?'; the programs
// pass the conversion of the system's ANSI code page (qb/codepage.h).
struct AnsiCodec {
  std::function<std::u16string(std::string_view)> toWide;
  std::function<std::string(std::u16string_view)> toNarrow;
};
AnsiCodec AsciiOnlyCodec();

class ProfileFile {
 public:
  enum class Encoding { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

  ProfileFile();
  explicit ProfileFile(std::span<const std::uint8_t> bytes, AnsiCodec codec = AsciiOnlyCodec());
  // A new, empty UTF-16LE file with its byte-order mark.
  static ProfileFile NewUtf16(AnsiCodec codec = AsciiOnlyCodec());

  Encoding encoding() const noexcept { return encoding_; }
  // The whole file as it now stands, byte-order mark included.
  std::vector<std::uint8_t> Bytes() const;

  // The value by the reading rules, uncut; nullopt when section or key is
  // missing. An empty value is returned as empty.
  std::optional<std::u16string> Find(std::u16string_view section, std::u16string_view key) const;
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

  // What the profile-string read gives: the value, or the fallback when the
  // key is missing or its value is empty, cut to the buffer. Returns the
  // number of code units stored; 0 means nothing was read.
  template <std::size_t N>
  std::size_t GetString(std::u16string_view section, std::u16string_view key,
                        std::u16string_view fallback, WideString<N>& out) const {
    return Store(Find(section, key), fallback, out);
  }
  template <std::size_t N>
  std::size_t GetString(std::string_view section, std::string_view key,
                        std::string_view fallback, NarrowString<N>& out) const {
    return Store(Find(section, key), fallback, out);
  }

  // What the profile-integer read gives: the fallback for a missing or empty
  // value; otherwise an optional sign and the leading decimal digits, taken
  // modulo 2^32, so "-1" reads as FFFFFFFFh and "abc" as 0.
  std::uint32_t GetUnsigned(std::u16string_view section, std::u16string_view key,
                            std::uint32_t fallback) const;
  std::uint32_t GetUnsigned(std::string_view section, std::string_view key,
                            std::uint32_t fallback) const;

  // The lines of the first section of that name, in file order: every line
  // that is not blank, trimmed; key lines as key "=" value with the key and
  // the value trimmed (quotes kept). Empty when the section is missing.
  std::vector<std::u16string> ReadSection(std::u16string_view section) const;
  std::vector<std::string> ReadSection(std::string_view section) const;

  // Sets key = value: replaces the first key line of that name in the first
  // section of that name, or adds the line after the section's last
  // non-blank line, or adds the section with the line at the end of the
  // file. Returns false, changing nothing, for a name or value that would
  // not read back as written: an empty section or key, a line break
  // anywhere, an "=" in the key or a key that starts with "[", a "]" in
  // the section name.
  bool WriteString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);

  // Removes the first key line of that name, line end included. Returns
  // false, changing nothing, when there is no such line.
  bool DeleteKey(std::u16string_view section, std::u16string_view key);
  bool DeleteKey(std::string_view section, std::string_view key);

 private:
  template <typename Char, std::size_t N>
  static std::size_t Store(const std::optional<std::basic_string<Char>>& value,
                           std::basic_string_view<Char> fallback, FixedString<Char, N>& out) {
    out.Assign(value && !value->empty() ? std::basic_string_view<Char>(*value) : fallback);
    return out.size();
  }

  bool wide() const noexcept {
    return encoding_ == Encoding::kUtf16Le || encoding_ == Encoding::kUtf16Be;
  }
  // Caller text to the file's width and back.
  std::string ToFileNarrow(std::u16string_view text) const;
  std::u16string ToFileWide(std::string_view text) const;
  std::u16string FromFileNarrow(std::string_view text) const;
  std::string FromFileWide(std::u16string_view text) const;
  // Caller text as units of text_, and units of text_ as caller text.
  std::u16string FileUnits(std::u16string_view text) const;
  std::u16string FileUnits(std::string_view text) const;
  std::u16string WideFromUnits(std::u16string_view units) const;
  std::string NarrowFromUnits(std::u16string_view units) const;

  Encoding encoding_ = Encoding::kAnsi;
  // The text after any mark, one unit per code unit of the file: a UTF-16
  // unit, or one byte of an 8-bit file. The rules above look at ASCII
  // characters only, so one 16-bit reader serves every encoding, and an
  // 8-bit file's bytes, each kept in a unit of its own, come back as they
  // were.
  std::u16string text_;
  std::string oddByte_;    // a UTF-16 file's unpaired last byte, kept as it was
  AnsiCodec codec_;
};

}  // namespace qb
