#pragma once
// The small rules every value of a usage report passes through: numbers
// rounded, texts cleaned of broken surrogates and e-mail addresses and cut,
// paths and device ids never kept, collections reduced to their length.
// Texts are UTF-8; every length and cut counts code points. Stateless: any
// thread may call these.

#include <optional>
#include <string>
#include <string_view>

#include "pellium/base/json.h"

namespace pellium::usage {

inline constexpr int VALUE_MAX = 80;
inline constexpr int TITLE_MAX = 120;
inline constexpr int CURVE_MAX = 64;
inline constexpr const char* EMAIL = "(email)";
inline constexpr const char* CURVE_KEYS[] = {"eq", "weq"};

// The patterns, as written for the common syntax.
extern const char* const HEX32_PATTERN;
extern const char* const GUID_PATTERN;
extern const char* const SINK_ID_PATTERN;
extern const char* const EMAIL_PATTERN;
extern const char* const PATHY_PATTERN;

// True for exactly 32 lowercase hex digits.
bool _hex32(std::string_view s);

// The code points of a UTF-8 text; a surrogate kept in its three-byte form
// counts as one. Invalid bytes read as U+FFFD each.
std::u32string _code_points(std::string_view s);
std::string _utf8(const std::u32string& cps);
// `s` cut to its first `n` code points.
std::string _cut(std::string_view s, std::size_t n);
// True when `s` is strictly valid UTF-8 (no surrogates).
bool _valid_utf8(std::string_view s);

// Surrogate pairs joined, every other surrogate U+FFFD, e-mail addresses
// replaced by EMAIL.
std::string _clean(std::string_view s);
// The text form of a non-text value: its one-line JSON.
std::string _text_of(const Json& v);
Json small(const Json& v);
std::string _short(std::string_view s);
// Null for no title; "(path)" for anything shaped like a path or address.
Json _title(const std::optional<std::string>& s);
// Whether PATHY_PATTERN finds a match in the line.
bool _pathy(std::string_view line);
Json setting_value(const std::string& key, const Json& v);
// The report's form of a play-through choice: "auto", "off", or "device"
// for a device's id, whose name would say which device it is.
Json passthrough_name(const Json& v);

}  // namespace pellium::usage
