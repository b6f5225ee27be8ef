// The tapped sound laid on the video's timeline: lengths, where a sound
// played at a wall time lands, the 16-bit conversion, and RF64.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "pellium/record/tap.h"
#include "pellium/recorder/record.h"
#include "platform/process/child.h"
#include "tests/record/record_fixture.h"
#include "tests/support/manual_clock.h"

namespace pellium::record {
namespace {

using testing::ManualClock;
constexpr int SR = 48000;
constexpr double T0 = 500.0;

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The left channel of a canonical 16-bit stereo WAV.
std::vector<int> left_of(const std::string& path) {
  const std::string b = bytes_of(path);
  std::vector<int> v;
  for (std::size_t i = 44; i + 3 < b.size(); i += 4) {
    std::int16_t s;
    std::memcpy(&s, b.data() + i, 2);
    v.push_back(s);
  }
  return v;
}

std::vector<std::size_t> peaks(const std::vector<int>& v) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] > 20000) at.push_back(i);
  return at;
}

class WavTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock{T0};
  std::unique_ptr<AudioTap> tap = std::make_unique<AudioTap>(dir.file("a.audio-part.raw"), clock.clock());
  std::string wav = dir.file("a.audio-part.wav");

  // Plays `seconds` of 1024-frame blocks from wall time `from` on, each
  // handed over on time; a sound of 0.1 with a 0.9 impulse at each wall
  // time of `impulses` that the stretch plays.
  void play(double from, double seconds, std::vector<double> impulses = {}) {
    const int blocks = static_cast<int>(std::ceil(seconds * SR / 1024));
    for (int i = 0; i < blocks; ++i) {
      const double t = from + i * 1024.0 / SR;
      std::vector<float> b(2048, 0.1f);
      for (double w : impulses) {
        const long long k = std::llround((w - t) * SR);
        if (k >= 0 && k < 1024) b[2 * k] = b[2 * k + 1] = 0.9f;
      }
      clock.set(t);
      tap->write(b, 2, SR);
      // The engine hands blocks over in real time; here the ring is let
      // drain before it could fill.
      if (i % 32 == 31) {
        ASSERT_TRUE(tap->settle());
      }
    }
    ASSERT_TRUE(tap->settle());
    ASSERT_EQ(tap->dropped.load(), 0);
  }
};

TEST_F(WavTest, LengthFollowsTheVideo) {
  play(T0, 0.5);
  struct Case {
    long long frames;
    double fps;
    long long samples;
  };
  for (const Case& c : {Case{90, 30, 144000}, Case{1, 360, 133}, Case{3, 360, 400}}) {
    ASSERT_TRUE(tap->wav_for({{0, T0}}, c.frames, c.fps, wav));
    EXPECT_EQ(bytes_of(wav).size(), 44u + static_cast<std::size_t>(c.samples) * 4) << c.frames << "@" << c.fps;
  }
}

TEST_F(WavTest, NothingToWriteMakesNoFile) {
  EXPECT_FALSE(tap->wav_for({{0, T0}}, 90, 30, wav));
  EXPECT_TRUE(tap->closed.load());
  EXPECT_FALSE(exists(wav));
  play(T0, 0.1);
  EXPECT_FALSE(tap->wav_for({}, 90, 30, wav));
  EXPECT_FALSE(tap->wav_for({{0, T0}}, 0, 30, wav));
  EXPECT_FALSE(exists(wav));
}

TEST_F(WavTest, ImpulseLandsAtTheVideoTimeShowingItsWallTime) {
  struct Case {
    const char* name;
    Segments segments;
    long long frames;
    std::vector<std::pair<double, double>> runs;  // (start, seconds), a break between
    std::vector<double> impulses;
    std::vector<long long> expect;  // WAV samples, one per impulse heard
  };
  const Case cases[] = {
      {"one stretch", {{0, T0}}, 60, {{T0, 2.5}}, {T0 + 0.625}, {30000}},
      {"two runs with a gap", {{0, T0}}, 75, {{T0, 1.0}, {T0 + 1.5, 1.0}}, {T0 + 0.3, T0 + 1.8}, {14400, 86400}},
      // Frames 30 on show the wall time from T0 + 2: the sound of the
      // pause (T0 + 1.5) is cut out with it.
      {"cut-out pause", {{0, T0}, {30, T0 + 2.0}}, 60, {{T0, 3.5}}, {T0 + 1.5, T0 + 2.4}, {67200}},
      // The third stretch begins at frame 20, before the point reached
      // (frame 30): its sound starts there, at the wall time that point has
      // in it (T0 + 3 + 1/3 s); its earlier sound (T0 + 3.1) is not used.
      {"overlapping stretch",
       {{0, T0}, {30, T0 + 1.5}, {20, T0 + 3.0}},
       60,
       {{T0, 4.0}},
       {T0 + 3.1, T0 + 3.5},
       {56000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tap = std::make_unique<AudioTap>(dir.file("a.audio-part.raw"), clock.clock());
    for (std::size_t r = 0; r < c.runs.size(); ++r) {
      if (r) tap->break_run();
      play(c.runs[r].first, c.runs[r].second, c.impulses);
    }
    ASSERT_TRUE(tap->wav_for(c.segments, c.frames, 30, wav));
    const auto left = left_of(wav);
    ASSERT_EQ(left.size(), static_cast<std::size_t>(c.frames * SR / 30));
    const auto at = peaks(left);
    ASSERT_EQ(at.size(), c.expect.size());
    for (std::size_t i = 0; i < at.size(); ++i)
      EXPECT_NEAR(static_cast<double>(at[i]), static_cast<double>(c.expect[i]), 1.0);
    if (c.runs.size() == 2) {
      EXPECT_EQ(left[static_cast<std::size_t>(1.25 * SR)], 0) << "the time between the runs is silent";
      EXPECT_EQ(left[static_cast<std::size_t>(0.5 * SR)], 3276);
    }
  }
}

TEST_F(WavTest, SamplesAreClippedScaledAndCutTowardZero) {
  const std::vector<float> values = {0.5f, -0.5f, 1.0f, 2.0f, -1.0f, -2.0f, 0.00002f};
  const std::vector<int> expect = {16383, -16383, 32767, 32767, -32767, -32767, 0};
  std::vector<float> b;
  for (float v : values) b.insert(b.end(), {v, v});
  tap->write(b, 2, SR);
  ASSERT_TRUE(tap->settle());
  ASSERT_TRUE(tap->wav_for({{0, T0}}, 1, 30, wav));
  const auto left = left_of(wav);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(left[i], expect[i]) << values[i];
}

TEST_F(WavTest, PastTheRiffLimitTheFileIsRf64AndFfmpegReadsItsLength) {
  play(T0, 1.0);
  tap->riff_limit = 1000;
  ASSERT_TRUE(tap->wav_for({{0, T0}}, 30, 30, wav));
  const std::string b = bytes_of(wav);
  ASSERT_GE(b.size(), 80u);
  EXPECT_EQ(b.substr(0, 4), "RF64");
  EXPECT_EQ(b.substr(12, 4), "ds64");
  EXPECT_EQ(b.size(), 80u + 48000u * 4);
  process::Child ff({recorder::ffmpeg_exe(), "-v", "error", "-i", wav, "-f", "s16le", "-"},
                    process::Child::Streams{false, true, true});
  const auto o = ff.exchange({}, std::chrono::seconds(30));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.size(), 48000u * 4);
  EXPECT_EQ(o.out.substr(0, 2), b.substr(80, 2));
}

}  // namespace
}  // namespace pellium::record
