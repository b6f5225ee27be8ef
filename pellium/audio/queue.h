#pragma once
// Blocks of samples and the bounded queues that carry them between threads.
//
// A capture or playback thread puts a block and never waits or takes a lock:
// the queue is a ring of cells claimed by compare-and-swap (any number of
// putting and taking threads), and a put that finds all cells full fails, so
// the caller drops the block. A taker may wait with a time limit; the wait
// sleeps on a semaphore that each put releases.
//
// Blocks the engine makes itself (mono mixes of stereo sound, the song's
// buffers) take their storage from a pool made up front, so the real-time
// threads make no allocation; the storage goes back to its pool when the
// block is dropped, on whichever thread that is. Capture blocks arrive as
// vectors of their own and are moved in.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace pellium::audio {

// A ring of `capacity` cells; try_push moves from `v` only when it succeeds.
template <class T>
class BoundedRing {
 public:
  explicit BoundedRing(std::size_t capacity) : cap_(capacity), cells_(new Cell[capacity]) {
    for (std::size_t i = 0; i < cap_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedRing(const BoundedRing&) = delete;
  BoundedRing& operator=(const BoundedRing&) = delete;

  std::size_t capacity() const { return cap_; }

  bool try_push(T& v) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % cap_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = std::move(v);
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;  // full
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // False when the oldest claimed cell holds nothing yet (empty, or its
  // putter is between claiming and filling it).
  bool try_pop(T& out) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos % cap_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(c.value);
          c.seq.store(pos + cap_, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };
  const std::size_t cap_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

class BlockPool;

// frames x channels 32-bit floats, row by row; one channel is a mono
// (one-dimensional) block, two a stereo or stems block.
class Block {
 public:
  Block() = default;
  explicit Block(std::vector<float> samples, int channels = 1) : data_(std::move(samples)), channels_(channels) {}
  Block(Block&& o) noexcept : data_(std::move(o.data_)), channels_(o.channels_), home_(std::exchange(o.home_, nullptr)) {}
  Block& operator=(Block&& o) noexcept;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { give_back(); }

  int dims() const { return channels_; }
  std::size_t frames() const { return channels_ > 0 ? data_.size() / static_cast<std::size_t>(channels_) : 0; }
  std::span<const float> samples() const { return data_; }
  std::span<float> samples() { return data_; }
  bool pooled() const { return home_ != nullptr; }

 private:
  friend class BlockPool;
  void give_back();
  std::vector<float> data_;
  int channels_ = 1;
  BlockPool* home_ = nullptr;
};

// Storage for blocks, made once. take never allocates: with every buffer in
// use, or a block larger than a buffer, it gives none. A pool outlives every
// block it lent (the queues that hold them are made after it).
class BlockPool {
 public:
  static constexpr std::size_t BUFFERS = 320;        // the analysis queue, a batch and blocks on their way
  static constexpr std::size_t BUFFER_FLOATS = 4096;  // 4096 mono frames, 2048 stereo

  BlockPool(std::size_t buffers = BUFFERS, std::size_t floats = BUFFER_FLOATS);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of `frames` x `channels` (contents unspecified), or none.
  std::optional<Block> take(std::size_t frames, int channels = 1);
  std::size_t free_buffers() const { return free_count_.load(); }

 private:
  friend class Block;
  void put_back(std::vector<float>&& v);
  const std::size_t floats_;
  BoundedRing<std::vector<float>> free_;
  std::atomic<std::size_t> free_count_{0};
};

// A bounded first-in first-out queue of blocks for any number of threads.
class BlockQueue {
 public:
  static constexpr std::size_t CAPACITY = 256;
  explicit BlockQueue(std::size_t capacity = CAPACITY) : ring_(capacity) {}

  // Never waits, never locks; false (the block is left with the caller, who
  // drops it) when the queue is full.
  bool put(Block& b);
  bool put(Block&& b) { return put(b); }
  // The oldest block, waiting up to `timeout` seconds for one.
  std::optional<Block> get(double timeout);
  std::optional<Block> get_nowait();
  bool empty() const { return count_.load() == 0; }
  std::size_t size() const { return count_.load(); }

 private:
  Block pop_claimed();
  BoundedRing<Block> ring_;
  std::counting_semaphore<> ready_{0};
  std::atomic<std::size_t> count_{0};  // blocks put and not yet claimed by a taker
};

}  // namespace pellium::audio
