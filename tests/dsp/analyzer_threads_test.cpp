// The ring analyser's two sides at once: the drawing side never waits for
// the analysis, a stream reset waits for the block in progress, and feeding,
// frames, ring counts and stream resets on three threads stay consistent
// (this test is also run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "pellium/dsp/analyzer.h"
#include "tests/support/manual_clock.h"

namespace pellium {
namespace {

using namespace std::chrono_literals;

// Holds the analyser's design lock on a thread of its own, as feed does for
// the length of a block, until released.
class HeldDesignLock {
 public:
  explicit HeldDesignLock(RingAnalyzer& an) {
    thread_ = std::thread([this, &an] {
      std::lock_guard<std::mutex> held(an._dlock);
      taken_.set_value();
      release_.get_future().wait();
    });
    taken_.get_future().wait();
  }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~HeldDesignLock() { release(); }

 private:
  std::promise<void> taken_, release_;
  bool released_ = false;
  std::thread thread_;
};

TEST(RingAnalyzerThreads, FrameNeverWaitsForTheAnalysis) {
  testing::ManualClock clock;
  RingAnalyzer an(clock.clock());
  an.reset_stream(48000.0);
  an.set_rings(64);  // waiting, and no sound for long: the frame would apply it
  {
    HeldDesignLock busy(an);
    auto f = std::async(std::launch::async, [&] { return an.frame(0.01, 0.5, 0.5, 120.0, false); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the frame waited for the design lock";
    EXPECT_EQ(f.get().nb, 10) << "the count waits for the lock to be free";
    EXPECT_EQ(an.nb.load(), 10);
    busy.release();
  }
  EXPECT_EQ(an.frame(0.01, 0.5, 0.5, 120.0, false).nb, 64);
}

TEST(RingAnalyzerThreads, StreamResetWaitsForTheBlockInProgress) {
  RingAnalyzer an;
  an.reset_stream(44100.0);
  HeldDesignLock busy(an);
  auto reset = std::async(std::launch::async, [&] { an.reset_stream(48000.0); });
  EXPECT_EQ(reset.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(an.sr.load(), 44100.0);
  busy.release();
  reset.get();
  EXPECT_EQ(an.sr.load(), 48000.0);
  EXPECT_EQ(an.samples_per_col, 375.0);
}

TEST(RingAnalyzerThreads, FeedFrameRingsAndResetsOnThreeThreads) {
  testing::ManualClock clock;
  RingAnalyzer an(clock.clock());
  an.reset_stream(48000.0);
  std::atomic<bool> done{false};
  std::atomic<int> frames{0}, changes{0};

  // The feeding thread: blocks of varying length, sometimes with a pause
  // long enough for the drawing side to apply a ring count itself.
  std::thread feeder([&] {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> len(1, 2400);
    std::normal_distribution<double> d(0.0, 0.3);
    std::vector<float> x;
    for (int b = 0; b < 400; ++b) {
      x.resize(static_cast<std::size_t>(len(rng)));
      for (auto& v : x) v = static_cast<float>(d(rng));
      an.feed(x);
      if (b % 50 == 49) clock.advance(0.6);
    }
    done = true;
  });

  // The drawing thread: everything the frame maker and the meters call.
  std::thread drawer([&] {
    const Json line = eq_to_json(EQ_DEFAULT);
    EqPoints bent = EQ_DEFAULT;
    bent[3].gain = 2.5;
    const Json bent_line = eq_to_json(bent);
    while (!done) {
      const int i = frames++;
      an.set_weight_curve(i % 3 ? &bent_line : &line);
      an.waveform.store(i % 7 != 0);
      const auto f = an.frame(1.0 / 120, 0.5, 0.2, an.bpm(), i % 2 == 0);
      ASSERT_GE(f.nb, MIN_RINGS);
      ASSERT_LE(f.nb, MAX_BANDS);
      for (const float v : *f.drive) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
      const auto h = an.history();
      ASSERT_GE(h.hist_head, 0);
      ASSERT_LT(h.hist_head, HIST);
      const auto lv = an.levels();
      ASSERT_EQ(lv.p.size(), lv.weights.size());
      an.tempo_stats();
      an.take_tempo_log();
      an.rise_levels();
      std::this_thread::yield();
    }
  });

  // The window and the audio engine: new ring counts and new streams.
  std::thread control([&] {
    const int counts[] = {10, 60, 120, 121, 300, 1024, 45};
    const double rates[] = {44100.0, 48000.0};
    int i = 0;
    while (!done) {
      an.set_rings(counts[i % 7]);
      if (i % 5 == 4) an.reset_stream(rates[(i / 5) % 2]);
      if (i % 9 == 8) an.tempo_relock();
      ++i;
      changes = i;
      std::this_thread::sleep_for(1ms);
    }
  });

  feeder.join();
  drawer.join();
  control.join();
  EXPECT_GT(frames.load(), 0);
  EXPECT_GT(changes.load(), 0);
  for (int k = 0; k < MAX_BANDS; ++k) ASSERT_TRUE(std::isfinite(an.band_pow[k]));
}

}  // namespace
}  // namespace pellium
