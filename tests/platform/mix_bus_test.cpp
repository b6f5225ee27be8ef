// The mix of a process capture's monitor streams, with no server and a
// clock the test drives: whatever the schedule the server delivers the
// streams' blocks on (in step, in lumps, with jitter, with a source that
// pauses or stops), the mix runs at real time, never sends out more than
// was played, and a source that plays steadily is heard whole and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/coreaudio/mix_bus.h"

namespace pellium::coreaudio {
namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::int64_t MS = RATE / 1000;  // frames in a millisecond

// How one source's sound reaches the bus. The source plays from `start` to
// `stop` (seconds on the test's clock), less a pause; the server hands its
// sound on in blocks of `block` frames, each once it has been played, but
// held back to the next lump boundary (every `lump` seconds, the first at
// `offset`) and late by up to `jitter` seconds at random. Blocks arrive in
// the order they were played.
struct Schedule {
  double start = 0.0;
  double stop = 10.0;
  std::int64_t block = 10 * MS;
  double lump = 0.0;
  double offset = 0.0;
  double jitter = 0.0;
  double pause_at = -1.0;  // the player pauses here for `pause_for` s (PipeWire sends it nothing then)
  double pause_for = 0.0;
  double speed = 1.0;  // the pace of its sound card against the clock
  double backlog = 0.0;  // what it played in its first `backlog` s comes at once, at their end
  double stall_at = -1.0;  // what comes in the `stall_for` s from here comes at their end (the
  double stall_for = 0.0;  // capture's thread did not run: a busy machine)
};

struct Case {
  const char* what;
  std::vector<Schedule> sources;  // the first plays steadily, from 0 to the end
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

struct Arrival {
  double at;
  std::uint32_t key;
  std::int64_t first;  // the block's first frame, counted in what the source played
  std::int64_t frames;
};

std::vector<Arrival> arrivals(const std::vector<Schedule>& sources) {
  std::vector<Arrival> all;
  std::mt19937 random(37);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Schedule& s = sources[i];
    std::uniform_real_distribution<double> jitter(0.0, s.jitter);
    double last = 0.0;
    for (std::int64_t first = 0;; first += s.block) {
      // When the block's last frame was played, the pause left out.
      double played = s.start + double(first + s.block) / (RATE * s.speed);
      if (s.pause_at >= 0 && played > s.pause_at) played += s.pause_for;
      if (played > s.stop) break;
      double at = played;
      if (s.lump > 0) at = s.offset + std::ceil((played - s.offset) / s.lump - 1e-9) * s.lump;
      at = std::max({last, at + jitter(random), s.start + s.backlog});
      if (s.stall_at >= 0 && at >= s.stall_at && at < s.stall_at + s.stall_for) at = s.stall_at + s.stall_for;
      last = at;
      all.push_back({at, std::uint32_t(i + 1), first, s.block});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  return all;
}

// The first source's frames are 1, 2, 3, ... on the left channel, nothing
// on the right; every other source's are on the right: each channel of what
// goes out tells which of the first source's frames are there, and where.
std::vector<float> block_of(std::uint32_t key, std::int64_t first, std::int64_t n) {
  std::vector<float> v(std::size_t(n) * 2, 0.0f);
  for (std::int64_t f = 0; f < n; ++f) v[std::size_t(f) * 2 + (key == 1 ? 0 : 1)] = float(first + f + 1);
  return v;
}

class MixBusSchedules : public ::testing::TestWithParam<Case> {};

TEST_P(MixBusSchedules, RunsAtRealTimeAndKeepsASteadySourceWholeAndInOrder) {
  const Case c = GetParam();
  double now = 0.0;
  MixBus bus(RATE, [&] { return now; });
  for (std::size_t i = 0; i < c.sources.size(); ++i) bus.add(std::uint32_t(i + 1));
  std::vector<float> out;
  std::int64_t most_written = 0;
  std::vector<std::int64_t> written(c.sources.size() + 1, 0);
  // How far the sound gone out lags what has been played, at each arrival.
  std::vector<std::pair<double, std::int64_t>> sent;  // (time, frames out by then)
  for (const Arrival& a : arrivals(c.sources)) {
    now = a.at;
    const std::vector<float> data = block_of(a.key, a.first, a.frames);
    bus.write(a.key, data.data(), std::size_t(a.frames));
    written[a.key] += a.frames;
    most_written = std::max(most_written, written[a.key]);
    bus.take(out);
    const auto frames = std::int64_t(out.size() / 2);
    // (A source whose first block came at the start of a lump is placed up
    // to the lump later than it played: that much may lead the others.)
    ASSERT_LE(frames, most_written + MixBus::AHEAD_MS * MS)
        << "more went out than any source played, at " << now << " s";
    if (!sent.empty() && sent.back().first == now) sent.pop_back();  // counted once all of a lump is in
    sent.emplace_back(now, frames);
  }
  // The bus delays the sound by at most the lump it waits for and its wait
  // for a late source: over any 8 s it sends out real time within 1 %, give
  // or take the longest lump (a lump's sound can go out only once it came).
  const double end = sent.back().first;
  double lump = 0.0;
  for (const Schedule& s : c.sources) lump = std::max(lump, s.lump);
  const std::int64_t lag_allowed = (MixBus::AHEAD_MS + MixBus::WAIT_MS) * MS;
  const double pace = c.sources[0].speed;  // the steady source's sound card's
  for (const auto& [t, frames] : sent) {
    if (t < 1.0) continue;
    ASSERT_GE(frames, std::int64_t(t * RATE * pace) - lag_allowed) << "frames out by " << t << " s";
  }
  EXPECT_GE(sent.back().second, std::int64_t(end * RATE * pace) - lag_allowed) << "frames out by the end";
  for (std::size_t i = 0, j = 0; i < sent.size(); ++i) {
    if (sent[i].first < 1.0) continue;
    while (j < sent.size() && sent[j].first < sent[i].first + 8.0) ++j;
    if (j == sent.size()) break;
    const double ratio = double(sent[j].second - sent[i].second) / ((sent[j].first - sent[i].first) * RATE);
    ASSERT_NEAR(ratio, pace, 0.01 + lump / 8.0) << "from " << sent[i].first << " s to " << sent[j].first << " s";
  }

  // The steady source: after the first second, every frame it played is
  // there, in order, with no hole between (the last ones may still wait in
  // the bus); the other sources' frames are never out of order nor twice.
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch == 0 ? "the steady source" : "the other sources");
    float last = 0.0f;
    std::int64_t last_at = -1, hole = 0;
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
      const float v = out[f * 2 + std::size_t(ch)];
      if (v == 0.0f) continue;
      if (c.sources.size() == 2 || ch == 0) {
        ASSERT_GT(v, last) << "frame " << f;
        if (ch == 0 && v > float(RATE)) {
          ASSERT_EQ(v, last + 1.0f) << "a frame of the steady source is missing at " << f;
          hole = std::max(hole, std::int64_t(f) - last_at - 1);
        }
      }
      last = v;
      last_at = std::int64_t(f);
    }
    if (ch == 0) {
      EXPECT_EQ(hole, 0) << "frames of silence inside the steady source's sound";
      EXPECT_GE(std::int64_t(last), written[1] - lag_allowed) << "the steady source's frames that went out";
    }
  }
}

