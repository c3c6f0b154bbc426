/*
 * Turns resource scripts into tables of numbered data and strings, attaches such a table to the
 * end of an executable and reads it back. A token reader walks the script and stamps each entry
 * with the language in force at that point. Appending puts the raw bytes first, then a JSON index
 * with their offsets, then the index's length and a magic; reading therefore starts from the last
 * 16 bytes and works backwards. A file can take a table only once. Parsing and reading build their
 * result in a local table, so a failed call leaves the caller's table unchanged.
 */
#include "resource_table.h"

#include <sys/stat.h>

#include <cstring>

#include "json.h"
#include "state.h"
#include "text.h"

namespace qb::sim {

namespace {

// The final NUL is the eighth byte of the mark and the array has no terminator beyond it, so it
// must be compared and written with an explicit length of 8.
constexpr char kMagic[8] = {'Q', 'B', 'R', 'S', 'R', 'C', '1', '\0'};

// Primary and sublanguage names share one table, and Number does not check which kind it was
// given; the position in the LANGUAGE statement decides the meaning.
struct LanguageName {
  const char* name;
  std::uint16_t value;
};
// The winnt.h names a script may use beside plain numbers.
constexpr LanguageName kLanguageNames[] = {
    {"LANG_NEUTRAL", 0x00},    {"LANG_CHINESE", 0x04},  {"LANG_GERMAN", 0x07},
    {"LANG_ENGLISH", 0x09},    {"LANG_SPANISH", 0x0A},  {"LANG_FRENCH", 0x0C},
    {"LANG_ITALIAN", 0x10},    {"LANG_JAPANESE", 0x11}, {"LANG_KOREAN", 0x12},
    {"LANG_PORTUGUESE", 0x16}, {"LANG_SWEDISH", 0x1D},
    {"SUBLANG_NEUTRAL", 0x00}, {"SUBLANG_DEFAULT", 0x01}, {"SUBLANG_SYS_DEFAULT", 0x02},
    {"SUBLANG_ENGLISH_US", 0x01}, {"SUBLANG_GERMAN", 0x01}, {"SUBLANG_FRENCH", 0x01},
    {"SUBLANG_ITALIAN", 0x01}, {"SUBLANG_SPANISH", 0x01}, {"SUBLANG_SPANISH_MODERN", 0x03},
    {"SUBLANG_JAPANESE_JAPAN", 0x01}, {"SUBLANG_KOREAN", 0x01},
    {"SUBLANG_PORTUGUESE_BRAZILIAN", 0x01}, {"SUBLANG_CHINESE_TRADITIONAL", 0x01},
    {"SUBLANG_CHINESE_SIMPLIFIED", 0x02}, {"SUBLANG_SWEDISH", 0x01},
};

// Good for one pass: position, line and language move on with every token. The script text is held
// by reference and must outlive the reader. After a failure the table may already hold entries, so
// it should be given a scratch table.
class ScriptReader {
 public:
  ScriptReader(const std::string& text, const std::string& baseDir, ResourceTable* table)
      : text_(text), baseDir_(baseDir), table_(table) {}

