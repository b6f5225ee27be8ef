// The mix of a process capture's monitor streams, with no server: a source
// that falls behind what the mix already sent out (PipeWire sends a paused
// stream nothing, then resumes it where it was) loses only its late frames,
// never the leader's sound, and is heard again from its next block on.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/coreaudio/mix_bus.h"

namespace pellium::coreaudio {
namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::int64_t LAG = RATE / 20;  // a source this far behind the leader is passed over
constexpr std::int64_t BLOCK = 480;      // 10 ms, as the server sends it

// `n` frames whose left sample is first, first + 1, ... and whose right
// sample is its negative: every frame of a source is told apart.
std::vector<float> ramp(std::int64_t first, std::int64_t n) {
  std::vector<float> v;
  for (std::int64_t i = 0; i < n; ++i) {
    v.push_back(float(first + i));
    v.push_back(-float(first + i));
  }
  return v;
}

// `n` frames of a constant that no ramp value reaches in these tests.
std::vector<float> level(float x, std::int64_t n) { return std::vector<float>(std::size_t(n) * 2, x); }

std::vector<float> sum(std::vector<float> a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

std::vector<float> take(MixBus& bus) {
  std::vector<float> out;
  bus.take(out);
  return out;
}

// A leads; the bus sends out A's sound up to `sent` frames past B, which has
// written nothing; then B's one block arrives, starting where B stands (0).
struct Behind {
  const char* what;
  std::int64_t sent;     // how far past B the bus has sent out
  std::int64_t b_kept;   // frames of B's block that are new
};

void PrintTo(const Behind& b, std::ostream* os) { *os << b.what; }

class MixBusBehind : public ::testing::TestWithParam<Behind> {};

TEST_P(MixBusBehind, KeepsTheLeaderSampleForSampleAndOnlyTheNewPartOfTheLateBlock) {
  const Behind c = GetParam();
  MixBus bus(RATE);
  bus.add(1);
  bus.add(2);
  const std::int64_t a_len = LAG + c.sent;
  bus.write(1, ramp(1, a_len).data(), std::size_t(a_len));
  EXPECT_EQ(take(bus), ramp(1, c.sent)) << "what goes out first is A alone";

  bus.write(2, level(0.25f, BLOCK).data(), std::size_t(BLOCK));
  // B's block ends at BLOCK; what of it lies past `sent` is mixed in there.
  // B then stands at the end of its block, or, when none of it was new,
  // where A stands: its next block goes in there.
  const std::int64_t b_at = c.sent >= BLOCK ? a_len : BLOCK;
  bus.write(2, level(0.5f, BLOCK).data(), std::size_t(BLOCK));
  bus.write(1, ramp(1 + a_len, b_at + BLOCK - a_len + LAG).data(), std::size_t(b_at + BLOCK - a_len + LAG));
  const std::vector<float> rest = take(bus);

  // From `sent` on: A, plus the new part of B's first block, plus B's second block.
  const std::int64_t end = b_at + BLOCK;
  ASSERT_EQ(std::int64_t(rest.size()), 2 * (end - c.sent)) << "frames sent out after B's blocks";
  std::vector<float> want = ramp(1 + c.sent, end - c.sent);
  std::vector<float> b(want.size(), 0.0f);
  for (std::int64_t f = c.sent; f < end; ++f) {
    float v = 0.0f;
    if (f < BLOCK && f >= BLOCK - c.b_kept) v += 0.25f;
    if (f >= b_at) v += 0.5f;
    b[std::size_t(f - c.sent) * 2] = b[std::size_t(f - c.sent) * 2 + 1] = v;
  }
  EXPECT_EQ(rest, sum(want, b));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MixBusBehind,
    ::testing::Values(Behind{"ahead of what went out", 0, BLOCK},
                      Behind{"behind by less than a block", BLOCK / 2, BLOCK / 2},
                      Behind{"behind by exactly a block", BLOCK, 0},
                      Behind{"behind by more than a block", 3 * BLOCK + 17, 0},
                      Behind{"behind by a second", RATE, 0}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// Two sources take turns at leading, each pausing while the other plays on:
// every frame goes out once, in order, and the sound of whichever leads is
// never lost.
TEST(MixBus, TwoSourcesTradingTheLeadLoseOnlyTheLateFrames) {
  MixBus bus(RATE);
  bus.add(1);
  bus.add(2);
  struct Step {
    std::uint32_t key;
    std::int64_t frames;   // written at the source's cursor
    float value;           // B writes a constant, A a ramp
    std::int64_t out;      // frames that go out after this write
  };
  std::int64_t a_next = 1, sent = 0;
  std::vector<float> a_sound(2 * 20000, 0.0f), b_sound(2 * 20000, 0.0f);  // what each put where
  std::int64_t a_at = 0, b_at = 0;
  const Step steps[] = {
      {1, 3000, 0, 600},    // A leads by 3000: all but the last LAG frames go out
      {2, 4000, 0.5f, 2400},  // B's first 600 are late; B now leads, A is complete to 3000
      {2, 3000, 0.25f, 1600},  // A pauses: B's sound goes out up to LAG behind it
      {1, BLOCK, 0, 2400},  // A's block lies wholly in what went out: dropped; A stands where B
                            // does, and B's sound goes out up to there
      {1, BLOCK, 0, 0},     // A's next block waits for B's
      {2, BLOCK, 0.75f, BLOCK},  // B's next block is mixed with A's, sample for sample
  };
  for (const Step& s : steps) {
    std::vector<float> data;
    if (s.key == 1) {
      data = ramp(a_next, s.frames);
      a_next += s.frames;
    } else {
      data = level(s.value, s.frames);
    }
    // Where the frames land: from the source's cursor; when they all came
    // too late, nowhere, and the source then stands where the other does.
    std::int64_t& at = s.key == 1 ? a_at : b_at;
    std::vector<float>& sound = s.key == 1 ? a_sound : b_sound;
    if (at + s.frames <= sent) {
      at = std::max(a_at, b_at);
    } else {
      for (std::int64_t f = std::max(at, sent); f < at + s.frames; ++f)
        for (int ch = 0; ch < 2; ++ch) sound[std::size_t(f) * 2 + ch] = data[std::size_t(f - at) * 2 + ch];
      at += s.frames;
    }
    bus.write(s.key, data.data(), std::size_t(s.frames));
    const std::vector<float> out = take(bus);
    ASSERT_EQ(std::int64_t(out.size()), 2 * s.out) << "after writing " << s.frames << " frames of " << s.key;
    for (std::int64_t f = 0; f < s.out; ++f)
      for (int ch = 0; ch < 2; ++ch) {
        const std::size_t i = std::size_t(sent + f) * 2 + ch;
        ASSERT_EQ(out[std::size_t(f) * 2 + ch], a_sound[i] + b_sound[i]) << "frame " << sent + f;
      }
    sent += s.out;
  }
}

}  // namespace
}  // namespace pellium::coreaudio