// Every source in 10 ms blocks unless said otherwise.
INSTANTIATE_TEST_SUITE_P(
    Table, MixBusSchedules,
    ::testing::Values(
        Case{"one source", {Schedule{}}},
        Case{"two in step", {Schedule{}, Schedule{}}},
        Case{"two in lumps of 100 ms, 50 ms apart",
             {Schedule{.block = 100 * MS, .lump = 0.1}, Schedule{.block = 100 * MS, .lump = 0.1, .offset = 0.05}}},
        Case{"two in lumps of 100 ms of 10 ms blocks, 50 ms apart",
             {Schedule{.lump = 0.1}, Schedule{.lump = 0.1, .offset = 0.05}}},
        Case{"lumps of 100 ms beside lumps of 70 ms", {Schedule{.lump = 0.1}, Schedule{.lump = 0.07, .offset = 0.02}}},
        Case{"lumps of 43 ms beside lumps of 100 ms", {Schedule{.lump = 0.043}, Schedule{.lump = 0.1}}},
        Case{"two in 20 ms blocks late by up to 30 ms",
             {Schedule{.block = 20 * MS, .jitter = 0.03}, Schedule{.block = 20 * MS, .jitter = 0.03}}},
        Case{"one steady, one pausing for a second",
             {Schedule{}, Schedule{.lump = 0.04, .offset = 0.013, .pause_at = 3.0, .pause_for = 1.0}}},
        Case{"one steady, one stopping",
             {Schedule{.lump = 0.04}, Schedule{.stop = 4.0, .lump = 0.04, .offset = 0.02}}},
        Case{"two on a sound card 0.2 % fast, for 100 s",
             {Schedule{.stop = 100.0, .speed = 1.002}, Schedule{.stop = 100.0, .lump = 0.04, .speed = 1.002}}},
        Case{"two on a sound card 0.2 % slow, for 100 s",
             {Schedule{.stop = 100.0, .speed = 0.998}, Schedule{.stop = 100.0, .lump = 0.04, .speed = 0.998}}},
        Case{"one steady, one starting late with a backlog of 2 s",
             {Schedule{.lump = 0.02}, Schedule{.start = 2.0, .lump = 0.04, .backlog = 2.0}}},
        Case{"two in step, their thread stalled for 150 ms",
             {Schedule{.stall_at = 3.0, .stall_for = 0.15}, Schedule{.stall_at = 3.0, .stall_for = 0.15}}},
        Case{"two in lumps, their thread stalled for 150 ms",
             {Schedule{.lump = 0.04, .stall_at = 3.0, .stall_for = 0.15},
              Schedule{.lump = 0.04, .offset = 0.02, .stall_at = 3.0, .stall_for = 0.15}}},
        Case{"one steady, one starting late", {Schedule{.lump = 0.04}, Schedule{.start = 2.5, .jitter = 0.02}}},
        Case{"five in lumps and jitter",
             {Schedule{.lump = 0.1, .offset = 0.03},
              Schedule{.lump = 0.1, .offset = 0.08},
              Schedule{.block = 20 * MS, .jitter = 0.03},
              Schedule{.lump = 0.043, .offset = 0.01, .pause_at = 2.0, .pause_for = 1.5},
              Schedule{.stop = 5.0, .lump = 0.02}}},
        Case{"eight in lumps of 20 to 100 ms",
             {Schedule{.lump = 0.05}, Schedule{.lump = 0.1, .offset = 0.007}, Schedule{.lump = 0.02, .offset = 0.014},
              Schedule{.lump = 0.07, .offset = 0.021}, Schedule{.lump = 0.043, .offset = 0.028, .jitter = 0.01},
              Schedule{.lump = 0.05, .offset = 0.035}, Schedule{.lump = 0.09, .offset = 0.042},
              Schedule{.lump = 0.03, .offset = 0.049}}}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A block of no frames, or from a source the bus does not know, changes
// nothing: the mix goes on exactly as without it.
TEST(MixBus, AnEmptyBlockOrAnUnknownSourceChangesNothing) {
  double now = 0.0;
  auto run = [&](bool with_noise) {
    now = 0.0;
    MixBus bus(RATE, [&] { return now; });
    bus.add(1);
    bus.add(2);
    std::vector<float> out;
    for (int i = 1; i <= 100; ++i) {
      now = i * 0.01;
      const std::vector<float> a = block_of(1, (i - 1) * 10 * MS, 10 * MS);
      if (with_noise) {
        bus.write(2, a.data(), 0);
        bus.write(9, a.data(), std::size_t(10 * MS));
        bus.take(out);
      }
      bus.write(1, a.data(), std::size_t(10 * MS));
      if (i % 3 == 0) bus.write(2, block_of(2, (i - 3) * 10 * MS, 30 * MS).data(), std::size_t(30 * MS));
      bus.take(out);
    }
    return out;
  };
  EXPECT_EQ(run(true), run(false));
}

}  // namespace
}  // namespace pellium::coreaudio
