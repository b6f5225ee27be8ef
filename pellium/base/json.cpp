/*
 * Holds JSON values in a variant, reads them with a recursive descent parser and writes them with
 * a recursive printer. parse_json first checks the whole text as UTF-8, then walks it once with a
 * single position that each parsing step leaves just after what it consumed. dump_json appends to
 * one string, passing the nesting level down for indentation. Both sides share next_code_point,
 * strict when reading and lenient about surrogates when writing, so that a lone surrogate survives
 * a round trip. Typed access throws on a mismatch, and the printer picks its accessor by type()
 * first.
 */
#include "pellium/base/json.h"

#include <sodium.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "pellium/base/json_keys.h"
#include "pellium/base/numbers.h"

namespace pellium {

// ---------------------------------------------------------------------------
// The value

Json Json::big_int(std::string digits) {
  Json j;
  // The digits are taken unchecked. Since equality compares alternatives first, a small number
  // stored this way would differ from the same number stored as 64 bits.
  j.v_ = BigInt{std::move(digits)};
  return j;
}

Json::Type Json::type() const {
  // The numbers are positions in the variant declared in the header, so reordering its
  // alternatives means changing this switch. Position 7 is BigInt, which shares Type::Int with the
  // 64-bit form; 6 is the object.
  switch (v_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2: case 7: return Type::Int;
    case 3: return Type::Real;
    case 4: return Type::Text;
    case 5: return Type::Array;
    default: return Type::Object;
  }
}

namespace {
// Being noreturn lets the accessors end with this call and no return value.
[[noreturn]] void wrong_type(const char* want) {
  throw std::invalid_argument(std::string("JSON value is not ") + want);
}
}  // namespace

bool Json::as_bool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  wrong_type("a truth value");
}

std::int64_t Json::as_int() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  // A big number also reports Type::Int, so callers that check is_int() can still land here;
  // as_double and int_digits accept both forms.
  if (is_big_int()) throw std::invalid_argument("JSON whole number does not fit 64 bits");
  wrong_type("a whole number");
}

double Json::as_double() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<BigInt>(&v_)) {
    // strtod rounds correctly and gives +-HUGE_VAL (infinity) past the range.
    return std::strtod(p->digits.c_str(), nullptr);
  }
  wrong_type("a number");
}

const std::string& Json::as_text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  wrong_type("a text");
}

const Json::Array& Json::as_array() const {
  if (auto p = std::get_if<Array>(&v_)) return *p;
  wrong_type("an array");
}

Json::Array& Json::as_array() {
  if (auto p = std::get_if<Array>(&v_)) return *p;
  wrong_type("an array");
}

const Json::Object& Json::as_object() const {
  if (auto p = std::get_if<Object>(&v_)) return *p;
  wrong_type("an object");
}

Json::Object& Json::as_object() {
  if (auto p = std::get_if<Object>(&v_)) return *p;
  wrong_type("an object");
}

std::string Json::int_digits() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return std::to_string(*p);
  if (auto p = std::get_if<BigInt>(&v_)) return p->digits;
  wrong_type("a whole number");
}

bool Json::truthy() const {
  switch (type()) {
    case Type::Null: return false;
    case Type::Bool: return as_bool();
    // The big form is tested first because as_int would throw on it. The parser makes big numbers
    // just for values outside 64 bits, so they can't be zero.
    case Type::Int: return is_big_int() || as_int() != 0;
    case Type::Real: return as_double() != 0.0;
    case Type::Text: return !as_text().empty();
    case Type::Array: return !as_array().empty();
    case Type::Object: return !as_object().empty();
  }
  return false;
}

const Json* Json::find(std::string_view key) const {
  auto p = std::get_if<Object>(&v_);
  if (!p) return nullptr;
  // A linear scan that keeps the members' order meaningful; its cost grows with the size of the
  // object.
  for (const auto& m : *p)
    if (m.first == key) return &m.second;
  return nullptr;
}