  bool Read(std::string* error) {
    while (true) {
      std::string token;
      if (!Next(&token)) break;
      if (token == "LANGUAGE") {
        std::string a, comma, b;
        if (!Next(&a) || !Next(&comma) || comma != "," || !Next(&b)) return Fail("LANGUAGE needs two values", error);
        std::uint16_t p, s;
        if (!Number(a, &p) || !Number(b, &s)) return Fail("unknown language " + a + ", " + b, error);
        // Applies to all entries that follow, up to the next LANGUAGE statement; entries already
        // stored keep theirs.
        language_ = MakeLangId(p, s);
      } else if (token == "STRINGTABLE") {
        if (!StringTable(error)) return false;
      } else if (token == "BEGIN" || token == "{") {
        // This is the body of a statement that is not read. Skipping it whole keeps its contents
        // from being taken for statements.
        if (!SkipBlock(error)) return false;
      } else {
        std::string kind;
        // `12 RCDATA "a.bin"` shows its kind only in the second token, so the reader looks one
        // token ahead and remembers where it stood.
        std::size_t save = pos_;
        int saveLine = line_;
        if (!Next(&kind)) break;
        if (kind == "RCDATA") {
          std::uint16_t id;
          std::string file;
          if (!Number(token, &id)) return Fail("RCDATA needs a number as its name", error);
          if (!Next(&file) || file.size() < 2 || file.front() != '"') return Fail("RCDATA needs a file name", error);
          std::string name = Unquote(file);
          // An absolute name is used as it is; others are taken below `baseDir_`.
          std::string path = !name.empty() && name[0] == '/' ? name : baseDir_ + "/" + name;
          std::string bytes;
          if (!ReadHostFile(path, &bytes)) return Fail("cannot read " + path, error);
          table_->rcdata.push_back({id, language_, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        } else {
          // Only the first token is given up. The second may itself start a statement, such as
          // STRINGTABLE after an unknown word, so it is read again in the next round.
          pos_ = save;
          // The line goes back together with the position, or newlines between the two tokens
          // would be counted twice.
          line_ = saveLine;
        }
      }
    }
    return true;
  }

 private:
  // Reports the line the reader has reached, and returns false so that callers can leave with
  // `return Fail(...)`.
  bool Fail(const std::string& what, std::string* error) {
    *error = "line " + std::to_string(line_) + ": " + what;
    return false;
  }

  bool Number(const std::string& token, std::uint16_t* value) {
    for (const auto& n : kLanguageNames) {
      if (token == n.name) {
        *value = n.value;
        return true;
      }
    }
    // strtoul would also accept leading blanks and signs; asking for a digit first rules these
    // out.
    if (token.empty() || !(token[0] >= '0' && token[0] <= '9')) return false;
    char* end = nullptr;
    // Base 0 follows the C prefixes: 0x10 is 16, 010 is 8 and 10 is 10. Anything left after the
    // digits, as in 12L, or a value above 65535 is refused.
    unsigned long v = std::strtoul(token.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFF) return false;
    *value = static_cast<std::uint16_t>(v);
    return true;
  }

  // Skips blanks, comments and preprocessor lines.
  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        // Blanks leave this flag set, so an indented `#` still begins a preprocessor line, while
        // one after a token on the same line does not.
        atLineStart_ = true;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' && atLineStart_) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.compare(pos_, 2, "//") == 0) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.compare(pos_, 2, "/*") == 0) {
        std::size_t end = text_.find("*/", pos_ + 2);
        // The position jumps over the comment in one step, so its newlines are counted here to
        // keep error messages on the right line.
        for (std::size_t i = pos_; i < (end == std::string::npos ? text_.size() : end); ++i) {
          if (text_[i] == '\n') ++line_;
        }
        // A comment that is never closed takes up the rest of the script.
        pos_ = end == std::string::npos ? text_.size() : end + 2;
      } else {
        break;
      }
    }
  }

