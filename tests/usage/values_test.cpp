// The value rules: numbers, texts, paths, ids, addresses, titles, curves and
// source names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pellium/usage/tracker.h"

namespace pellium::usage {
namespace {

// A number is rounded to four decimals from its exact binary value, so 0.00015, stored slightly
// below the tie, goes down to 0.0001 while 0.12345, stored slightly above, goes up to 0.1235. NaN
// and infinity become null, and containers shrink to their length. In text, one slash is enough
// for "(path)", an address needs a dot in its domain, and a device id is masked only after the
// full {0.0.N.00000000}. prefix, which itself stays.
TEST(UsageValues, SmallKeepsValuesSmall) {
  const std::string hundred(100, 'a');
  const struct {
    Json in, out;
  } cases[] = {
      {3, 3},
      {2.0, 2.0},
      {0.123456, 0.1235},
      {0.00004999, 0.0},           // just below the tie 0.00005
      {0.12345, 0.1235},           // 0.12345 is really 0.123450000000000004...
      {0.00015, 0.0001},           // really 0.000149999...
      {std::nan(""), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
      {true, true},
      {nullptr, nullptr},
      {"312 cd/m2", "(path)"},
      {"C:\\Users\\me", "(path)"},
      {"mic {0.0.1.00000000}.{4d36e968-e325-11ce-bfc1-08002be10318} x", "mic {0.0.1.00000000}.{device} x"},
      // The Linux form: the sound server's device name after the prefix.
      {"out {0.0.0.00000000}.bluez_output.00_1B_66_AA_BB_CC.1 x", "out {0.0.0.00000000}.{device} x"},
      {"{0.0.1.00000000}.alsa_input.usb-Maker_Mic_SN12345-00.mono", "{0.0.1.00000000}.{device}"},
      {"{0.0.0.1} stays", "{0.0.0.1} stays"},
      {"mail anna.m\xc3\xbcller@example.co.uk now", "mail (email) now"},
      {"me@localhost here", "me@localhost here"},
      {hundred, std::string(80, 'a')},
      {Json::array({1, 2, 3}), Json(Json::Object{{"len", 3}})},
      {Json::object(), Json(Json::Object{{"len", 0}})},
  };
  for (const auto& c : cases) EXPECT_EQ(small(c.in), c.out) << dump_json(c.in, compact_style());
}

// Both inputs hold surrogates as three-byte sequences, which are not valid UTF-8. A pair is joined
// into one character, and a lone half is replaced by U+FFFD.
TEST(UsageValues, CleanRepairsSurrogatesAndCutsByCodePoint) {
  // A lone high surrogate kept in its three-byte form between two letters.
  EXPECT_EQ(_clean("a\xed\xa0\x80z"), "a\xef\xbf\xbdz");
  // A high and a low surrogate side by side become U+1F600.
  EXPECT_EQ(_clean("\xed\xa0\xbd\xed\xb8\x80"), "\xf0\x9f\x98\x80");
  // 79 letters and an emoji: the cut keeps the whole character.
  const std::string long_one = std::string(79, 'x') + "\xf0\x9f\x98\x80" + "tail";
  // The limit is 80 code points, not bytes: 79 letters plus the emoji make 80 characters but 83
  // bytes, so a cut at byte 80 would split the emoji.
  EXPECT_EQ(_short(long_one), std::string(79, 'x') + "\xf0\x9f\x98\x80");
  // The path rule is not part of _short; the same text given to small comes back as "(path)".
  EXPECT_EQ(_short("312 cd/m2"), "312 cd/m2");
}

// Unlike in small, a slash alone does not make a title a path, so "AC/DC Back in Black" survives
// while "music/song.flac" does not. A backslash is enough even between spaces.
TEST(UsageValues, TitlesBecomeOneLineOrPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  two\n\twords  ", "two words"},
      {"C:\\Music\\song.mp3", "(path)"},
      {"a \\ b", "(path)"},
      {"https://x.test/a", "(path)"},
      {"~/music/a.mp3", "(path)"},
      {"./a.mp3", "(path)"},
      {"www.example.com", "(path)"},
      {"\xe2\x80\x8b/etc/passwd", "(path)"},  // a zero-width space before the slash
      {"music/song.flac", "(path)"},
      {"a b/c d/song.flac", "(path)"},
      {"AC/DC Back in Black", "AC/DC Back in Black"},
      {"Live / Unplugged", "Live / Unplugged"},
      {"News at 10:30", "News at 10:30"},
      {"song.mp3", "song.mp3"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_title(std::string(c.in)), Json(c.out)) << c.in;
  // A missing title stays distinct from a blank one, which gives an empty string.
  EXPECT_EQ(_title(std::nullopt), Json());
  // Titles are cut at 120 characters, against 80 for other text.
  EXPECT_EQ(_title(std::string(130, 't')), Json(std::string(120, 't')));
}

TEST(UsageValues, SettingValuesOfCurvesAndSources) {
  Json::Array twelve, seventy;
  for (int i = 0; i < 12; ++i) twelve.push_back(Json::array({0, 1.0}));
  // The second value of each point is text here, yet it must come out as a rounded number.
  for (int i = 0; i < 70; ++i) seventy.push_back(Json::array({i / 70.0, "0.123456"}));
  const Json c12 = setting_value("eq", Json(twelve));
  // ASSERT rather than EXPECT, because the next check indexes into the array.
  ASSERT_EQ(c12.size(), 12u);
  EXPECT_EQ(c12.as_array()[0], Json::array({0.0, 1.0}));
  const Json c70 = setting_value("weq", Json(seventy));
  // Curves are capped at 64 points, so the last six of the 70 are dropped.
  ASSERT_EQ(c70.size(), 64u);
  // Point 1 starts as 1 / 70.0 = 0.014285..., which rounds to 0.0143.
  EXPECT_EQ(c70.as_array()[1], Json::array({0.0143, 0.1235}));
  EXPECT_EQ(setting_value("eq", 5), Json(5));
  // The folder, the .exe ending and the trailing number are all dropped.
  EXPECT_EQ(setting_value("source", Json::array({"app", "C:\\Apps\\player.exe", 42})), Json("player"));
  EXPECT_EQ(setting_value("gate", 0.123456), Json(0.1235));
  // A play-through device is named by its kind only.
  for (const auto& [pass, want] : std::vector<std::pair<Json, Json>>{
           {"auto", "auto"},
           {"off", "off"},
           {"{0.0.0.00000000}.bluez_output.00_1B_66_AA_BB_CC.1", "device"},
           {"{0.0.0.00000000}.{4d36e968-e325-11ce-bfc1-08002be10318}", "device"}})
    EXPECT_EQ(setting_value("passthrough", pass), want) << dump_json(pass);

  // Only an app source shows a name of its own, reduced to the last path part. Device and file
  // sources give just their kind, so no id or file path gets through, and an app without a name
  // counts as "other".
  const struct {
    Json src;
    const char* name;
  } sources[] = {
      {Json::array({"app", "spotify", 42}), "spotify"},
      {Json::array({"app", "/usr/bin/vlc"}), "vlc"},
      {Json::array({"app"}), "other"},
      {Json::array({"device", "{0.0.1.00000000}.{abc}"}), "device"},
      {Json::array({"all"}), "all"},
      {Json::array({"file", "/home/me/a.mp3"}), "file"},
      {Json::array({"weird"}), "other"},
      {Json(), ""},
  };
  for (const auto& s : sources) EXPECT_EQ(source_name(s.src), s.name) << dump_json(s.src);
  EXPECT_EQ(source_name(std::optional<audio::Source>(audio::Source::app("/opt/x/player"))), "player");
}

// Fractions are cut, not rounded: 1.9 stays at second 1.
TEST(UsageValues, TimeStampsDropTheFraction) {
  EXPECT_EQ(_iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(_iso(1.9), "1970-01-01T00:00:01Z");
}

TEST(UsageValues, SendingSwitchOfADevelopmentBuild) {
  // The table holds only when COMPILED is false, so the test stops here otherwise.
  ASSERT_FALSE(COMPILED);
  // The variable switches sending off, so unset, blank and "0" leave it on, while even "no" and
  // "false" turn it off. A null value stands for unset.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {" 0 ", true}, {"1", false}, {"no", false}, {"false", false}};
  // The variable changes between rows within one process, so sending_on must read it afresh on
  // each call; a cached first answer would fail at "1".
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("ORVANE_USAGE_OFF", c.value, 1);
    else
      ::unsetenv("ORVANE_USAGE_OFF");
    EXPECT_EQ(sending_on(), c.on) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ORVANE_USAGE_OFF");
}

// Only plain http counts, with the host matched regardless of case. Other 127.x addresses, an
// unclosed bracket and any user part, even an empty one before the @, are refused.
TEST(UsageValues, LocalAddresses) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8080/", true},  {"http://LOCALHOST:1", true},  {"http://[::1]:9000", true},
      {"https://127.0.0.1", false},      {"http://127.0.0.2", false},  {"http://user@localhost", false},
      {"http://@localhost", false},      {"http://[::1", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_local(std::string(c.url)), c.local) << c.url;
  EXPECT_FALSE(_is_local(std::nullopt));
}

}  // namespace
}  // namespace pellium::usage
