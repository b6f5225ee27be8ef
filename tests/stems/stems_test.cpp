// The stem module's names, its mix and its router in a build without a
// separator.
#include "pellium/stems/stems.h"

#include <gtest/gtest.h>

#include "pellium/settings/settings.h"

namespace pellium::stems {
namespace {

TEST(StemMix, SumsThePickedColumns) {
  // Each frame holds its vocal sample, then its inst sample, so picking both turns the first frame
  // into 0.25 + 0.5 = 0.75. A pick without a column, such as drums, adds nothing.
  const std::vector<float> block = {0.25f, 0.5f, -1.0f, 2.0f, 0.0f, -0.125f};  // three frames
  struct Case {
    Picks picks;
    std::vector<float> out;
  } cases[] = {
      {{"vocal", "inst"}, {0.75f, 1.0f, -0.125f}},
      {{"inst"}, {0.5f, 2.0f, -0.125f}},
      {{"vocal"}, {0.25f, -1.0f, 0.0f}},
      {{}, {0.0f, 0.0f, 0.0f}},
      {{"drums", "bass"}, {0.0f, 0.0f, 0.0f}},
      {{"vocal", "drums"}, {0.25f, -1.0f, 0.0f}},
  };
  // Exact comparison works because every sample and sum is a binary fraction that float holds
  // without rounding.
  for (const auto& c : cases) EXPECT_EQ(mix(block, c.picks), c.out);
  EXPECT_TRUE(mix({}, {"vocal"}).empty());
  // Three samples cannot fill two-column frames, so the block is refused rather than cut short.
  EXPECT_THROW(mix(std::vector<float>{1.0f, 2.0f, 3.0f}, {"vocal"}), std::invalid_argument);
}

TEST(StemNames, OnlyOffExists) {
  EXPECT_EQ(OFF, "off");
  EXPECT_EQ(label("vocal"), "Vocal");
  EXPECT_EQ(label("inst"), "Instrumental");
  EXPECT_EQ(label("off"), "Off");
  EXPECT_EQ(METHODS.size(), 1u);
  EXPECT_EQ(available("off"), "");
  // A non-empty answer marks a method that cannot be used; off answers with an empty string.
  EXPECT_NE(available("demucs"), "");
  EXPECT_FALSE(needs_stems(Settings{}));
  EXPECT_EQ(best(), "off");
  EXPECT_EQ(make("off", 48000), nullptr);
  EXPECT_FALSE(at_model_rate("off"));
  EXPECT_THROW(split_stems({}, 2, 48000, "x"), std::runtime_error);
  EXPECT_THROW(split_song({}, 2, 48000, "x", {"vocal"}), std::runtime_error);
}

TEST(StemRouter, OpensAtTheStreamRateAndNeverSplits) {
  Router r;
  EXPECT_EQ(r.open(44100.0), 44100);
  EXPECT_EQ(r.rate.load(), 44100);
  // A fractional rate is cut to a whole number, not rounded up to 48001.
  EXPECT_EQ(r.open(48000.9), 48000);
  EXPECT_FALSE(r.split(std::vector<float>{0.5f, 0.5f}));
  // Unsplit frames come out as the mean of their two samples, (0.5 + 0.25) / 2 = 0.375, where mix
  // would sum columns.
  EXPECT_EQ(r.feed(std::vector<float>{1.0f, 0.0f, 0.5f, 0.25f}), (std::vector<float>{0.5f, 0.375f}));
  EXPECT_EQ(r.split_(), nullptr);
  EXPECT_EQ(r.dropped.load(), 0);
}

}  // namespace
}  // namespace pellium::stems
