/*
 * Pins down JSON text in both directions: exact output for values built in code, and types, values
 * and refusals for text that is read. A round trip joins the two, since text already in the
 * writer's form must come back byte for byte. Object members stay in insertion order, which is why
 * tests may index them by position. The last part of the reading tests drives the key index
 * directly and counts the slots it looks at, so the cost of look-ups is checked without timing.
 */
#include "pellium/base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pellium/base/json_keys.h"

namespace pellium {
namespace {

TEST(Json, WritesTheSettingsFileForm) {
  Json o = Json::object();
  o.set("rings", 0.2709677419354839);
  // A whole-valued double keeps its ".0", while the int 60 on the next line is written bare, so
  // the text alone preserves the number's kind.
  o.set("bpm", 120.0);
  o.set("rec_fps", 60);
  o.set("waveform", true);
  o.set("last_real", nullptr);
  o.set("source", Json::array({"app", "Spotify.exe"}));
  o.set("eq", Json::array({Json::array({0.05, 1.0}), Json::array({0.15, 1.0})}));
  o.set("folded", Json::array());
  o.set("name", "caf\xc3\xa9 \xf0\x9f\x8e\xb5");  // e acute and a U+1F3B5
  const char* want =
      "{\n"
      "  \"rings\": 0.2709677419354839,\n"
      "  \"bpm\": 120.0,\n"
      "  \"rec_fps\": 60,\n"
      "  \"waveform\": true,\n"
      "  \"last_real\": null,\n"
      "  \"source\": [\n"
      "    \"app\",\n"
      "    \"Spotify.exe\"\n"
      "  ],\n"
      "  \"eq\": [\n"
      "    [\n"
      "      0.05,\n"
      "      1.0\n"
      "    ],\n"
      "    [\n"
      "      0.15,\n"
      "      1.0\n"
      "    ]\n"
      "  ],\n"
      "  \"folded\": [],\n"
      "  \"name\": \"caf\\u00e9 \\ud83c\\udfb5\"\n"
      "}";
  EXPECT_EQ(dump_json(o), want);
  JsonStyle crlf;
  crlf.newline = "\r\n";
  EXPECT_EQ(dump_json(Json::array({1}), crlf), "[\r\n  1\r\n]");
  // Compact style drops line breaks and indentation but still puts a space after the comma.
  EXPECT_EQ(dump_json(o.at("source"), compact_style()), "[\"app\", \"Spotify.exe\"]");
  EXPECT_EQ(dump_json(Json::object()), "{}");
}

TEST(Json, TextEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"/", "\"/\""},
      {"\xed\xa0\x80", "\"\\ud800\""},        // a lone surrogate kept from a \u escape
      {"a\xff" "b", "\"a\\udcffb\""},          // a byte that is not UTF-8
  };
  // A stray byte is written as U+DC00 plus its value, so FF becomes dcff. Its literal is split in
  // two because "\xffb" would be read as one longer hex escape.
  for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.in)), c.out);
  JsonStyle raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(dump_json(Json("caf\xc3\xa9\x7f"), raw), "\"caf\xc3\xa9\x7f\"");
}

