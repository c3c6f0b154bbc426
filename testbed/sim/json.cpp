/*
 * Turns JSON text into a Json tree and writes a tree back as indented text. Parsing is recursive
 * descent over one shared cursor, pos_: ParseValue looks at the next character and hands over to
 * the function for that construct, which leaves the cursor just past what it read or returns false
 * with message_ set. ParseDocument turns such a failure into the caller's error text. On the tree
 * itself, reads that miss answer a shared null value, while writes to a value of the wrong kind
 * first replace it with an empty container.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf.h"

namespace qb::sim {

namespace {

// One shared null that get() and the const operator[] can return by reference when there is
// nothing to refer to.
const Json& NullJson() {
  static const Json null;
  return null;
}

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

void DumpString(std::string* out, const std::string& s) {
  out->push_back('"');
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up are copied through. As a signed
  // char, 0xC3 would be negative, pass the test below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out->append(buf);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Reads one document: pos_ starts at 0 and is not reset, so a second text needs a second Parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool ParseDocument(Json* out, std::string* error) {
    Json value;
    if (!ParseValue(&value, 0)) return Fail(error);
    SkipBlanks();
    // Blanks may follow the value but nothing else. For "1 2" the value ends at offset 1, the
    // blank is skipped, and the parse fails at offset 2 before *out is assigned.
    if (pos_ != text_.size()) {
      message_ = "unexpected text after the value";
      return Fail(error);
    }
    *out = std::move(value);
    return true;
  }

 private:
  bool Fail(std::string* error) {
    if (error) *error = message_ + " at offset " + std::to_string(pos_);
    return false;
  }

  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
            text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a match. Text that ends too early, such as "tru", compares unequal.
  // What follows the word is left to the caller, so "truex" fails later, on the x.
  bool Literal(const char* word) {
    std::size_t n = std::char_traits<char>::length(word);
    if (text_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  bool ParseValue(Json* out, int depth) {
    // The outermost value has depth 0 and each enclosing array or object adds one, so a value
    // inside 64 containers is read and one inside 65 is refused. This bounds the recursion and
    // with it the stack.
    if (depth > 64) {
      message_ = "nesting too deep";
      return false;
    }
    SkipBlanks();
    if (pos_ >= text_.size()) {
      message_ = "unexpected end of text";
      return false;
    }
    char c = text_[pos_];
    if (c == '{') return ParseObject(out, depth);
    if (c == '[') return ParseArray(out, depth);
    if (c == '"') {
      std::string s;
      if (!ParseString(&s)) return false;
      *out = Json(std::move(s));
      return true;
    }
    if (Literal("true")) { *out = Json(true); return true; }
    if (Literal("false")) { *out = Json(false); return true; }
    if (Literal("null")) { *out = Json(); return true; }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
    message_ = "unexpected character";
    return false;
  }

  bool ParseNumber(Json* out) {
    std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    // Gathers any run of number characters and lets strtod judge it. "1-2" is taken whole, strtod
    // stops at the minus, and the leftover makes it a bad number. The cursor then goes back so
    // that the error names the number's start.
    while (pos_ < text_.size() &&
           ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.' ||
            text_[pos_] == 'e' || text_[pos_] == 'E' || text_[pos_] == '+' ||
            text_[pos_] == '-')) {
      ++pos_;
    }
    std::string number = text_.substr(start, pos_ - start);
    char* end = nullptr;
    double d = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0') {
      pos_ = start;
      message_ = "bad number";
      return false;
    }
    *out = Json(d);
    return true;
  }

  // Reads four hex digits, most significant first: 00E9 gives 0xE9, or 233. A bad digit leaves
  // pos_ past that digit, so a caller that wants to go on must restore it.
  bool ParseHex4(std::uint32_t* value) {
    if (pos_ + 4 > text_.size()) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return false;
    }
    *value = v;
    return true;
  }

  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    std::string s;
    while (true) {
      if (pos_ >= text_.size()) {
        message_ = "unterminated string";
        return false;
      }
      char c = text_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        s.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) {
        message_ = "unterminated string";
        return false;
      }
      char e = text_[pos_++];
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!ParseHex4(&cp)) {
            message_ = "bad \\u escape";
            return false;
          }
          std::u16string units(1, static_cast<char16_t>(cp));
          if (cp >= 0xD800 && cp < 0xDC00 && text_.compare(pos_, 2, "\\u") == 0) {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t low;
            if (ParseHex4(&low) && low >= 0xDC00 && low < 0xE000) {
              units.push_back(static_cast<char16_t>(low));
            } else {
              pos_ = save;
            }
          }
          // A surrogate without its partner is kept, as the state files keep it.
          s += Utf16ToUtf8(units, UnpairedSurrogates::kKeep);
          break;
        }
        default:
          message_ = "bad escape";
          return false;
      }
    }
    *out = std::move(s);
    return true;
  }

  bool ParseArray(Json* out, int depth) {
    ++pos_;
    Json array = Json::Array();
    SkipBlanks();
    // An empty array is handled before the loop, because inside it a value must follow each comma:
    // "[1,]" fails in ParseValue at the bracket.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      *out = std::move(array);
      return true;
    }
    while (true) {
      Json item;
      if (!ParseValue(&item, depth + 1)) return false;
      array.push(std::move(item));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < text_.size() && text_[pos_] == ']') { ++pos_; break; }
      message_ = "expected , or ]";
      return false;
    }
    *out = std::move(array);
    return true;
  }

  bool ParseObject(Json* out, int depth) {
    ++pos_;
    Json object = Json::Object();
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      *out = std::move(object);
      return true;
    }
    while (true) {
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        message_ = "expected a member name";
        return false;
      }
      std::string key;
      if (!ParseString(&key)) return false;
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        message_ = "expected :";
        return false;
      }
      ++pos_;
      Json value;
      if (!ParseValue(&value, depth + 1)) return false;
      // A repeated name keeps its first position and takes the last value: {"a":1,"b":2,"a":3}
      // holds a as 3, then b as 2.
      object.set(key, std::move(value));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < text_.size() && text_[pos_] == '}') { ++pos_; break; }
      message_ = "expected , or }";
      return false;
    }
    *out = std::move(object);
    return true;
  }

  // A reference, not a copy: the text must outlive the parser.
  const std::string& text_;
  // Byte offset that stays at or below text_.size(). The compare() calls depend on that, since
  // std::string throws when the position is past the end.
  std::size_t pos_ = 0;
  std::string message_;
};

}  // namespace

const std::string& Json::asString() const { return isString() ? string_ : EmptyString(); }

const Json& Json::operator[](std::size_t i) const {
  return isArray() && i < items_.size() ? items_[i] : NullJson();
}

// A value that is not an array loses its content here and starts again as an empty array.
void Json::push(Json value) {
  if (!isArray()) *this = Array();
  items_.push_back(std::move(value));
}

// Searches members in order. The reference points into this object, so adding or erasing members
// can invalidate it.
const Json& Json::get(const std::string& key) const {
  if (isObject()) {
    for (const auto& m : members_) {
      if (m.first == key) return m.second;
    }
  }
  return NullJson();
}

bool Json::has(const std::string& key) const {
  if (!isObject()) return false;
  for (const auto& m : members_) {
    if (m.first == key) return true;
  }
  return false;
}

// The returned reference holds until the next member is added or erased, since the vector may move
// its elements.
Json& Json::operator[](const std::string& key) {
  if (!isObject()) *this = Object();
  for (auto& m : members_) {
    if (m.first == key) return m.second;
  }
  members_.emplace_back(key, Json());
  return members_.back().second;
}

// The value is taken by copy or move before the lookup, so passing a member of this same object
// still works when the lookup makes the vector grow.
void Json::set(const std::string& key, Json value) { (*this)[key] = std::move(value); }

bool Json::erase(const std::string& key) {
  if (!isObject()) return false;
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

std::string Json::dump() const {
  std::string out;
  dumpTo(&out, 0);
  out.push_back('\n');
  return out;
}

void Json::dumpTo(std::string* out, int indent) const {
  switch (kind_) {
    case Kind::kNull: out->append("null"); break;
    case Kind::kBool: out->append(bool_ ? "true" : "false"); break;
    case Kind::kNumber: {
      char buf[40];
      // Whole numbers below 2^53 in magnitude print without fraction or exponent, so 3.0 gives 3.
      // Others get 17 significant digits, enough to read the same double back.
      if (std::isfinite(number_) && number_ == std::floor(number_) &&
          std::fabs(number_) < 9.007199254740992e15) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(number_));
      } else {
        std::snprintf(buf, sizeof buf, "%.17g", number_);
      }
      out->append(buf);
      break;
    }
    case Kind::kString: DumpString(out, string_); break;
    case Kind::kArray: {
      if (items_.empty()) { out->append("[]"); break; }
      out->append("[\n");
      for (std::size_t i = 0; i < items_.size(); ++i) {
        // The parent writes the indent and the child starts right after it, so dumpTo does not
        // indent its own first line. The closing bracket goes back to the parent's indent.
        out->append(static_cast<std::size_t>(indent + 2), ' ');
        items_[i].dumpTo(out, indent + 2);
        if (i + 1 < items_.size()) out->push_back(',');
        out->push_back('\n');
      }
      out->append(static_cast<std::size_t>(indent), ' ');
      out->push_back(']');
      break;
    }
    case Kind::kObject: {
      if (members_.empty()) { out->append("{}"); break; }
      out->append("{\n");
      for (std::size_t i = 0; i < members_.size(); ++i) {
        out->append(static_cast<std::size_t>(indent + 2), ' ');
        DumpString(out, members_[i].first);
        out->append(": ");
        members_[i].second.dumpTo(out, indent + 2);
        if (i + 1 < members_.size()) out->push_back(',');
        out->push_back('\n');
      }
      out->append(static_cast<std::size_t>(indent), ' ');
      out->push_back('}');
      break;
    }
  }
}

bool Json::Parse(const std::string& text, Json* out, std::string* error) {
  return Parser(text).ParseDocument(out, error);
}

}  // namespace qb::sim
