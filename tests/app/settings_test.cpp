/*
 * Checks Settings as an insertion-ordered map from string keys to Json values: overwriting, the
 * ways of reading a key that is there or missing, and copying. Each test builds its own record, so
 * none depends on another.
 */
#include "pellium/settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellium {
namespace {

TEST(Settings, KeysKeepTheOrderTheyWereFirstWritten) {
  Settings s;
  EXPECT_TRUE(s.empty());
  s.set("rings", 0.29);
  s.set("decay", 0.5);
  s.set("source", Json::array({"app", "Spotify.exe"}));
  s.set("decay", 0.75);  // replaced in place
  s.set("eq_geom", Json());
  // "decay" was written twice yet counts once and stays second, so five writes give four keys.
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"rings", "decay", "source", "eq_geom"}));
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.at("decay"), Json(0.75));
  EXPECT_TRUE(s.contains("eq_geom")) << "a null value is a value";
  EXPECT_TRUE(s.find("eq_geom")->is_null());
  std::vector<std::string> walked;
  for (const auto& [k, v] : s) walked.push_back(k);
  EXPECT_EQ(walked, s.keys());
}

TEST(Settings, ReadingByKeyOrWithADefault) {
  Settings s;
  s.set("rec_fps", 60);
  s.set("bpm", 120.0);
  EXPECT_EQ(s["rec_fps"], Json(60)) << "whole numbers stay whole";
  EXPECT_EQ(s.get("bpm", 90.0), Json(120.0));
  EXPECT_EQ(s.get("tempo_auto", true), Json(true));
  EXPECT_TRUE(s.get("weq").is_null());
  EXPECT_EQ(s.find("weq"), nullptr);
  // Caught by hand because the exception's key and message are checked too, not just its type.
  try {
    s.at("gate");
    ADD_FAILURE() << "a missing key was read";
  } catch (const MissingSetting& e) {
    EXPECT_EQ(e.key(), "gate");
    EXPECT_NE(std::string(e.what()).find("\"gate\""), std::string::npos);
  }
  // Unlike std::map, operator[] throws on a missing key instead of inserting it.
  EXPECT_THROW(s["posx"], std::out_of_range);
  // A value reached by key can be changed where it stands.
  s.at("rec_fps") = Json(30);
  EXPECT_EQ(s["rec_fps"], Json(30));
}

TEST(Settings, ACopyIsIndependent) {
  Settings s;
  s.set("eq", Json::array({Json::array({0.05, 1.0}), Json::array({0.15, 1.0})}));
  s.set("sphere_yaw", 0.0);
  Settings copy = s;  // as an export takes it
  EXPECT_EQ(copy, s);
  // Changes a number two arrays deep: a copy that shared its nested arrays would show 2.0 in s.
  copy.at("eq").as_array()[0].as_array()[1] = Json(2.0);
  copy.set("sphere_yaw", 42.0);
  copy.set("new", true);
  EXPECT_EQ(s["eq"].as_array()[0].as_array()[1], Json(1.0));
  EXPECT_EQ(s["sphere_yaw"], Json(0.0));
  EXPECT_FALSE(s.contains("new"));
  EXPECT_NE(copy, s);
}

}  // namespace
}  // namespace pellium
