// The mix of a process capture's monitor streams, with no server and a
// clock the test drives: whatever the schedule the server delivers the
// streams' blocks on (in step, in lumps, with jitter, with a source that
// pauses or stops, hold-ups of the thread feeding the bus, sound cards
// that drift apart), the mix runs at real time, never sends out more than
// was played, and every source that plays steadily is heard whole and in
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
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
  std::vector<Schedule> sources;
  bool last_first = false;  // blocks that arrive at once are read from the last source's on
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

struct Arrival {
  double at;
  std::uint32_t key;
  std::int64_t first;  // the block's first frame, counted in what the source played
  std::int64_t frames;
};

std::vector<Arrival> arrivals(const Case& c) {
  const std::vector<Schedule>& sources = c.sources;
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
  std::stable_sort(all.begin(), all.end(), [&](const Arrival& a, const Arrival& b) {
    if (a.at != b.at) return a.at < b.at;
    return c.last_first && a.key > b.key;
  });
  return all;
}

// A source plays steadily when it neither pauses nor hands on a backlog
// (it may start late, stop early, come in lumps or with jitter).
bool steady(const Schedule& s) { return s.pause_at < 0 && s.backlog == 0.0; }

// The watched source's frames are 1, 2, 3, ... on the left channel, nothing
// on the right; every other source's are on the right: the left channel of
// what goes out tells which of the watched source's frames are there, and
// where. (What the bus does never depends on the sound's values.) A float
// holds whole numbers exactly up to 2^24: they count on from 1 after WRAP.
constexpr std::int64_t WRAP = std::int64_t(1) << 22;

std::vector<float> block_of(bool watched, std::int64_t first, std::int64_t n) {
  std::vector<float> v(std::size_t(n) * 2, 0.0f);
  for (std::int64_t f = 0; f < n; ++f) v[std::size_t(f) * 2 + (watched ? 0 : 1)] = float((first + f) % WRAP + 1);
  return v;
}

// Follows one source's numbered frames through what goes out: how far on
// each frame is from the one before (1 when it follows at once), and which
// frame it is, counted from the first.
struct Numbers {
  float last = 0.0f;
  std::int64_t count = 0;  // the last frame's number, unwrapped
  std::int64_t step(float v) {
    const auto d = ((std::int64_t(v) - std::int64_t(last)) % WRAP + WRAP) % WRAP;
    last = v;
    // Backwards (or the same frame again) shows as a step of 0 or of
    // nearly WRAP: both are out of order.
    const std::int64_t step = d == 0 || d > WRAP / 2 ? -1 : d;
    if (step > 0) count += step;
    return step;
  }
};

class MixBusSchedules : public ::testing::TestWithParam<Case> {};

