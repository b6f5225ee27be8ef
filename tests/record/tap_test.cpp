// The song sound tap: what a block becomes in the raw file and the log, how
// runs start, the fitted run clocks, and a failed write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "pellium/record/tap.h"
#include "tests/record/record_fixture.h"
#include "tests/support/manual_clock.h"

namespace pellium::record {
namespace {

using testing::ManualClock;

std::vector<float> raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

class TapTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock{500.0};
  std::string path = dir.file("a.audio-part.raw");
  std::unique_ptr<AudioTap> tap = std::make_unique<AudioTap>(path, clock.clock());

  // A block of n frames x ch channels at the time now, then the clock on.
  void block(std::size_t n, int ch, int rate, double after = 0.0, float value = 0.25f) {
    std::vector<float> b(n * static_cast<std::size_t>(ch), value);
    for (std::size_t i = 0; i < n; ++i)
      for (int c = 0; c < ch; ++c) b[i * ch + c] = value + 0.01f * static_cast<float>(c);
    tap->write(b, ch, rate);
    ASSERT_TRUE(tap->settle());
    clock.advance(after);
  }
};

TEST_F(TapTest, ChannelsBecomeTwoAndEmptyBlocksChangeNothing) {
  struct Case {
    int channels;
    float left, right;  // of the first frame in the raw file
  };
  const Case cases[] = {{1, 0.25f, 0.25f}, {2, 0.25f, 0.26f}, {3, 0.25f, 0.26f}};
  long long expect = 0;
  for (const Case& c : cases) {
    block(1024, c.channels, 48000, 0.02);
    expect += 1024;
    EXPECT_EQ(tap->samples, expect) << c.channels;
  }
  block(0, 2, 48000);
  EXPECT_EQ(tap->_log.size(), 3u) << "an empty block adds no record";
  tap->close();
  const auto v = raw(path);
  ASSERT_EQ(v.size(), 3u * 1024 * 2);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(v[i * 2048], cases[i].left) << i;
    EXPECT_FLOAT_EQ(v[i * 2048 + 1], cases[i].right) << i;
  }
}

TEST_F(TapTest, ForeignRateIsResampledWithItsCarryAndStartsRuns) {
  block(1024, 2, 44100, 0.02);
  EXPECT_EQ(tap->sr, 44100);
  // 1024 x 44100 / 48000 = 940.8: the first foreign block starts a run,
  // dropping its remainder; the next goes on from a carry of 0.8.
  block(1024, 2, 48000, 0.02);
  EXPECT_EQ(tap->_log.back().count, 940);
  EXPECT_NEAR(tap->_carry, 0.0, 1e-12);
  block(1024, 2, 48000, 0.02);
  EXPECT_EQ(tap->_log.back().count, 940);
  EXPECT_NEAR(tap->_carry, 0.8, 1e-9);
  block(1024, 2, 48000, 0.02);
  EXPECT_EQ(tap->_log.back().count, 941);
  EXPECT_NEAR(tap->_carry, 0.6, 1e-9);
  // Back at the internal rate but a new incoming rate: a run of its own.
  block(1024, 2, 44100, 0.02);
  EXPECT_EQ((std::vector<std::size_t>{0, 1, 4}), tap->_runs);
  EXPECT_EQ(tap->samples, 1024 + 940 + 940 + 941 + 1024);
}

TEST_F(TapTest, PausesAndBreaksStartRuns) {
  block(1024, 2, 48000, 0.25);
  block(1024, 2, 48000, 0.26);  // 0.25 s after the first: same run
  block(1024, 2, 48000, 0.01);  // 0.26 s: a new run
  tap->break_run();
  block(1024, 2, 48000, 0.01);  // at once after a break: a new run
  block(1024, 2, 48000, 0.0);
  EXPECT_EQ((std::vector<std::size_t>{0, 2, 3}), tap->_runs);
  tap->close();
  block(1024, 2, 48000);
  EXPECT_EQ(tap->_log.size(), 5u) << "nothing after close";
  EXPECT_NO_THROW(tap->close());
  EXPECT_EQ(std::filesystem::file_size(path), 5u * 1024 * 8);
}