TEST(Json, RoundTripsKeepingTypesAndOrder) {
  // The text has to be in the writer's own layout and number form, such as 1e-05 and not 1e-5,
  // because the last check compares it whole.
  const std::string text =
      "{\n  \"z\": 60,\n  \"a\": 60.0,\n  \"m\": -0.0,\n  \"big\": 123456789012345678901234567890,\n"
      "  \"tiny\": 1e-05,\n  \"huge\": 1e+16,\n  \"s\": \"\\u00e9\\ud83c\\udfb5\\ud800\",\n"
      "  \"n\": NaN,\n  \"i\": Infinity,\n  \"j\": -Infinity\n}";
  Json v = parse_json(text);
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(v.as_object()[0].first, "z");
  EXPECT_TRUE(v.at("z").is_int());
  EXPECT_TRUE(v.at("a").is_real());
  // Equality includes the kind of number: the integer 60 and the real 60.0 differ although their
  // values match.
  EXPECT_FALSE(v.at("z") == v.at("a"));
  EXPECT_TRUE(v.at("big").is_big_int());
  EXPECT_DOUBLE_EQ(v.at("big").as_double(), 1.2345678901234568e29);
  // NaN is unequal even to itself, so it needs isnan where the infinity below can be compared
  // directly.
  EXPECT_TRUE(std::isnan(v.at("n").as_double()));
  EXPECT_EQ(v.at("j").as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(dump_json(v), text);
}

// A fraction or exponent makes a number Real, even when its value is whole, as in 1E+2. An integer
// has no negative zero, so -0 reads as plain 0. A real too large for a double becomes infinity and
// is not refused.
TEST(Json, ReadsNumbersAsTheirKinds) {
  struct Case {
    const char* text;
    Json::Type type;
    double value;
  } cases[] = {
      {"0", Json::Type::Int, 0}, {"-0", Json::Type::Int, 0}, {"1e5", Json::Type::Real, 1e5},
      {"1E+2", Json::Type::Real, 100}, {"2.5", Json::Type::Real, 2.5}, {"-7", Json::Type::Int, -7},
      {"1e400", Json::Type::Real, std::numeric_limits<double>::infinity()},
      {"9223372036854775807", Json::Type::Int, 9223372036854775807.0},
  };
  for (const auto& c : cases) {
    Json v = parse_json(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(v.as_double(), c.value) << c.text;
  }
  Json huge = parse_json("-" + std::string(400, '9'));
  EXPECT_TRUE(huge.is_big_int());
  EXPECT_EQ(huge.as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_THROW(huge.as_int(), std::invalid_argument);
}

// The constants NaN and Infinity are accepted elsewhere in these tests, but only in that exact
// spelling; the lower-case forms belong to the refusals here.
TEST(Json, RefusesWhatIsNotStrictJson) {
  const std::string bad[] = {
      "", "{", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "+1", "-", "1e", "[1 2]", "{'a': 1}",
      "\"a\nb\"", "\"\\x\"", "\"\\u12\"", "nan", "infinity", "tru", "1 2", "[] x",
      "\xef\xbb\xbf{}",            // a byte-order mark
      "\"\xc3\"",                  // cut-off sequence
      "\"\xc0\xaf\"",              // overlong form
      "\"\xed\xa0\x80\"",          // surrogate written as UTF-8
      "\"\xf4\x90\x80\x80\"",      // beyond U+10FFFF
  };
  for (const auto& b : bad) EXPECT_THROW(parse_json(b), JsonError) << b.substr(0, 40);
  EXPECT_NO_THROW(parse_json(" \t\r\n{ \"a\" : [ ] }\r\n"));
}

TEST(Json, NestingBoundIsAThousandLevels) {
  // n levels of arrays or objects, the innermost empty or holding a value.
  const auto arrays = [](int n, const std::string& inner) {
    return std::string(n, '[') + inner + std::string(n, ']');
  };
  // The innermost "{}" is itself a level, so only n - 1 wrappers are added: n = 3 gives
  // {"a":{"a":{}}}.
  const auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n - 1; ++i) s += "{\"a\":";
    return s + "{}" + std::string(n - 1, '}');
  };
  for (const std::string& inner : {std::string(), std::string("1")}) {
    const Json v = parse_json(arrays(1000, inner));
    int levels = 0;
    const Json* j = &v;
    // Both shapes must count 1000. With an empty centre the walk stops at the size check, after
    // counting that array; with 1 in the centre it stops because a number is not an array and adds
    // no level.
    while (j->is_array()) {
      ++levels;
      if (j->size() == 0) break;
      j = &j->as_array()[0];
    }
    EXPECT_EQ(levels, 1000) << "inner '" << inner << "'";
    EXPECT_THROW(parse_json(arrays(1001, inner)), JsonError) << "inner '" << inner << "'";
    EXPECT_THROW(parse_json(arrays(1200, inner)), JsonError) << "inner '" << inner << "'";
  }
  EXPECT_NO_THROW(parse_json(objects(1000)));
  EXPECT_THROW(parse_json(objects(1001)), JsonError);
  // Arrays and objects draw on one shared count: 1 + 1000 levels is one too many.
  EXPECT_THROW(parse_json("[" + objects(1000) + "]"), JsonError);
}

TEST(Json, DuplicateKeyKeepsFirstPlaceLastValue) {
  Json v = parse_json("{\"a\": 1, \"b\": 2, \"a\": 3}");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.as_object()[0].first, "a");
  EXPECT_EQ(v.at("a"), Json(3));

  // Objects of every size keep the rule, small and large alike: n keys, then
  // every third of them again with a new value, then the first once more.
  for (int n : {3, 15, 16, 17, 40, 1000}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // For n = 3 the text holds k0, k1, k2, then k0 as "again", then k0 as null, and must read as
    // three members: null, 1, 2.
    for (int i = 0; i < n; i += 3) text += "\"k" + std::to_string(i) + "\": \"again\", ";
    text += "\"k0\": null}";
    const Json o = parse_json(text);
    // This must stop the test on a wrong size, since the loop below indexes n members.
    ASSERT_EQ(o.size(), static_cast<std::size_t>(n)) << n;
    for (int i = 0; i < n; ++i) {
      const auto& [name, value] = o.as_object()[static_cast<std::size_t>(i)];
      EXPECT_EQ(name, "k" + std::to_string(i)) << n;
      EXPECT_EQ(value, i == 0 ? Json() : i % 3 == 0 ? Json("again") : Json(i)) << n << " " << name;
    }
  }
}

