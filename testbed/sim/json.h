// A small JSON value with a reader and a writer, for the machine folder's
// state files. Objects keep their members in insertion order so the files
// read well and diff well.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qb::sim {

class Json {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Json>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : kind_(Kind::kBool), bool_(b) {}
  Json(int n) : kind_(Kind::kNumber), number_(n) {}
  Json(unsigned n) : kind_(Kind::kNumber), number_(n) {}
  Json(std::int64_t n) : kind_(Kind::kNumber), number_(static_cast<double>(n)) {}
  Json(std::uint64_t n) : kind_(Kind::kNumber), number_(static_cast<double>(n)) {}
  Json(long long n) : kind_(Kind::kNumber), number_(static_cast<double>(n)) {}
  Json(unsigned long long n) : kind_(Kind::kNumber), number_(static_cast<double>(n)) {}
  Json(double d) : kind_(Kind::kNumber), number_(d) {}
  Json(const char* s) : kind_(Kind::kString), string_(s) {}
  Json(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}

  static Json Array() { Json j; j.kind_ = Kind::kArray; return j; }
  static Json Object() { Json j; j.kind_ = Kind::kObject; return j; }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isBool() const { return kind_ == Kind::kBool; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isObject() const { return kind_ == Kind::kObject; }

  // Typed reads with a fallback for a missing or differently typed value.
  bool asBool(bool fallback = false) const { return isBool() ? bool_ : fallback; }
  double asDouble(double fallback = 0) const { return isNumber() ? number_ : fallback; }
  std::int64_t asInt(std::int64_t fallback = 0) const {
    return isNumber() ? static_cast<std::int64_t>(number_) : fallback;
  }
  const std::string& asString() const;
  std::string asString(const std::string& fallback) const {
    return isString() ? string_ : fallback;
  }

  // Arrays.
  std::size_t size() const { return isArray() ? items_.size() : isObject() ? members_.size() : 0; }
  const Json& operator[](std::size_t i) const;
  Json& at(std::size_t i) { return items_.at(i); }
  void push(Json value);
  const std::vector<Json>& items() const { return items_; }
  std::vector<Json>& items() { return items_; }

  // Objects. get() answers a null value for a missing member; set() adds or
  // replaces; operator[] on a non-const object adds a null member.
  const Json& get(const std::string& key) const;
  bool has(const std::string& key) const;
  Json& operator[](const std::string& key);
  void set(const std::string& key, Json value);
  bool erase(const std::string& key);
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Text form: pretty-printed with two-space indents.
  std::string dump() const;
  // Parses `text`; on a syntax error answers false with a message naming
  // the offset, and leaves *out untouched.
  static bool Parse(const std::string& text, Json* out, std::string* error);

 private:
  void dumpTo(std::string* out, int indent) const;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<Member> members_;
};

}  // namespace qb::sim
