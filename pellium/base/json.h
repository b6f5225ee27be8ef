#pragma once
// The program's JSON value, reader and writer.
//
// A value is null, a truth value, a whole number, a real number, a text, an
// array or an object whose members keep the order they were added or read in.
// Whole and real numbers stay apart: 60 and 60.0 are different values and are
// written back as they were read. Texts hold UTF-8; a lone UTF-16 surrogate
// read from a \u escape is kept as its three-byte form so it writes back as
// the same escape.
//
// The reader takes strict JSON plus the number tokens NaN, Infinity and
// -Infinity, over strictly valid UTF-8. The writer gives the settings file
// form by default: indent 2, every character outside ASCII as a \u escape,
// "[]" and "{}" for empty containers, no line break at the end.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellium {

// A text that is not valid JSON (or not valid UTF-8).
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Json {
 public:
  enum class Type { Null, Bool, Int, Real, Text, Array, Object };
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(int i) : v_(static_cast<std::int64_t>(i)) {}
  Json(long i) : v_(static_cast<std::int64_t>(i)) {}
  Json(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Json(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Json(double d) : v_(d) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}

  // A whole number too large for 64 bits, kept as its decimal digits
  // (optionally with a leading '-').
  static Json big_int(std::string digits);
  static Json array(std::initializer_list<Json> items = {}) { return Json(Array(items)); }
  static Json object() { return Json(Object{}); }

  Type type() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  // Whole numbers, both those that fit 64 bits and the larger ones.
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<BigInt>(v_); }
  bool is_big_int() const { return std::holds_alternative<BigInt>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  // A whole or real number; a truth value is not a number.
  bool is_number() const { return is_int() || is_real(); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // Typed access; the wrong type raises std::invalid_argument.
  bool as_bool() const;
  std::int64_t as_int() const;  // a whole number that fits 64 bits
  // A number as a real; a whole number beyond the range of a double gives an
  // infinity of its sign.
  double as_double() const;
  const std::string& as_text() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  // The digits of a whole number (big or not).
  std::string int_digits() const;

  // Truth as the dynamic language takes it: null, false, 0, 0.0, "" and empty
  // containers are false; everything else true.
  bool truthy() const;

  // Object members. find gives nullptr when the key is absent (or this is not
  // an object); at raises std::out_of_range naming the key; set replaces a
  // value in place or appends a new member at the end.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);
  void set(std::string_view key, Json value);
  bool erase(std::string_view key);

  // Elements or members.
  std::size_t size() const;

  // Exact structural equality: types must match (60 != 60.0, 1 != true);
  // objects compare members in order.
  friend bool operator==(const Json& a, const Json& b);

 private:
  struct BigInt {
    std::string digits;
    bool operator==(const BigInt&) const = default;
  };
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object, BigInt> v_;
};

// Reads one JSON text. Leading and trailing whitespace is allowed, anything
// else after the value is an error. A later duplicate key replaces the value
// of the first but keeps its place. Nesting deeper than 1000 levels is an
// error rather than a risk to the stack.
Json parse_json(std::string_view text);

struct JsonStyle {
  int indent = 2;                     // < 0: everything on one line
  std::string_view item_sep = ",";    // between elements (indented form: before the line break)
  std::string_view key_sep = ": ";    // between a name and its value
  std::string_view newline = "\n";    // line break of the indented form
  bool ensure_ascii = true;           // characters outside ASCII as \u escapes
};

// The one-line form "{"a": 1, "b": [1, 2]}" (indent < 0, ", " between items).
inline JsonStyle compact_style() { return JsonStyle{-1, ", ", ": ", "\n", true}; }

// Writes a value. Reals take their shortest round-trip text ("120.0",
// "1e-05"); NaN and infinities are written as NaN, Infinity, -Infinity.
std::string dump_json(const Json& value, const JsonStyle& style = {});

}  // namespace pellium
