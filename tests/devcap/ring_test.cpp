#include "pellium/devcap/ring.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace pellium {
namespace {

// Frame number k carries k on the left and -k on the right, so order, loss
// and a swapped or torn frame all show.
Frame frame(std::int64_t k) { return {static_cast<float>(k), -static_cast<float>(k)}; }

StereoBlock frames(std::int64_t first, std::int64_t count) {
  StereoBlock b;
  for (std::int64_t k = first; k < first + count; ++k) b.push_back(frame(k));
  return b;
}

// The frame numbers of a block, checking each frame is whole.
std::vector<std::int64_t> numbers(const StereoBlock& b) {
  std::vector<std::int64_t> out;
  for (const Frame& f : b) {
    EXPECT_EQ(f[1], -f[0]) << "torn frame";
    out.push_back(static_cast<std::int64_t>(f[0]));
  }
  return out;
}

std::vector<std::int64_t> contents(const Ring& ring) { return numbers(ring.peek(ring.cap + 1)); }

TEST(Ring, NewRingIsEmpty) {
  Ring ring(48000);
  EXPECT_EQ(ring.cap, 48000);
  EXPECT_EQ(ring.level(), 0);
  EXPECT_EQ(ring.dropped(), 0);
  StereoBlock none = ring.peek(10);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ring.consume(10), 0);
  EXPECT_TRUE(ring.read(10).empty());
}

TEST(Ring, CapacityIsTruncatedAndMustHoldAFrame) {
  EXPECT_EQ(Ring(4.9).cap, 4);
  EXPECT_EQ(Ring(1).cap, 1);
  for (double bad : {0.0, 0.9, -3.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()})
    EXPECT_THROW(Ring{bad}, std::invalid_argument) << bad;
}