// Runs the case with source `watched` (0-based) on the left channel and
// checks, as the sound goes out, what must hold for that source and for the
// pace of the whole.
void run_watching(const Case& c, std::size_t watched) {
  SCOPED_TRACE("watching source " + std::to_string(watched + 1));
  double now = 0.0;
  MixBus bus(RATE, [&] { return now; });
  for (std::size_t i = 0; i < c.sources.size(); ++i) bus.add(std::uint32_t(i + 1));
  double lump = 0.0, pace = 1e9;
  for (const Schedule& s : c.sources) {
    lump = std::max(lump, s.lump);
    pace = std::min(pace, s.speed);  // the mix follows the slowest sound card
  }
  const Schedule& w = c.sources[watched];
  const bool check_whole = steady(w);
  // The watched source's frames it may lose, single and spread out, to
  // follow a slower card: its drift, and the bus's allowance for it.
  const double drift = 1.0 - pace / w.speed;
  // What went out lags what was played by 200 ms at most, lumps of up to
  // 100 ms and the mix's wait for a late source included.
  const std::int64_t lag_allowed = 200 * MS;
  std::vector<float> out;
  std::int64_t total = 0, most_written = 0;
  std::vector<std::int64_t> written(c.sources.size() + 1, 0);
  // What went out of the watched source: the last frame, where it was, the
  // longest hole after its first second, and the single frames left out.
  Numbers mine, other;
  std::int64_t last_at = -1, hole = 0, skipped = 0, last_skip = -1, closest_skips = INT64_MAX;
  // How far the sound gone out lags what has been played, at each arrival.
  std::vector<std::pair<double, std::int64_t>> sent;  // (time, frames out by then)
  for (const Arrival& a : arrivals(c)) {
    now = a.at;
    const std::vector<float> data = block_of(a.key == watched + 1, a.first, a.frames);
    bus.write(a.key, data.data(), std::size_t(a.frames));
    written[a.key] += a.frames;
    most_written = std::max(most_written, written[a.key]);
    out.clear();
    bus.take(out);
    for (std::size_t f = 0; f < out.size() / 2; ++f, ++total) {
      const float v = out[f * 2], o = out[f * 2 + 1];
      if (c.sources.size() == 2 && o != 0.0f) {
        ASSERT_GT(other.step(o), 0) << "the other source's frame " << o << " out of order or twice, at " << total;
      }
      if (v == 0.0f) continue;
      const std::int64_t step = mine.step(v);
      ASSERT_GT(step, 0) << "a frame out of order or twice, at " << total;
      if (check_whole && mine.count > RATE) {
        if (step == 2 && drift > 0.0) {
          ++skipped;
          if (last_skip >= 0) closest_skips = std::min(closest_skips, total - last_skip);
          last_skip = total;
        } else {
          ASSERT_EQ(step, 1) << "frames of the steady source are missing at " << total << " (its frame "
                             << mine.count << ")";
        }
        hole = std::max(hole, total - last_at - 1);
      }
      last_at = total;
    }
    // (A source whose sound waited, for a late one or for its first lump,
    // is placed up to that much later than it played: up to 100 ms of it may
    // lead.)
    ASSERT_LE(total, most_written + 100 * MS)
        << "more went out than any source played, at " << now << " s";
    if (!sent.empty() && sent.back().first == now) sent.pop_back();  // counted once all of a lump is in
    sent.emplace_back(now, total);
  }
  // Over any 8 s the bus sends out real time within 1 %, give or take the
  // longest lump (a lump's sound can go out only once it came), and it
  // lags what was played by at most what it adds.
  const double end = sent.back().first;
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
  if (!check_whole) return;
  // A steady source: after its first second every frame it played is there,
  // in order, with no hole between (the last ones may still wait in the
  // bus), but for single frames left out to follow a slower card: no more
  // than its drift and the bus's allowance, never two in 100 frames.
  EXPECT_EQ(hole, 0) << "frames of silence inside the steady source's sound";
  EXPECT_GE(mine.count, written[watched + 1] - lag_allowed) << "the steady source's frames that went out";
  const auto drift_allowed = std::int64_t(drift * double(written[watched + 1])) + (drift > 0.0 ? lag_allowed : 0);
  EXPECT_LE(skipped, drift_allowed) << "single frames left out";
  if (skipped > 1) {
    EXPECT_GE(closest_skips, 100) << "frames left out close together";
  }
}