// `n` names whose std::hash (the standard library's, whose seed is the same
// in every run) agrees in the low bits that index a table for n members, found by
// trying names in turn: what a hostile file or answer can hold.
std::vector<std::string> colliding_names(std::size_t n) {
  // For n = 1024 the mask is 4096 - 1, so a name is kept when the low 12 bits of its hash are
  // zero. About one in 4096 passes, which means trying roughly four million names.
  const std::size_t mask = std::bit_ceil(n * 4) - 1;
  std::vector<std::string> names;
  for (std::uint64_t i = 0; names.size() < n; ++i) {
    std::string name = "c" + std::to_string(i);
    if ((std::hash<std::string_view>{}(name) & mask) == 0) names.push_back(std::move(name));
  }
  return names;
}

// Slots the reader's index looks at to read `names` as one object (each
// looked up, then added) and to look each up once more.
std::uint64_t probes_to_read(const std::vector<std::string>& names) {
  json_detail::KeyIndex index;
  Json::Object members;
  for (const auto& name : names) {
    if (index.find(members, name) != json_detail::KeyIndex::NONE) ADD_FAILURE() << "unique names: " << name;
    members.emplace_back(name, Json());
    // The index is told only after the member has been appended, so the list it receives already
    // holds the new name at its end.
    index.added(members);
  }
  for (std::size_t k = 0; k < names.size(); ++k)
    if (index.find(members, names[k]) != k) ADD_FAILURE() << names[k] << " is found in its place";
  return index.probes();
}

TEST(Json, KeysMadeToCollideCostTheReaderNoMoreThanOrdinaryKeys) {
  constexpr std::size_t N = 1024;
  const auto hostile = colliding_names(N);
  std::vector<std::string> ordinary;
  for (std::size_t i = 0; i < N; ++i) ordinary.push_back("key_" + std::to_string(i));
  const std::uint64_t usual = probes_to_read(ordinary);
  // A table at most half full: a few slots per look-up, for any names.
  EXPECT_LT(usual, 8 * N);
  // The bound is relative to ordinary keys. If all 1024 names began at one slot and were probed
  // one after another, adding them alone would look at about 1024 * 1023 / 2 = 523776 slots, far
  // over the limit.
  EXPECT_LT(probes_to_read(hostile), 2 * usual) << "against " << usual << " for ordinary keys";

  // The reading's results stay: a duplicate keeps the first place and takes
  // the last value.
  std::string text = "{";
  for (std::size_t i = 0; i < N; ++i) text += "\"" + hostile[i] + "\": " + std::to_string(i) + ", ";
  text += "\"" + hostile[0] + "\": \"last\", \"" + hostile[N - 1] + "\": null}";
  const Json o = parse_json(text);
  // The two extra entries repeat the first and last names, so the count stays at N; the middle
  // member checks that an unrepeated one keeps its own value.
  ASSERT_EQ(o.size(), N);
  EXPECT_EQ(o.as_object().front(), Json::Member(hostile[0], Json("last")));
  EXPECT_EQ(o.as_object().back(), Json::Member(hostile[N - 1], Json()));
  EXPECT_EQ(o.as_object()[N / 2], Json::Member(hostile[N / 2], Json(static_cast<int>(N / 2))));
}

TEST(Json, TruthAndAccess) {
  struct Case {
    Json v;
    bool truth;
  } cases[] = {
      {Json(), false}, {Json(false), false}, {Json(0), false}, {Json(0.0), false},
      {Json(""), false}, {Json::array(), false}, {Json::object(), false},
      {Json(true), true}, {Json(-1), true}, {Json(0.5), true}, {Json("x"), true},
      {Json::array({Json()}), true}, {Json::big_int("99999999999999999999"), true},
  };
  // Zero, null, false and anything empty are false. A container counts by its size and not its
  // contents, so an array holding one null is true.
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truth) << dump_json(c.v);
  Json o = Json::object();
  EXPECT_THROW(o.at("missing"), std::out_of_range);
  EXPECT_EQ(o.find("missing"), nullptr);
  EXPECT_THROW(Json(true).as_double(), std::invalid_argument);
  EXPECT_FALSE(Json(true).is_number());
  // A bool is a kind of its own: it is not a number, does not convert to one, and does not equal
  // 1.
  EXPECT_FALSE(Json(1) == Json(true));
  o.set("k", 1);
  o.set("k", 2);
  EXPECT_EQ(o.size(), 1u);
  EXPECT_TRUE(o.erase("k"));
  EXPECT_FALSE(o.erase("k"));
}

}  // namespace
}  // namespace pellium