  // The next token: a quoted string (with its quotes), a comma, a brace, or
  // a run of other characters.
  bool Next(std::string* token) {
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    atLineStart_ = false;
    std::size_t start = pos_;
    char c = text_[pos_];
    if (c == '"' || (c == 'L' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '"')) {
      if (c == 'L') ++pos_;
      ++pos_;
      while (pos_ < text_.size()) {
        // A backslash takes the next character with it, so `\"` does not end the string.
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
          pos_ += 2;
        } else if (text_[pos_] == '"') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            pos_ += 2;  // "" stands for one quote
          } else {
            ++pos_;
            break;
          }
        } else {
          if (text_[pos_] == '\n') ++line_;
          ++pos_;
        }
      }
      *token = text_.substr(start, pos_ - start);
      // With the L removed, callers need only look for a quote at the front to recognise a string.
      if ((*token)[0] == 'L') token->erase(0, 1);
      return true;
    }
    // These stand alone even without blanks around them, so `{1,"a"}` gives five tokens.
    if (c == ',' || c == '{' || c == '}') {
      ++pos_;
      *token = std::string(1, c);
      return true;
    }
    while (pos_ < text_.size() && !std::strchr(" \t\r\n,{}\"", text_[pos_])) ++pos_;
    *token = text_.substr(start, pos_ - start);
    return true;
  }

  static std::string Unquote(const std::string& quoted) {
    std::string out;
    // Starts after the opening quote and stops before the closing one. For example, `"a""b\t"`
    // becomes a, one quote, b and a tab.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
      char c = quoted[i];
      if (c == '"' && quoted[i + 1] == '"') {
        out.push_back('"');
        ++i;
      } else if (c == '\\' && i + 2 < quoted.size()) {
        char e = quoted[++i];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case '0': out.push_back('\0'); break;
          case '\\': out.push_back('\\'); break;
          case '"': out.push_back('"'); break;
          // An unknown escape stays as written, backslash included: `\d` remains two characters.
          default: out.push_back('\\'); out.push_back(e); break;
        }
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  bool StringTable(std::string* error) {
    std::string token;
    // Optional memory attributes before the block.
    do {
      // Whatever stands between STRINGTABLE and its block is read and dropped.
      if (!Next(&token)) return Fail("STRINGTABLE without a block", error);
    } while (token != "BEGIN" && token != "{");
    while (true) {
      if (!Next(&token)) return Fail("unterminated STRINGTABLE", error);
      if (token == "END" || token == "}") return true;
      std::uint16_t id;
      if (!Number(token, &id)) return Fail("a string id must be a number, not " + token, error);
      std::string text;
      if (!Next(&text)) return Fail("string " + token + " has no text", error);
      // The comma between id and text is optional: `5, "x"` and `5 "x"` store the same string.
      if (text == ",") {
        if (!Next(&text)) return Fail("string " + token + " has no text", error);
      }
      if (text.empty() || text[0] != '"') return Fail("string " + token + " needs quoted text", error);
      table_->strings.push_back({id, language_, FromUtf8(Unquote(text))});
    }
  }

  bool SkipBlock(std::string* error) {
    // The caller has already taken the opening token, so the count starts at 1. A nested block
    // runs it 1, 2, 1, 0. A quoted "END" does not count, because string tokens keep their quotes.
    int depth = 1;
    std::string token;
    while (depth > 0) {
      if (!Next(&token)) return Fail("unterminated block", error);
      if (token == "BEGIN" || token == "{") ++depth;
      if (token == "END" || token == "}") --depth;
    }
    return true;
  }

  const std::string& text_;
  std::string baseDir_;
  ResourceTable* table_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool atLineStart_ = true;
  // The language of entries that come before any LANGUAGE statement.
  LangId language_ = kLangEnglishUs;
};

}  // namespace

bool ParseResourceScript(const std::string& text, const std::string& baseDir,
                         ResourceTable* table, std::string* error) {
  ResourceTable parsed;
  if (!ScriptReader(text, baseDir, &parsed).Read(error)) return false;
  *table = std::move(parsed);
  return true;
}

