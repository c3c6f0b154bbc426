/*
 * Converts between long names and the 11-byte names of short directory entries, with no state kept
 * between calls. A name goes first through NormalizeLongName, and the trimmed result is what
 * ChooseShortName expects. That function tries the name itself when IsShortNameForm accepts it and
 * otherwise builds numbered aliases, asking the caller's `taken` about each candidate. Its name
 * and case flags are what ShortNameText turns back into text, and the checksum runs over the same
 * 11 bytes, padding included.
 */
#include "fat/names.h"

#include <algorithm>
#include <string>

namespace qb::fat {
namespace {

bool IsIllegalInLongName(char16_t c) {
  return c < 0x20 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' ||
         c == u'>' || c == u'?' || c == u'\\' || c == u'|';
}

// Characters an 8.3 name may hold besides letters and digits.
bool IsShortNamePunctuation(char16_t c) {
  return std::u16string_view(u"$%'-_@~`!(){}^#&").find(c) != std::u16string_view::npos;
}

bool IsLegalShortChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         IsShortNamePunctuation(c);
}

bool IsLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool IsUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }

void Blank(ShortName& name) { name.fill(' '); }

}  // namespace

Result<std::u16string> NormalizeLongName(std::u16string_view name) {
  std::u16string out(name);
  while (!out.empty() && (out.back() == u'.' || out.back() == u' ')) out.pop_back();
  if (out.empty()) return Status(Errc::invalid_name, "empty name (or only dots and blanks)");
  // The limit counts UTF-16 units after trimming, so 255 letters followed by a dot still pass.
  if (out.size() > kMaxLongNameChars) {
    return Status(Errc::invalid_name, "name of " + std::to_string(out.size()) + " characters; at most 255");
  }
  for (char16_t c : out) {
    if (IsIllegalInLongName(c)) {
      return Status(Errc::invalid_name, "name holds the character " + std::to_string(c) +
                                            " that no FAT name may hold");
    }
  }
  return out;
}

bool IsShortNameForm(std::u16string_view name) {
  const size_t dot = name.find(u'.');
  const std::u16string_view base = name.substr(0, dot);
  const std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  // A dot must be followed by an extension: "NAME." is refused here, while "A.B.C" fails below
  // because its extension "B.C" holds a dot.
  if (dot != std::u16string_view::npos && ext.empty()) return false;
  return std::all_of(base.begin(), base.end(), IsLegalShortChar) &&
         std::all_of(ext.begin(), ext.end(), IsLegalShortChar);
}

Result<ShortNameChoice> ChooseShortName(std::u16string_view longName,
                                        const std::function<bool(const ShortName&)>& taken) {
  ShortNameChoice choice;
  Blank(choice.name);

  if (IsShortNameForm(longName)) {
    const size_t dot = longName.find(u'.');
    const std::u16string_view base = longName.substr(0, dot);
    const std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : longName.substr(dot + 1);
    for (size_t i = 0; i < base.size(); ++i) choice.name[i] = static_cast<uint8_t>(NameUpper(base[i]));
    for (size_t i = 0; i < ext.size(); ++i) choice.name[8 + i] = static_cast<uint8_t>(NameUpper(ext[i]));
    // Windows NT keeps an all-lower-case part in the entry's case flags and
    // writes no long name; a part in mixed case needs the long name.
    auto caseOf = [](std::u16string_view part, bool& lower, bool& mixed) {
      const bool anyLower = std::any_of(part.begin(), part.end(), IsLower);
      const bool anyUpper = std::any_of(part.begin(), part.end(), IsUpper);
      lower = anyLower && !anyUpper;
      mixed = anyLower && anyUpper;
    };
    bool baseLower, baseMixed, extLower, extMixed;
    caseOf(base, baseLower, baseMixed);
    caseOf(ext, extLower, extMixed);
    if (!taken(choice.name)) {
      choice.needsLongName = baseMixed || extMixed;
      if (!choice.needsLongName) {
        // "readme.TXT" gives 0x08, "readme.txt" 0x18 and "README.TXT" 0; "ReadMe.txt" does not get
        // here because its mixed base needs the long name.
        choice.ntCase = static_cast<uint8_t>((baseLower ? 0x08 : 0) | (extLower ? 0x10 : 0));
      }
      return choice;
    }
    Blank(choice.name);
  }

  // The basis name.
  std::u16string_view rest = longName;
  while (!rest.empty() && rest.front() == u'.') rest.remove_prefix(1);
  // Splitting at the last dot gives "a.b.c" the base "AB" and the extension "C". With the leading
  // dots gone, ".profile" is all base instead of all extension.
  const size_t lastDot = rest.rfind(u'.');
  std::u16string_view basePart = rest.substr(0, lastDot);
  std::u16string_view extPart = lastDot == std::u16string_view::npos ? std::u16string_view() : rest.substr(lastDot + 1);
  auto convert = [](std::u16string_view part, size_t limit) {
    std::string out;
    for (char16_t c : part) {
      if (c == u' ' || c == u'.') continue;
      if (out.size() == limit) break;
      // Each UTF-16 unit outside the short set becomes one underscore, so a surrogate pair yields
      // two.
      out.push_back(c < 0x80 && IsLegalShortChar(c) ? static_cast<char>(NameUpper(c)) : '_');
    }
    return out;
  };
  const std::string base = convert(basePart, 8);
  const std::string ext = convert(extPart, 3);
  // Written once: the loop below refills only the first 8 bytes, and unused extension bytes keep
  // the blanks from Blank.
  for (size_t i = 0; i < ext.size(); ++i) choice.name[8 + i] = static_cast<uint8_t>(ext[i]);

  for (uint32_t n = 1; n <= 999999; ++n) {
    const std::string tail = "~" + std::to_string(n);
    // The tail takes its room from the base: "LONGFILE" with n = 10 becomes "LONGF~10". At 999999
    // the tail has 7 characters, which still leaves one for the base.
    const std::string stem = base.substr(0, std::min(base.size(), 8 - tail.size())) + tail;
    for (size_t i = 0; i < 8; ++i) choice.name[i] = i < stem.size() ? static_cast<uint8_t>(stem[i]) : ' ';
    if (!taken(choice.name)) {
      choice.needsLongName = true;
      choice.ntCase = 0;
      return choice;
    }
  }
  return Status(Errc::no_space, "no free 8.3 alias left for this name in the directory");
}

std::u16string ShortNameText(const ShortName& name, uint8_t ntCase) {
  auto part = [&](size_t from, size_t count, bool lower) {
    size_t end = from + count;
    while (end > from && name[end - 1] == ' ') --end;
    std::u16string out;
    for (size_t i = from; i < end; ++i) {
      char16_t c = name[i];
      // E5h in the first byte of an entry marks it as deleted, so a name that really starts with
      // E5h is stored with 05h there.
      if (i == 0 && c == 0x05) c = 0xE5;
      if (lower) c = AsciiLower(c);
      out.push_back(c);
    }
    return out;
  };
  std::u16string text = part(0, 8, (ntCase & 0x08) != 0);
  const std::u16string ext = part(8, 3, (ntCase & 0x10) != 0);
  if (!ext.empty()) text += u"." + ext;
  return text;
}

uint8_t ShortNameChecksum(const ShortName& name) {
  uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the byte modulo 256: from 01h, the byte 41h gives
  // 80h + 0 + 41h = C1h.
  for (uint8_t byte : name) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + byte);
  return sum;
}

}  // namespace qb::fat
