/*
 * Turns a profile's bytes into one string of 16-bit units, searches and edits that string, and
 * turns it back into bytes. The templates in the unnamed namespace do the text work: a lookup or
 * edit splits the text into lines, finds the section, then the key line within it. The class
 * members wrap them, converting the caller's names and values to the file's units on the way in
 * and results back on the way out, as the encoding chosen at construction demands. No line index
 * is kept between calls, so an edit leaves no stale positions behind. Edits stay in memory until
 * the caller takes the bytes and stores them.
 */
#include "common/profile.h"

#include "base/utf.h"

namespace qb {
namespace {

template <typename Char>
using View = std::basic_string_view<Char>;

template <typename Char>
bool IsBlank(Char c) {
  return c == Char(' ') || c == Char('\t');
}

// Narrows the view without copying, so the result points into the caller's text and must not
// outlive it. Text made up of blanks alone comes back empty.
template <typename Char>
View<Char> Trim(View<Char> text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

template <typename Char>
Char FoldAscii(Char c) {
  // Units outside a to z pass through unchanged, so accented letters, and the high bytes of an
  // 8-bit file, must match exactly.
  return (c >= Char('a') && c <= Char('z')) ? Char(c - Char('a') + Char('A')) : c;
}

template <typename Char>
bool SameName(View<Char> a, View<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

template <typename Char>
bool HasLineBreak(View<Char> text) {
  // The two-character string is a temporary, which lives until the end of this full expression,
  // long enough for the search through its view.
  return text.find_first_of(View<Char>(std::basic_string<Char>{Char('\r'), Char('\n')})) !=
         View<Char>::npos;
}

// One line: text[begin, end) is its content, text[end, next) its line end.
struct Line {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
};

// Lines adjoin: one line's next is the following line's begin, so the offsets cover the whole
// text. For "a", CR LF, CR LF, "b" the result is {0,1,3}, {3,3,5}, {5,6,6}. A final line end adds
// no empty line after it, and a last line without one has next equal to end, which Write relies
// on.
template <typename Char>
std::vector<Line> SplitLines(View<Char> text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != Char('\r') && text[end] != Char('\n')) ++end;
    std::size_t next = end;
    if (next < text.size()) {
      ++next;
      // CR LF counts as one line end; taken as two, it would yield an extra blank line.
      if (text[end] == Char('\r') && next < text.size() && text[next] == Char('\n')) ++next;
    }
    lines.push_back({pos, end, next});
    pos = next;
  }
  return lines;
}

enum class LineKind { kBlank, kSection, kKey, kOther };

// Both views point into the parsed text, so they are valid only until that text is edited or
// destroyed.
template <typename Char>
struct ParsedLine {
  LineKind kind = LineKind::kBlank;
  View<Char> name;   // the section name or the key
  View<Char> value;  // trimmed, quotes still on
};

// Classifies a line given without its line end. There is no comment syntax: "; a=b" is a key line
// whose key is "; a", and a ";" after a value belongs to the value.
template <typename Char>
ParsedLine<Char> Parse(View<Char> line) {
  ParsedLine<Char> parsed;
  const View<Char> text = Trim(line);
  if (text.empty()) return parsed;
  // Tested before the "=", so "[a=b]" is a section header and not a key line.
  if (text.front() == Char('[')) {
    const View<Char> rest = text.substr(1);
    parsed.kind = LineKind::kSection;
    // Without a "]" find gives npos and substr takes the rest of the line. Text after the "]" is
    // ignored: "[ boot ] x" names the section "boot".
    parsed.name = Trim(rest.substr(0, rest.find(Char(']'))));
    return parsed;
  }
  const std::size_t equals = text.find(Char('='));
  if (equals == View<Char>::npos) {
    parsed.kind = LineKind::kOther;
    parsed.name = text;
    return parsed;
  }
  parsed.kind = LineKind::kKey;
  parsed.name = Trim(text.substr(0, equals));
  // Since the first "=" splits the line, "a=b=c" has the key "a" and the value "b=c".
  parsed.value = Trim(text.substr(equals + 1));
  return parsed;
}

template <typename Char>
View<Char> Unquote(View<Char> value) {
  // The size test keeps a lone quote character, which is both front and back, from making size() -
  // 2 wrap around. Blanks inside the quotes survive, because trimming came before this step.
  if (value.size() >= 2 && value.front() == Char('"') && value.back() == Char('"')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The first section of the name: its header line and the lines up to the
// next section header.
struct Section {
  bool found = false;
  Line header{};
  std::vector<Line> body;
};

// The name must arrive trimmed, since header names are trimmed by Parse and compared as they are.
template <typename Char>
Section FindSection(View<Char> text, const std::vector<Line>& lines, View<Char> name) {
  Section section;
  for (const Line& line : lines) {
    const ParsedLine<Char> parsed = Parse(text.substr(line.begin, line.end - line.begin));
    if (parsed.kind == LineKind::kSection) {
      // Stops at the next header even if it repeats the same name, so a later duplicate section is
      // not merged into this one.
      if (section.found) break;
      if (SameName(parsed.name, name)) {
        section.found = true;
        section.header = line;
      }
    } else if (section.found) {
      section.body.push_back(line);
    }
  }
  return section;
}

// The pointer leads into section.body, so the Section must outlive its use. Null means no such
// key.
template <typename Char>
const Line* FindKeyLine(View<Char> text, const Section& section, View<Char> key) {
  for (const Line& line : section.body) {
    const ParsedLine<Char> parsed = Parse(text.substr(line.begin, line.end - line.begin));
    if (parsed.kind == LineKind::kKey && SameName(parsed.name, key)) return &line;
  }
  return nullptr;
}

template <typename Char>
std::optional<std::basic_string<Char>> FindValue(View<Char> text, View<Char> section,
                                                 View<Char> key) {
  const std::vector<Line> lines = SplitLines(text);
  const Section found = FindSection(text, lines, Trim(section));
  if (!found.found) return std::nullopt;
  const Line* line = FindKeyLine(text, found, Trim(key));
  if (!line) return std::nullopt;
  const ParsedLine<Char> parsed = Parse(text.substr(line->begin, line->end - line->begin));
  // Copies the value out, so the result does not depend on the text or on the views into it.
  return std::basic_string<Char>(Unquote(parsed.value));
}

template <typename Char>
std::vector<std::basic_string<Char>> SectionLines(View<Char> text, View<Char> section) {
  std::vector<std::basic_string<Char>> out;
  const std::vector<Line> lines = SplitLines(text);
  const Section found = FindSection(text, lines, Trim(section));
  for (const Line& line : found.body) {
    const ParsedLine<Char> parsed = Parse(text.substr(line.begin, line.end - line.begin));
    // The entry is rebuilt from its trimmed parts, so " a = 1 " is listed as "a=1". Blank lines
    // match neither branch and drop out.
    if (parsed.kind == LineKind::kKey) {
      std::basic_string<Char> entry(parsed.name);
      entry.push_back(Char('='));
      entry.append(parsed.value);
      out.push_back(std::move(entry));
    } else if (parsed.kind == LineKind::kOther) {
      out.emplace_back(parsed.name);
    }
  }
  return out;
}

// The line end the file already uses; CR LF when it has none.
template <typename Char>
std::basic_string<Char> LineEndOf(View<Char> text) {
  // The first line end found decides, even where the file mixes several kinds.
  const std::size_t at = text.find_first_of(View<Char>(std::basic_string<Char>{Char('\r'), Char('\n')}));
  if (at == View<Char>::npos) return {Char('\r'), Char('\n')};
  if (text[at] == Char('\n')) return {Char('\n')};
  if (at + 1 < text.size() && text[at + 1] == Char('\n')) return {Char('\r'), Char('\n')};
  return {Char('\r')};
}

// Expects section and key already trimmed; otherwise a blank name would pass as non-empty, and a
// "[" behind a blank would go unnoticed. An empty value is allowed.
template <typename Char>
bool ValidForWrite(View<Char> section, View<Char> key, View<Char> value) {
  // Must come first: key.front() further down needs a key that is not empty.
  if (section.empty() || key.empty()) return false;
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
  if (section.find(Char(']')) != View<Char>::npos) return false;
  // Parse would split such a key at its own "=", or take the line for a section header.
  if (key.find(Char('=')) != View<Char>::npos || key.front() == Char('[')) return false;
  return true;
}

template <typename Char>
bool Write(std::basic_string<Char>& text, View<Char> section, View<Char> key, View<Char> value) {
  section = Trim(section);
  key = Trim(key);
  // Checked before anything is touched, so a refusal leaves the text as it was.
  if (!ValidForWrite(section, key, value)) return false;

  std::basic_string<Char> entry(key);
  entry.push_back(Char('='));
  entry.append(value);

  // The view and the line offsets describe the text before the edit. Each branch below therefore
  // makes one change and returns without using them again.
  const View<Char> view(text);
  const std::basic_string<Char> lineEnd = LineEndOf(view);
  const std::vector<Line> lines = SplitLines(view);
  const Section found = FindSection(view, lines, section);
  if (!found.found) {
    std::basic_string<Char> added;
    // Ends an unfinished last line first, as the new header would otherwise be glued to it.
    if (!text.empty() && text.back() != Char('\n') && text.back() != Char('\r')) added = lineEnd;
    added.push_back(Char('['));
    added.append(section);
    added.push_back(Char(']'));
    added += lineEnd;
    added += entry;
    added += lineEnd;
    text += added;
    return true;
  }
  if (const Line* line = FindKeyLine(view, found, key)) {
    // Replaces the content up to the line end, which stays. Indentation and the old spelling of
    // the key go: "  Key = 1" becomes "key=2" if the caller wrote "key".
    text.replace(line->begin, line->end - line->begin, entry);
    return true;
  }
  // Starting from the header covers a section with no lines or just blank ones. Blank lines that
  // separate it from the next section stay below the new entry.
  Line after = found.header;
  for (const Line& line : found.body) {
    if (Parse(view.substr(line.begin, line.end - line.begin)).kind != LineKind::kBlank) after = line;
  }
  if (after.next == after.end) {
    // The last line of a file without a final line end.
    text.insert(after.end, lineEnd + entry);
  } else {
    // Here the preceding line has its own line end, so the entry brings one for itself.
    text.insert(after.next, entry + lineEnd);
  }
  return true;
}

template <typename Char>
bool Delete(std::basic_string<Char>& text, View<Char> section, View<Char> key) {
  const View<Char> view(text);
  const std::vector<Line> lines = SplitLines(view);
  const Section found = FindSection(view, lines, Trim(section));
  if (!found.found) return false;
  const Line* line = FindKeyLine(view, found, Trim(key));
  if (!line) return false;
  // Erasing up to next takes the line end too, so no blank line remains.
  text.erase(line->begin, line->next - line->begin);
  return true;
}

template <typename Char>
std::uint32_t ParseUnsigned(const std::optional<std::basic_string<Char>>& value,
                            std::uint32_t fallback) {
  // A quoted empty value, "", has lost its quotes by now and also gives the fallback.
  if (!value || value->empty()) return fallback;
  View<Char> text(*value);
  bool negative = false;
  if (text.front() == Char('-') || text.front() == Char('+')) {
    negative = text.front() == Char('-');
    text.remove_prefix(1);
  }
  std::uint32_t n = 0;
  for (const Char c : text) {
    // Stops at the first non-digit without failing: "12ab" gives 12, and "0x10" gives 0.
    if (c < Char('0') || c > Char('9')) break;
    // Unsigned arithmetic wraps, so "4294967297" gives 1.
    n = n * 10u + static_cast<std::uint32_t>(c - Char('0'));
  }
  return negative ? 0u - n : n;
}

// An 8-bit text's bytes, one unit each, and back.
std::u16string UnitsOfBytes(std::string_view bytes) {
  std::u16string units(bytes.size(), u'\0');
  // The cast to unsigned char prevents sign extension: where char is signed, byte E9h would become
  // FFE9h and no longer match the same byte in text_.
  for (std::size_t i = 0; i < bytes.size(); ++i) units[i] = static_cast<unsigned char>(bytes[i]);
  return units;
}

// Keeps the low byte of each unit, so it suits only units that came from an 8-bit text.
std::string BytesOfUnits(std::u16string_view units) {
  std::string bytes(units.size(), '\0');
  for (std::size_t i = 0; i < units.size(); ++i) bytes[i] = static_cast<char>(units[i]);
  return bytes;
}

}  // namespace

AnsiCodec AsciiOnlyCodec() {
  return {
      [](std::string_view text) {
        std::u16string out;
        for (const char c : text) {
          const auto u = static_cast<unsigned char>(c);
          // The cast above matters here, since a signed char with its high bit set is negative and
          // would pass as below 80h.
          out.push_back(u < 0x80 ? char16_t(u) : u'\uFFFD');
        }
        return out;
      },
      [](std::u16string_view text) {
        std::string out;
        // Works unit by unit, so a surrogate pair becomes two question marks.
        for (const char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return out;
      },
  };
}

ProfileFile::ProfileFile() : codec_(AsciiOnlyCodec()) {}

ProfileFile::ProfileFile(std::span<const std::uint8_t> bytes, AnsiCodec codec)
    : codec_(std::move(codec)) {
  const auto starts = [&](std::initializer_list<std::uint8_t> mark) {
    // The size is compared first, so a file shorter than the mark is not read past its end.
    return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
  };
  if (starts({0xFF, 0xFE}) || starts({0xFE, 0xFF})) {
    const bool little = bytes[0] == 0xFF;
    encoding_ = little ? Encoding::kUtf16Le : Encoding::kUtf16Be;
    std::size_t i = 2;
    // Takes whole pairs only. With 5 bytes, i runs from 2 to 4, one unit is stored, and the byte
    // at 4 goes to oddByte_.
    for (; i + 1 < bytes.size(); i += 2) {
      const unsigned lo = little ? bytes[i] : bytes[i + 1];
      const unsigned hi = little ? bytes[i + 1] : bytes[i];
      text_.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    if (i < bytes.size()) oddByte_.push_back(static_cast<char>(bytes[i]));
    return;
  }
  std::size_t skip = 0;
  if (starts({0xEF, 0xBB, 0xBF})) {
    encoding_ = Encoding::kUtf8;
    skip = 3;
  } else {
    encoding_ = Encoding::kAnsi;
  }
  // The bytes are unsigned, so each widens to a unit from 0 to FFh without sign extension.
  text_.assign(bytes.begin() + skip, bytes.end());
}

// Passing the bare mark through the constructor sets the encoding and leaves the text empty; Bytes
// then puts the mark back.
ProfileFile ProfileFile::NewUtf16(AnsiCodec codec) {
  const std::uint8_t mark[] = {0xFF, 0xFE};
  return ProfileFile(mark, std::move(codec));
}

// The inverse of the constructor: without an edit in between, it gives back the bytes that were
// read.
std::vector<std::uint8_t> ProfileFile::Bytes() const {
  std::vector<std::uint8_t> out;
  switch (encoding_) {
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be: {
      const bool little = encoding_ == Encoding::kUtf16Le;
      out.reserve(2 + text_.size() * 2 + oddByte_.size());
      out.push_back(little ? 0xFF : 0xFE);
      out.push_back(little ? 0xFE : 0xFF);
      for (const char16_t c : text_) {
        const auto lo = static_cast<std::uint8_t>(c & 0xFF);
        const auto hi = static_cast<std::uint8_t>(c >> 8);
        out.push_back(little ? lo : hi);
        out.push_back(little ? hi : lo);
      }
      out.insert(out.end(), oddByte_.begin(), oddByte_.end());
      break;
    }
    case Encoding::kUtf8:
      out = {0xEF, 0xBB, 0xBF};
      [[fallthrough]];
    case Encoding::kAnsi:
      out.reserve(out.size() + text_.size());
      // Nothing is lost in the cast, because text added to an 8-bit file went through FileUnits,
      // which yields one byte per unit.
      for (const char16_t c : text_) out.push_back(static_cast<std::uint8_t>(c));
      break;
  }
  return out;
}

std::string ProfileFile::ToFileNarrow(std::u16string_view text) const {
  return encoding_ == Encoding::kUtf8 ? Utf16ToUtf8(text) : codec_.toNarrow(text);
}

std::u16string ProfileFile::FromFileNarrow(std::string_view text) const {
  return encoding_ == Encoding::kUtf8 ? Utf8ToUtf16(text) : codec_.toWide(text);
}

// A narrow caller's text is ANSI text, whatever the file holds.
std::u16string ProfileFile::ToFileWide(std::string_view text) const { return codec_.toWide(text); }

std::string ProfileFile::FromFileWide(std::u16string_view text) const {
  return codec_.toNarrow(text);
}

// Names are converted to the file's units, rather than the file to the caller's, so lookups and
// edits leave the stored text unconverted.
std::u16string ProfileFile::FileUnits(std::u16string_view text) const {
  return wide() ? std::u16string(text) : UnitsOfBytes(ToFileNarrow(text));
}

// With 8-bit text on both sides the bytes pass as they are and the codec is not consulted.
std::u16string ProfileFile::FileUnits(std::string_view text) const {
  return wide() ? ToFileWide(text) : UnitsOfBytes(text);
}

std::u16string ProfileFile::WideFromUnits(std::u16string_view units) const {
  return wide() ? std::u16string(units) : FromFileNarrow(BytesOfUnits(units));
}

std::string ProfileFile::NarrowFromUnits(std::u16string_view units) const {
  return wide() ? FromFileWide(units) : BytesOfUnits(units);
}

std::optional<std::u16string> ProfileFile::Find(std::u16string_view section,
                                                std::u16string_view key) const {
  // The strings from FileUnits are temporaries that last until the call is done; FindValue returns
  // a copy, so nothing refers to them afterwards. The template argument is spelled out because a
  // string argument does not deduce a view parameter.
  const auto value = FindValue<char16_t>(text_, FileUnits(section), FileUnits(key));
  if (!value) return std::nullopt;
  return WideFromUnits(*value);
}

std::optional<std::string> ProfileFile::Find(std::string_view section, std::string_view key) const {
  const auto value = FindValue<char16_t>(text_, FileUnits(section), FileUnits(key));
  if (!value) return std::nullopt;
  return NarrowFromUnits(*value);
}

std::uint32_t ProfileFile::GetUnsigned(std::u16string_view section, std::u16string_view key,
                                       std::uint32_t fallback) const {
  return ParseUnsigned(Find(section, key), fallback);
}

std::uint32_t ProfileFile::GetUnsigned(std::string_view section, std::string_view key,
                                       std::uint32_t fallback) const {
  return ParseUnsigned(Find(section, key), fallback);
}

std::vector<std::u16string> ProfileFile::ReadSection(std::u16string_view section) const {
  std::vector<std::u16string> out;
  for (const std::u16string& line : SectionLines<char16_t>(text_, FileUnits(section))) {
    out.push_back(WideFromUnits(line));
  }
  return out;
}

std::vector<std::string> ProfileFile::ReadSection(std::string_view section) const {
  std::vector<std::string> out;
  for (const std::u16string& line : SectionLines<char16_t>(text_, FileUnits(section))) {
    out.push_back(NarrowFromUnits(line));
  }
  return out;
}

// Both check the caller's own text first: a conversion to the file's
// width must not hide a line break.
bool ProfileFile::WriteString(std::u16string_view section, std::u16string_view key,
                              std::u16string_view value) {
  // Write checks again after the conversion, on the units that will really be stored.
  if (!ValidForWrite(Trim(section), Trim(key), value)) return false;
  return Write<char16_t>(text_, FileUnits(section), FileUnits(key), FileUnits(value));
}

bool ProfileFile::WriteString(std::string_view section, std::string_view key,
                              std::string_view value) {
  // Widening the bytes lets the 16-bit check serve narrow text too. The array is named because the
  // trimmed views point into its strings.
  const std::u16string units[] = {UnitsOfBytes(section), UnitsOfBytes(key), UnitsOfBytes(value)};
  if (!ValidForWrite<char16_t>(Trim<char16_t>(units[0]), Trim<char16_t>(units[1]), units[2])) {
    return false;
  }
  return Write<char16_t>(text_, FileUnits(section), FileUnits(key), FileUnits(value));
}

bool ProfileFile::DeleteKey(std::u16string_view section, std::u16string_view key) {
  // Names are not validated here: a key containing "=" cannot equal a parsed one, so the result is
  // simply false.
  return Delete<char16_t>(text_, FileUnits(section), FileUnits(key));
}

bool ProfileFile::DeleteKey(std::string_view section, std::string_view key) {
  return Delete<char16_t>(text_, FileUnits(section), FileUnits(key));
}

}  // namespace qb