bool ReadResourceTable(const std::string& path, ResourceTable* table, std::string* error) {
  std::string file;
  if (!ReadHostFile(path, &file)) {
    *error = "cannot read " + path;
    return false;
  }
  ResourceTable out;
  // 16 bytes are the fixed tail, 8 for the length and 8 for the magic. The size test comes first
  // so that the comparison cannot reach before the start of the data.
  if (file.size() < 16 || std::memcmp(file.data() + file.size() - 8, kMagic, 8) != 0) {
    *table = out;
    return true;
  }
  std::uint64_t indexSize = 0;
  // The length is stored low byte first, so it is built from the last byte down: 2C 01 and six
  // zero bytes give 0x012C, which is 300.
  for (int i = 7; i >= 0; --i) {
    indexSize = (indexSize << 8) | static_cast<unsigned char>(file[file.size() - 16 + static_cast<std::size_t>(i)]);
  }
  // Must come before the subtraction for `indexStart`, which would wrap around with a length
  // larger than the file.
  if (indexSize > file.size() - 16) {
    *error = path + ": damaged resource table";
    return false;
  }
  // In a file of 1000 bytes with an index of 100, the index starts at 884, and all resource bytes
  // must lie below that.
  std::size_t indexStart = file.size() - 16 - static_cast<std::size_t>(indexSize);
  Json index;
  if (!Json::Parse(file.substr(indexStart, static_cast<std::size_t>(indexSize)), &index, error)) {
    *error = path + ": damaged resource index: " + *error;
    return false;
  }
  for (const auto& r : index.get("rcdata").items()) {
    auto offset = static_cast<std::size_t>(r.get("offset").asInt());
    auto size = static_cast<std::size_t>(r.get("size").asInt());
    // Comparing `size` with the room left after `offset` avoids the sum of the two, which could
    // overflow. The first test makes the subtraction valid.
    if (offset > indexStart || size > indexStart - offset) {
      *error = path + ": damaged resource table";
      return false;
    }
    ResourceTable::RcData d;
    d.id = static_cast<std::uint16_t>(r.get("id").asInt());
    d.language = static_cast<LangId>(r.get("language").asInt());
    d.bytes.assign(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + size));
    out.rcdata.push_back(std::move(d));
  }
  for (const auto& s : index.get("strings").items()) {
    out.strings.push_back({static_cast<std::uint16_t>(s.get("id").asInt()),
                           static_cast<LangId>(s.get("language").asInt()),
                           FromUtf8(s.get("text").asString())});
  }
  *table = std::move(out);
  return true;
}

bool AppendResourceTable(const std::string& path, const ResourceTable& table, std::string* error) {
  std::string file;
  if (!ReadHostFile(path, &file)) {
    *error = "cannot read " + path;
    return false;
  }
  // With a second table behind the first, a reader would find only the last one, since it starts
  // from the end of the file.
  if (file.size() >= 8 && std::memcmp(file.data() + file.size() - 8, kMagic, 8) == 0) {
    *error = path + " already carries resources";
    return false;
  }
  Json index = Json::Object();
  index.set("rcdata", Json::Array());
  index.set("strings", Json::Array());
  for (const auto& r : table.rcdata) {
    Json e = Json::Object();
    e.set("id", Json(static_cast<unsigned>(r.id)));
    e.set("language", Json(static_cast<unsigned>(r.language)));
    // The offset is the file's size before these bytes are added. Behind a program of 5000 bytes,
    // entries of 10 and 20 bytes get the offsets 5000 and 5010. They count from the start of the
    // file, so they hold in a copy of it too.
    e.set("offset", Json(static_cast<std::uint64_t>(file.size())));
    e.set("size", Json(static_cast<std::uint64_t>(r.bytes.size())));
    file.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    index["rcdata"].push(e);
  }
  for (const auto& s : table.strings) {
    Json e = Json::Object();
    e.set("id", Json(static_cast<unsigned>(s.id)));
    e.set("language", Json(static_cast<unsigned>(s.language)));
    e.set("text", Json(ToUtf8(s.text)));
    index["strings"].push(e);
  }
  std::string indexText = index.dump();
  file += indexText;
  // The length covers the index text alone, without the 16 bytes of the tail, as ReadResourceTable
  // expects.
  std::uint64_t n = indexText.size();
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  file.append(kMagic, 8);
  struct stat st;
  // The mode has to be fetched before the write replaces the file. If this fails, the new file's
  // mode is left alone.
  bool haveMode = ::stat(path.c_str(), &st) == 0;
  if (!WriteHostFileAtomically(path, file)) {
    *error = "cannot write " + path;
    return false;
  }
  // The rewritten file keeps the program's mode (its execute bits).
  if (haveMode) ::chmod(path.c_str(), st.st_mode & 07777);
  return true;
}

}  // namespace qb::sim