Json* Json::find(std::string_view key) {
  // Casting const away is allowed here because this overload runs on a non-const object.
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

const Json& Json::at(std::string_view key) const {
  if (auto p = find(key)) return *p;
  throw std::out_of_range("no key '" + std::string(key) + "'");
}

Json& Json::at(std::string_view key) {
  if (auto p = find(key)) return *p;
  throw std::out_of_range("no key '" + std::string(key) + "'");
}

void Json::set(std::string_view key, Json value) {
  // Throws on anything but an object; a default-made null doesn't turn into one.
  auto& obj = as_object();
  for (auto& m : obj) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  // Growing the vector can move the members, so pointers from find and references from at may
  // dangle after this.
  obj.emplace_back(std::string(key), std::move(value));
}

bool Json::erase(std::string_view key) {
  auto& obj = as_object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it->first == key) {
      // Later members shift down and keep their order; pointers to them no longer name the same
      // member.
      obj.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t Json::size() const {
  if (auto p = std::get_if<Array>(&v_)) return p->size();
  if (auto p = std::get_if<Object>(&v_)) return p->size();
  return 0;
}

bool operator==(const Json& a, const Json& b) {
  // Comparing positions rather than type() keeps 1, 1.0 and true apart, and a 64-bit number apart
  // from a big one.
  if (a.v_.index() != b.v_.index()) return false;
  // Follows floating-point rules: NaN differs from itself, and 0.0 equals -0.0.
  if (auto p = std::get_if<double>(&a.v_)) return *p == std::get<double>(b.v_);
  // Arrays and objects come back to this operator for each element, so the same rules hold at
  // every depth.
  return a.v_ == b.v_;
}

// ---------------------------------------------------------------------------
// Member names

std::uint64_t json_detail::name_hash(std::string_view name) {
  // One random key per process, made on the first call. Hashes therefore differ from run to run
  // and must not be stored. If the initializer throws, the key stays unset and the next call tries
  // again.
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
    // sodium_init gives 1 when the library is already set up, so just negative results are
    // failures.
    if (sodium_init() < 0) throw std::runtime_error("the system gives no random numbers");
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    crypto_shorthash_keygen(k.data());
    return k;
  }();
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(name.data()), name.size(), key.data());
  std::uint64_t h = 0;
  // The copy below fills h exactly; a hash of another length would leave bytes unset or overrun
  // it.
  static_assert(sizeof h == sizeof out);
  std::memcpy(&h, out, sizeof h);
  return h;
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// Appends the UTF-8 (or, for a lone surrogate, three-byte) form of cp.
void put_utf8(std::string& out, std::uint32_t cp) {
  // Each branch puts the top bits behind a length marker and six bits into each following byte.
  // U+20AC takes the three-byte branch: 0xE2, then 0x82, then 0xAC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at s[i]. With allow_surrogates, the three-byte form
// of U+D800..U+DFFF is accepted (texts made by the reader may hold it).
// Gives false for anything that is not well-formed.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp, bool allow_surrogates) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must make sure that i is inside s; there is no check for an empty rest.
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    i += 1;
    return true;
  }
  int len;
  std::uint32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those from 0xF5 up would pass
  // U+10FFFF, so neither is accepted. min is the smallest value that needs this length.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return false;
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (i + static_cast<std::size_t>(len) > s.size()) return false;
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Catches what the lead byte can't show: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // decodes to 0x110000.
  if (cp < min || cp > 0x10FFFF) return false;
  if (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF) return false;
  // i moves only on success; on failure it still names the lead byte, from which the writer
  // recovers.
  i += static_cast<std::size_t>(len);
  return true;
}

// ---------------------------------------------------------------------------
// Reader

constexpr int kMaxDepth = 1000;  // levels of arrays and objects a text may nest

