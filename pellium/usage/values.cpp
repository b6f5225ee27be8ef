#include "pellium/usage/values.h"

#include <QRegularExpression>
#include <QString>
#include <cmath>
#include <cstdlib>

#include "pellium/base/numbers.h"
#include "pellium/usage/tracker.h"

namespace pellium::usage {

const char* const HEX32_PATTERN = "^[0-9a-f]{32}$";
const char* const GUID_PATTERN = R"(\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\})";
// The sound server's device name after the endpoint prefix of an output or
// an input ("{0.0.0.00000000}.bluez_output.00_1B_66_AA_BB_CC.1"): the
// Linux form of an endpoint id, whose name carries addresses and serials.
const char* const SINK_ID_PATTERN = R"((?<=\{0\.0\.[01]\.00000000\}\.)[^\s{]\S*)";
const char* const EMAIL_PATTERN = R"([\w.%+-]+@[\w-]+(?:\.[\w-]+)+)";
// The engine writes code points beyond \xFF as \x{...}.
const char* const PATHY_PATTERN =
    R"([A-Za-z]:[\\/]|\\|://|^[\x00-\x20\x{200b}-\x{200f}\x{2060}\x{feff}]*)"
    R"((?:[/~]|\.{1,2}/|%\w+%|www\.|[\w.-]+\.[A-Za-z]{2,}(?::\d+)?/|(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?/|localhost(?::\d+)?/))"
    R"(|^\S+/\S+\.\w{2,5}$|^(?:[^/]+/){2,}[^/]*\.\w{2,5}$)";

namespace {

// Compiled once; a QRegularExpression may be used from several threads at once.
const QRegularExpression& email_re() {
  static const QRegularExpression re(QString::fromUtf8(EMAIL_PATTERN), QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
const QRegularExpression& guid_re() {
  static const QRegularExpression re(QString::fromUtf8(GUID_PATTERN), QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
const QRegularExpression& sink_id_re() {
  static const QRegularExpression re(QString::fromUtf8(SINK_ID_PATTERN), QRegularExpression::UseUnicodePropertiesOption);
  return re;
}
const QRegularExpression& pathy_re() {
  static const QRegularExpression re(QString::fromUtf8(PATHY_PATTERN), QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

// White space as the dynamic language's str.isspace counts it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string replace_all(const std::string& s, const QRegularExpression& re, const char* with) {
  QString q = QString::fromStdString(s);
  q.replace(re, QString::fromUtf8(with));
  return q.toStdString();
}

}  // namespace

bool _hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::u32string _code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b = byte(i);
    int n = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      n = 1, cp = b;
    } else if (b >= 0xc2 && b < 0xe0) {
      n = 2, cp = b & 0x1f;
    } else if (b >= 0xe0 && b < 0xf0) {
      n = 3, cp = b & 0x0f;
    } else if (b >= 0xf0 && b < 0xf5) {
      n = 4, cp = b & 0x07;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // Overlong forms and values past U+10FFFF are not characters; a
    // surrogate's three-byte form is kept so that it can be repaired.
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))) ok = false;
    if (!ok) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string _utf8(const std::u32string& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

std::string _cut(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

bool _valid_utf8(std::string_view s) {
  const std::u32string cps = _code_points(s);
  for (char32_t c : cps)
    if (c >= 0xd800 && c <= 0xdfff) return false;
  return _utf8(cps) == s;
}

std::string _clean(std::string_view s) {
  std::u32string cps = _code_points(s);
  bool surrogates = false;
  for (char32_t c : cps) surrogates = surrogates || (c >= 0xd800 && c <= 0xdfff);
  std::string text;
  if (surrogates) {
    std::u32string fixed;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      const char32_t c = cps[i];
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < cps.size() && cps[i + 1] >= 0xdc00 && cps[i + 1] <= 0xdfff) {
        fixed.push_back(0x10000 + ((c - 0xd800) << 10) + (cps[i + 1] - 0xdc00));
        ++i;
      } else if (c >= 0xd800 && c <= 0xdfff) {
        fixed.push_back(0xfffd);
      } else {
        fixed.push_back(c);
      }
    }
    text = _utf8(fixed);
  } else {
    text = _utf8(cps);
  }
  if (text.find('@') == std::string::npos) return text;  // nothing shaped like an address
  return replace_all(text, email_re(), EMAIL);
}

std::string _text_of(const Json& v) {
  if (v.is_text()) return v.as_text();
  return dump_json(v, compact_style());
}

Json small(const Json& v) {
  if (v.is_null() || v.is_bool() || v.is_int()) return v;
  if (v.is_real()) {
    const double x = v.as_double();
    if (!std::isfinite(x)) return nullptr;
    return round_to(x, 4);
  }
  if (v.is_text()) {
    const std::string& s = v.as_text();
    if (s.find('\\') != std::string::npos || s.find('/') != std::string::npos) return "(path)";
    std::string c = _clean(s);
    if (c.find('{') != std::string::npos) {
      c = replace_all(c, guid_re(), "{device}");
      c = replace_all(c, sink_id_re(), "{device}");
    }
    return _cut(c, VALUE_MAX);
  }
  return Json(Json::Object{{"len", static_cast<long long>(v.size())}});
}

std::string _short(std::string_view s) { return _cut(_clean(s), VALUE_MAX); }

bool _pathy(std::string_view line) { return pathy_re().match(QString::fromUtf8(line.data(), static_cast<int>(line.size()))).hasMatch(); }

Json _title(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  std::u32string cps = _code_points(*s);
  std::size_t a = 0, b = cps.size();
  while (a < b && is_space(cps[a])) ++a;
  while (b > a && is_space(cps[b - 1])) --b;
  cps = cps.substr(a, std::min<std::size_t>(b - a, 8 * TITLE_MAX));
  const std::u32string cleaned = _code_points(_clean(_utf8(cps)));
  std::u32string line;
  bool gap = false;
  for (char32_t c : cleaned) {
    if (is_space(c)) {
      gap = !line.empty();
      continue;
    }
    if (gap) line.push_back(U' ');
    gap = false;
    line.push_back(c);
  }
  const std::string text = _utf8(line);
  if (_pathy(text)) return "(path)";
  return _cut(text, TITLE_MAX);
}

namespace {

double curve_number(const Json& x) {
  if (x.is_number()) return x.as_double();
  if (x.is_text()) {
    const std::string& t = x.as_text();
    std::size_t a = 0, b = t.size();
    while (a < b && std::isspace(static_cast<unsigned char>(t[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(t[b - 1]))) --b;
    const std::string core = t.substr(a, b - a);
    char* end = nullptr;
    const double d = std::strtod(core.c_str(), &end);
    if (!core.empty() && end == core.c_str() + core.size()) return d;
  }
  throw std::invalid_argument("not a number");
}

}  // namespace

Json setting_value(const std::string& key, const Json& v) {
  if (key == CURVE_KEYS[0] || key == CURVE_KEYS[1]) {
    try {
      if (!v.is_array()) throw std::invalid_argument("not a curve");
      Json::Array points;
      for (const Json& p : v.as_array()) {
        if (points.size() >= static_cast<std::size_t>(CURVE_MAX)) break;
        if (!p.is_array()) throw std::invalid_argument("not a point");
        Json::Array q;
        for (const Json& x : p.as_array()) q.emplace_back(round_to(curve_number(x), 4));
        points.emplace_back(std::move(q));
      }
      return Json(std::move(points));
    } catch (const std::exception&) {
      return small(v);
    }
  }
  if (key == "source") return source_name(v);
  if (key == "passthrough") return passthrough_name(v);
  return small(v);
}

Json passthrough_name(const Json& v) {
  if (!v.is_text()) return small(v);
  const std::string& t = v.as_text();
  if (t == audio::PASS_AUTO || t == audio::PASS_OFF) return t;
  return "device";
}

}  // namespace pellium::usage