// Each step writes that many new frames (numbered on from the last written)
// or, when negative, consumes that many.
TEST(Ring, OverflowKeepsTheNewestFrames) {
  struct Case {
    std::string what;
    double cap;
    std::vector<std::int64_t> steps;
    std::int64_t dropped;
    std::vector<std::int64_t> held;
  } cases[] = {
      {"ABC then DEF drops A B, read across the end", 4, {3, 3}, 2, {3, 4, 5, 6}},
      {"filling exactly drops nothing", 4, {2, 2}, 0, {1, 2, 3, 4}},
      {"a block of cap frames replaces 3 held", 4, {3, 4}, 3, {4, 5, 6, 7}},
      {"cap + 5 into an empty ring keeps the last cap", 4, {9}, 5, {6, 7, 8, 9}},
      {"cap + 5 over 2 held drops both and the surplus", 4, {2, 9}, 7, {8, 9, 10, 11}},
      {"overflow from a wrapped window", 4, {3, -2, 2, 2}, 1, {4, 5, 6, 7}},
      {"an empty block changes nothing", 4, {3, 0}, 0, {1, 2, 3}},
      {"one-frame ring keeps only the last frame", 1, {1, 1, 3}, 4, {5}},
      {"drops add up over writes", 3, {2, 2, 2, -1, 1}, 3, {5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ring ring(c.cap);
    std::int64_t next = 1;
    for (std::int64_t step : c.steps) {
      if (step >= 0) {
        ring.write(frames(next, step));
        next += step;
      } else {
        ring.consume(static_cast<double>(-step));
      }
      EXPECT_LE(ring.level(), ring.cap);
    }
    EXPECT_EQ(ring.dropped(), c.dropped);
    EXPECT_EQ(ring.level(), static_cast<std::int64_t>(c.held.size()));
    EXPECT_EQ(contents(ring), c.held);
  }
}

TEST(Ring, BlocksAreShapedToStereoFloats) {
  {
    Ring ring(8);
    ring.write(std::vector<float>{1.0f, 2.0f}, 1);  // mono: both channels
    EXPECT_EQ(ring.peek(8), (StereoBlock{{1.0f, 1.0f}, {2.0f, 2.0f}}));
  }
  {
    Ring ring(8);
    ring.write(std::array<float, 6>{1, 2, 3, 4, 5, 6}, 3);  // third column ignored
    EXPECT_EQ(ring.peek(8), (StereoBlock{{1.0f, 2.0f}, {4.0f, 5.0f}}));
  }
  {
    // Converted by value, not scaled: 16-bit 32767 stays 32767.
    Ring ring(8);
    ring.write(std::vector<std::int16_t>{32767, -32768, 7, 8}, 2);
    ring.write(std::vector<double>{0.1, -0.25}, 2);
    EXPECT_EQ(ring.peek(8), (StereoBlock{{32767.0f, -32768.0f}, {7.0f, 8.0f}, {0.1f, -0.25f}}));
  }
  {
    Ring ring(8);
    ring.write(frames(1, 2));
    EXPECT_THROW(ring.write(std::vector<float>{1, 2, 3}, 2), std::invalid_argument);
    EXPECT_THROW(ring.write(std::vector<float>{1, 2}, 0), std::invalid_argument);
    EXPECT_EQ(contents(ring), (std::vector<std::int64_t>{1, 2}));
  }
}

TEST(Ring, PeekAndConsumeWorkOnWhatIsHeld) {
  Ring ring(8);
  ring.write(frames(1, 3));
  // Over-asking returns what is there and leaves the level.
  EXPECT_EQ(numbers(ring.peek(10)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(ring.level(), 3);
  // Counts are truncated toward zero; a negative count asks for nothing.
  EXPECT_EQ(numbers(ring.peek(2.7)), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(ring.peek(-4).empty());
  EXPECT_EQ(ring.consume(-4), 0);
  EXPECT_THROW(ring.peek(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  // The copy is the caller's: changing it leaves the ring alone.
  StereoBlock copy = ring.peek(1);
  copy[0] = {99.0f, 99.0f};
  EXPECT_EQ(numbers(ring.peek(1)), (std::vector<std::int64_t>{1}));
  // Into a held block: what it held before goes, however much that was.
  StereoBlock held(5, Frame{99.0f, 99.0f});
  ring.peek(2, held);
  EXPECT_EQ(numbers(held), (std::vector<std::int64_t>{1, 2}));
  ring.peek(10, held);
  EXPECT_EQ(numbers(held), (std::vector<std::int64_t>{1, 2, 3}));
  ring.peek(-4, held);
  EXPECT_TRUE(held.empty());

  EXPECT_EQ(ring.consume(1.9), 1);
  EXPECT_EQ(numbers(ring.read(1)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ring.level(), 1);
  EXPECT_EQ(ring.consume(10), 1);
  EXPECT_EQ(ring.level(), 0);
}

TEST(Ring, ClearEmptiesButKeepsTheDropCount) {
  Ring ring(4);
  ring.write(frames(1, 6));
  ASSERT_EQ(ring.dropped(), 2);
  ring.clear();
  EXPECT_EQ(ring.level(), 0);
  EXPECT_EQ(ring.dropped(), 2);
  EXPECT_TRUE(ring.peek(4).empty());
  // Stale rows never come back: a full ring after clear holds only new frames.
  ring.write(frames(10, 4));
  EXPECT_EQ(contents(ring), (std::vector<std::int64_t>{10, 11, 12, 13}));
}

TEST(Ring, OrderHoldsAcrossManyWraps) {
  Ring ring(7);
  std::int64_t next = 0, expect = 0;
  for (int step = 0; step < 500; ++step) {
    const std::int64_t room = ring.cap - ring.level();
    const std::int64_t w = std::min<std::int64_t>(1 + step % 5, room);
    ring.write(frames(next, w));
    next += w;
    for (std::int64_t k : numbers(ring.read(1 + (step * 3) % 4))) EXPECT_EQ(k, expect++);
  }
  EXPECT_EQ(ring.dropped(), 0);
  EXPECT_EQ(expect + ring.level(), next);
}

TEST(Ring, OverflowBetweenPeekAndConsume) {
  // The reader peeks, a write overflows, then the reader consumes what it
  // peeked: the consume counts from the new oldest frame and the ring stays
  // consistent.
  Ring ring(4);
  ring.write(frames(1, 4));
  EXPECT_EQ(numbers(ring.peek(2)), (std::vector<std::int64_t>{1, 2}));
  ring.write(frames(5, 3));  // drops 1 2 3
  EXPECT_EQ(ring.consume(2), 2);
  EXPECT_EQ(contents(ring), (std::vector<std::int64_t>{6, 7}));
  ring.write(frames(8, 2));
  EXPECT_EQ(contents(ring), (std::vector<std::int64_t>{6, 7, 8, 9}));
  EXPECT_EQ(ring.dropped(), 3);
}

TEST(Ring, OneWriterAndOneReaderLoseNothingUnaccounted) {
  // A small ring so that overflow happens too. Every frame leaves the ring
  // either by a consume or by an overflow, and what is read comes out whole
  // and in order.
  Ring ring(500);
  constexpr std::int64_t TOTAL = 300000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int64_t next = 1; next <= TOTAL;) {
      const std::int64_t w = std::min<std::int64_t>(1 + next % 97, TOTAL - next + 1);
      ring.write(frames(next, w));
      next += w;
    }
    done = true;
  });
  std::int64_t last = 0, read = 0;
  bool ordered = true, level_in_range = true;
  for (int i = 0;; ++i) {
    const bool finished = done;
    const std::int64_t level = ring.level();
    if (level < 0 || level > ring.cap) level_in_range = false;
    StereoBlock b = ring.peek(1 + i % 131);
    for (const Frame& f : b) {
      if (f[1] != -f[0] || f[0] <= static_cast<float>(last)) ordered = false;
      last = static_cast<std::int64_t>(f[0]);
    }
    read += ring.consume(static_cast<double>(b.size()));
    if (finished && ring.level() == 0) break;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(level_in_range);
  EXPECT_EQ(last, TOTAL);  // the newest frame is never dropped
  EXPECT_EQ(read + ring.dropped(), TOTAL);
}

}  // namespace
}  // namespace pellium