// A run of `n` records `dt` apart whose sample numbers grow by `step`.
std::vector<RunClock> fitted(AudioTap& tap, int n, double dt, double slope, int nominal) {
  tap.sr = nominal;
  tap._runs = {0};
  tap._log.clear();
  for (int i = 0; i < n; ++i)
    tap._log.push_back({static_cast<long long>(std::llround(slope * dt * i)), 100.0 + dt * i, 1024});
  return tap._clocks();
}

TEST_F(TapTest, RunClocksFitOnlyLongRunsNearTheNominalRate) {
  tap->close();
  struct Case {
    int records;
    double dt, slope, rate;
  };
  const Case cases[] = {
      {7, 0.5, 48200, 48000},   // too few records
      {10, 0.1, 48200, 48000},  // 0.9 s: too short
      {20, 0.1, 48200, 48200},  // taken
      {20, 0.1, 48300, 48000},  // beyond 0.5 %
      {20, 0.1, 47700, 48000},
  };
  for (const Case& c : cases) {
    const auto clocks = fitted(*tap, c.records, c.dt, c.slope, 48000);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_NEAR(clocks[0].rate, c.rate, 0.01) << c.records << " " << c.slope;
  }
  const auto one = fitted(*tap, 1, 0.0, 48000, 48000);
  EXPECT_DOUBLE_EQ(one[0].rate, 48000);
  EXPECT_DOUBLE_EQ(one[0].a, 0 - 48000 * 100.0);
  EXPECT_EQ(one[0].k1 - one[0].k0, 1024);
}

TEST_F(TapTest, JitteredDriftingLogGivesItsTrueRate) {
  // Ten minutes of 1024-frame blocks from a device 0.1 % fast, each handed
  // over with up to 2 ms of jitter.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-0.002, 0.002);
  const double true_rate = 48000 * 1.001;
  for (int i = 0; i < 600 * 47; ++i) {
    clock.set(500.0 + i * 1024 / true_rate + jitter(rng));
    std::vector<float> b(2048, 0.1f);
    tap->write(b, 2, 48000);
    if (i % 64 == 0) {
      ASSERT_TRUE(tap->settle());
    }
  }
  tap->close();
  EXPECT_EQ(tap->dropped.load(), 0);
  const auto clocks = tap->_clocks();
  ASSERT_EQ(clocks.size(), 1u);
  EXPECT_NEAR(clocks[0].rate / true_rate, 1.0, 1e-5);
}

TEST_F(TapTest, FailedWriteLeavesNoRecordAndCutsTheFileBack) {
  int calls = 0;
  tap.reset();
  tap = std::make_unique<AudioTap>(path, clock.clock(), [&](int fd, const void* data, std::size_t n) -> int {
    if (++calls == 2) {
      // Half the block reaches the file before the disk fills.
      (void)!::write(fd, data, n / 2);
      return ENOSPC;
    }
    return ::write(fd, data, n) == static_cast<ssize_t>(n) ? 0 : errno;
  });
  block(1024, 2, 48000, 0.02);
  block(1024, 2, 48000, 0.02);
  block(1024, 2, 48000, 0.02);
  tap->close();
  EXPECT_EQ(tap->samples, 2048);
  EXPECT_EQ(tap->_log.size(), 2u);
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(tap->samples) * 8);
  EXPECT_EQ((std::vector<std::size_t>{0, 1}), tap->_runs) << "the block after the failure starts a run";
  ASSERT_TRUE(tap->write_error);
  EXPECT_NE(tap->write_error->find("No space"), std::string::npos);
}

TEST_F(TapTest, FullRingDropsBlocksAsAGap) {
  // The tap thread is held on the log's lock while the engine hands over
  // more blocks than the ring holds.
  {
    std::lock_guard hold(tap->_lock);
    std::vector<float> b(2048, 0.1f);
    for (std::size_t i = 0; i < AudioTap::SLOTS + 10; ++i) {
      tap->write(b, 2, 48000);
      clock.advance(1024.0 / 48000);
    }
  }
  ASSERT_TRUE(tap->settle());
  block(1024, 2, 48000);
  tap->close();
  EXPECT_GE(tap->dropped.load(), 10);
  EXPECT_EQ(tap->samples, static_cast<long long>(tap->_log.size()) * 1024);
  EXPECT_GE(tap->_runs.size(), 2u) << "the block after a drop starts a run";
}

}  // namespace
}  // namespace pellium::record