TEST_P(MixBusSchedules, RunsAtRealTimeAndKeepsEverySteadySourceWholeAndInOrder) {
  const Case c = GetParam();
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    // The pace does not depend on which source is watched: checked once
    // with a source that is not steady, on every steady one.
    if (!steady(c.sources[i]) && i != 0) continue;
    run_watching(c, i);
    if (HasFatalFailure()) return;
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
        Case{"one steady, one resuming during a hold-up of 0.3 s",
             {Schedule{.stall_at = 3.0, .stall_for = 0.3},
              Schedule{.lump = 0.04, .pause_at = 2.0, .pause_for = 1.1, .stall_at = 3.0, .stall_for = 0.3}}},
        Case{"one steady, one resuming during a hold-up of 0.3 s, the resuming one read first",
             {Schedule{.stall_at = 3.0, .stall_for = 0.3},
              Schedule{.lump = 0.04, .pause_at = 2.0, .pause_for = 1.1, .stall_at = 3.0, .stall_for = 0.3}},
             true},
        Case{"two in step, their thread stalled for 150 ms, the second read first",
             {Schedule{.stall_at = 3.0, .stall_for = 0.15}, Schedule{.stall_at = 3.0, .stall_for = 0.15}},
             true},
        Case{"three in lumps, their thread stalled for 150 ms, read from the last",
             {Schedule{.lump = 0.02, .stall_at = 3.0, .stall_for = 0.15},
              Schedule{.block = 1024, .stall_at = 3.0, .stall_for = 0.15},
              Schedule{.lump = 0.1, .offset = 0.03, .stall_at = 3.0, .stall_for = 0.15}},
             true},
        Case{"one steady, one pausing for 30 s", {Schedule{.stop = 40.0},
                                                 Schedule{.stop = 40.0, .lump = 0.04, .pause_at = 3.0, .pause_for = 30.0}}},
        Case{"one on a card 0.03 % slow, for 10 minutes",
             {Schedule{.stop = 600.0}, Schedule{.stop = 600.0, .lump = 0.04, .speed = 0.9997}}},
        Case{"one on a card 0.1 % slow, for 10 minutes",
             {Schedule{.stop = 600.0, .lump = 0.02}, Schedule{.stop = 600.0, .speed = 0.999}}},
        Case{"one on a card 0.1 % fast, for 10 minutes",
             {Schedule{.stop = 600.0}, Schedule{.stop = 600.0, .lump = 0.04, .speed = 1.001}}},
        Case{"one on a card 0.01 % slow beside lumps of 100 ms, for 10 minutes",
             {Schedule{.stop = 600.0, .lump = 0.1}, Schedule{.stop = 600.0, .speed = 0.9999}}},
        Case{"one on a card 0.01 % slow in lumps of 20 ms, for an hour",
             {Schedule{.stop = 3600.0, .block = 20 * MS},
              Schedule{.stop = 3600.0, .block = 20 * MS, .lump = 0.02, .speed = 0.9999}}},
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

// A stream in lumps of 100 ms beside a steady one, at start phases of
// either and in blocks of 256 or 1024 frames (no drift, no hold-up).
std::vector<Case> lump_phases() {
  std::vector<Case> all;
  const double steady_starts[] = {0.0, 0.0026, 0.0071};
  const double lumpy_starts[] = {0.0, 0.0188, 0.055};
  const double offsets[] = {0.0, 0.028, 0.077};
  for (double a : steady_starts)
    for (double b : lumpy_starts)
      for (double off : offsets)
        for (bool coarse : {true, false})
          all.push_back(Case{"phase",
                             {Schedule{.start = a, .block = coarse ? 1024 : 256},
                              Schedule{.start = b, .block = coarse ? 256 : 1024, .lump = 0.1, .offset = off}}});
  return all;
}

INSTANTIATE_TEST_SUITE_P(LumpPhases, MixBusSchedules, ::testing::ValuesIn(lump_phases()),
                         [](const auto& info) { return "phase_" + std::to_string(info.index); });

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
      const std::vector<float> a = block_of(true, (i - 1) * 10 * MS, 10 * MS);
      if (with_noise) {
        bus.write(2, a.data(), 0);
        bus.write(9, a.data(), std::size_t(10 * MS));
        bus.take(out);
      }
      bus.write(1, a.data(), std::size_t(10 * MS));
      if (i % 3 == 0) bus.write(2, block_of(false, (i - 3) * 10 * MS, 30 * MS).data(), std::size_t(30 * MS));
      bus.take(out);
    }
    return out;
  };
  EXPECT_EQ(run(true), run(false));
}

}  // namespace
}  // namespace pellium::coreaudio