// Works on a view, so the text must outlive the parser. pos_ never passes the end of the text,
// which keeps the substr calls from throwing.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Json run() {
    // The whole text must be strict UTF-8 before anything is parsed.
    for (std::size_t i = 0; i < s_.size();) {
      std::uint32_t cp;
      if (!next_code_point(s_, i, cp, false)) fail("invalid UTF-8");
    }
    skip_ws();
    Json v = value(0);
    skip_ws();
    // This also rejects what number() leaves behind: "01" reads as 0 with a "1" over, and "1."
    // stops before the point.
    if (pos_ != s_.size()) fail("extra data");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw JsonError(what + " at offset " + std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // The zero at the end matches no token, so callers can compare without testing for the end. A
  // real zero byte in the text is refused the same way.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool take(std::string_view word) {
    // substr shortens itself near the end, so a cut-off word compares unequal. pos_ moves only on
    // a match.
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // `depth`: the arrays and objects open around this value.
  Json value(int depth) {
    // The first character decides the kind of value. A word that begins right but doesn't match
    // breaks out of the switch to the common failure below.
    char c = peek();
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return Json(text());
      case 't': if (take("true")) return Json(true); break;
      case 'f': if (take("false")) return Json(false); break;
      case 'n': if (take("null")) return Json(nullptr); break;
      case 'N': if (take("NaN")) return Json(std::numeric_limits<double>::quiet_NaN()); break;
      case 'I': if (take("Infinity")) return Json(std::numeric_limits<double>::infinity()); break;
      case '-':
        // Tried before number(), which would stop at the 'I' and fail.
        if (take("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
    }
    fail("expecting value");
  }

  // `depth` counts this object among the levels open.
  Json object(int depth) {
    // The outermost container arrives with depth 1, so 1000 levels pass and the 1001st fails
    // before recursing further.
    if (depth > kMaxDepth) fail("nesting too deep");
    ++pos_;  // '{'
    Json obj = Json::object();
    auto& members = obj.as_object();
    // Finds repeated names for this one object; it is consulted before each append and told after
    // it.
    json_detail::KeyIndex names;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_ws();
      if (peek() != '"') fail("expecting property name enclosed in double quotes");
      std::string key = text();
      skip_ws();
      if (peek() != ':') fail("expecting ':' delimiter");
      ++pos_;
      skip_ws();
      Json v = value(depth);
      // Looked up before key is moved from. With {"a":1,"b":2,"a":3} the third member finds place
      // 0 and overwrites it, giving a=3, b=2.
      const std::size_t at = names.find(members, key);
      if (at != json_detail::KeyIndex::NONE) {
        members[at].second = std::move(v);
      } else {
        members.emplace_back(std::move(key), std::move(v));
        // Must follow the append, since it is handed the vector with the new member already in it.
        names.added(members);
      }
      skip_ws();
      char c = peek();
      // Going round again demands another name, so a comma before the closing brace fails at the
      // quote check.
      if (c == ',') { ++pos_; continue; }
      if (c == '}') { ++pos_; return obj; }
      fail("expecting ',' delimiter");
    }
  }

  Json array(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    ++pos_;  // '['
    Json arr = Json::array();
    auto& items = arr.as_array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      skip_ws();
      // After a comma a value is required, so "[1,]" fails inside value() on the bracket.
      items.push_back(value(depth));
      skip_ws();
      char c = peek();
      if (c == ',') { ++pos_; continue; }
      if (c == ']') { ++pos_; return arr; }
      fail("expecting ',' delimiter");
    }
  }

  std::uint32_t hex4() {
    // Starts just after the 'u'. pos_ advances once all four digits are good, so a failure reports
    // where the digits begin.
    if (pos_ + 4 > s_.size()) fail("invalid \\uXXXX escape");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + static_cast<std::size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else fail("invalid \\uXXXX escape");
    }
    pos_ += 4;
    return v;
  }

  std::string text() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters, line breaks included, must be written as escapes. Bytes from 0x80
      // up are copied as they are, since run() has already validated them.
      if (c < 0x20) fail("invalid control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          // A high surrogate followed by an escaped low one is one character;
          // anything else stays a lone surrogate.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // Rewinds to the second escape so the loop reads it afresh; it may itself be the
              // high half of a pair with the one after it.
              pos_ = save;
            }
          }
          put_utf8(out, cp);
          break;
        }
        default:
          // Steps back so that the reported offset is that of the unknown escape character.
          --pos_;
          fail("invalid \\escape");
      }
    }
  }

  Json number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone, so no further whole digits are taken after it.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      pos_ = start;
      fail("expecting value");
    }
    bool real = false;
    // The point is taken only with a digit behind it.
    if (peek() == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      real = true;
      ++pos_;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t save = pos_;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (peek() >= '0' && peek() <= '9') {
        // An exponent alone makes the number real: 1e2 becomes 100.0, not the whole number 100.
        real = true;
        while (peek() >= '0' && peek() <= '9') ++pos_;
      } else {
        pos_ = save;  // not an exponent: the number ends before the 'e'
      }
    }
    std::string_view tok = s_.substr(start, pos_ - start);
    if (real) {
      // strtod gives the correctly rounded value and infinities past the range.
      std::string t(tok);
      // strtod needs a closing zero byte, which a view into the text doesn't promise; hence the
      // copy.
      return Json(std::strtod(t.c_str(), nullptr));
    }
    std::int64_t i = 0;
    // from_chars reports an error on overflow instead of wrapping. 9223372036854775807 still fits,
    // while 9223372036854775808 falls through and keeps its digits.
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), i);
    if (res.ec == std::errc() && res.ptr == tok.data() + tok.size()) return Json(i);
    return Json::big_int(std::string(tok));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Writer

void put_hex4(std::string& out, std::uint32_t v) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

void put_text(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    // DEL is ASCII and legal unescaped, so it is escaped just in the ASCII-only style; the
    // controls below 0x20 are escaped in both.
    if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
      put_hex4(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t start = i;
    std::uint32_t cp;
    // Surrogates are allowed here because put_utf8 may have stored one.
    if (!next_code_point(s, i, cp, true)) {
      // A byte that is not UTF-8 (a file name from the system, say) is kept
      // as the low surrogate U+DC00 + byte, as file names are decoded.
      put_hex4(out, 0xDC00 + c);
      // Skips just the bad byte, so that a valid character right behind it is still recognized.
      i = start + 1;
      continue;
    }
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // A surrogate is escaped even when other characters go out raw: its three-byte form is not
    // valid UTF-8, and the parser would refuse it.
    if (!ensure_ascii && !surrogate) {
      out.append(s, start, i - start);
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      put_hex4(out, 0xD800 + (cp >> 10));
      put_hex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      put_hex4(out, cp);
    }
  }
  out += '"';
}

void put_real(std::string& out, double d) {
  // Handled before repr so that the tokens are exactly those the parser takes back.
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
  else out += repr(d);
}

void put_break(std::string& out, const JsonStyle& st, int level) {
  out += st.newline;
  // Callers must check that indent is not negative, as the cast would turn it into a huge count.
  // Indent 2 at level 3 gives six spaces.
  out.append(static_cast<std::size_t>(st.indent) * static_cast<std::size_t>(level), ' ');
}

// level counts the containers around v. The function recurses once for each level of nesting.
void put_value(std::string& out, const Json& v, const JsonStyle& st, int level) {
  switch (v.type()) {
    case Json::Type::Null: out += "null"; return;
    case Json::Type::Bool: out += v.as_bool() ? "true" : "false"; return;
    // int_digits covers both forms, so big numbers are written without loss.
    case Json::Type::Int: out += v.int_digits(); return;
    case Json::Type::Real: put_real(out, v.as_double()); return;
    case Json::Type::Text: put_text(out, v.as_text(), st.ensure_ascii); return;
    case Json::Type::Array: {
      const auto& a = v.as_array();
      // Returning early keeps an empty array on one line in the indented style.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (k) out += st.item_sep;
        if (st.indent >= 0) put_break(out, st, level + 1);
        put_value(out, a[k], st, level + 1);
      }
      // The closing bracket lines up with the line that opened the array, one level less than its
      // items.
      if (st.indent >= 0) put_break(out, st, level);
      out += ']';
      return;
    }
    case Json::Type::Object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t k = 0; k < o.size(); ++k) {
        if (k) out += st.item_sep;
        if (st.indent >= 0) put_break(out, st, level + 1);
        // Names go through the same escaping as text values.
        put_text(out, o[k].first, st.ensure_ascii);
        out += st.key_sep;
        put_value(out, o[k].second, st, level + 1);
      }
      if (st.indent >= 0) put_break(out, st, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

// The parser lives for this call alone, and the result owns its strings, so text may go away
// afterwards.
Json parse_json(std::string_view text) { return Parser(text).run(); }

std::string dump_json(const Json& value, const JsonStyle& style) {
  std::string out;
  // Starts at level 0, so the outermost closing bracket has no indentation.
  put_value(out, value, style, 0);
  return out;
}

}  // namespace pellium
