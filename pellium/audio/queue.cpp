#include "pellium/audio/queue.h"

namespace pellium::audio {

Block& Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    give_back();
    data_ = std::move(o.data_);
    channels_ = o.channels_;
    home_ = std::exchange(o.home_, nullptr);
  }
  return *this;
}

void Block::give_back() {
  if (home_) std::exchange(home_, nullptr)->put_back(std::move(data_));
  data_ = {};
}

BlockPool::BlockPool(std::size_t buffers, std::size_t floats) : floats_(floats), free_(buffers) {
  for (std::size_t i = 0; i < buffers; ++i) {
    std::vector<float> v;
    v.reserve(floats);
    free_.try_push(v);
  }
  free_count_.store(buffers);
}

std::optional<Block> BlockPool::take(std::size_t frames, int channels) {
  const std::size_t n = frames * static_cast<std::size_t>(channels);
  if (n > floats_ || channels < 1) return std::nullopt;
  std::vector<float> v;
  if (!free_.try_pop(v)) return std::nullopt;
  free_count_.fetch_sub(1);
  v.resize(n);  // within the reserved capacity: no allocation
  Block b(std::move(v), channels);
  b.home_ = this;
  return b;
}

void BlockPool::put_back(std::vector<float>&& v) {
  v.clear();
  // The ring has a cell for every buffer the pool made, so it is never
  // full; a push fails only for the moment a taker is still leaving the
  // cell it took from.
  while (!free_.try_push(v)) std::this_thread::yield();
  free_count_.fetch_add(1);
}

bool BlockQueue::put(Block& b) {
  if (!ring_.try_push(b)) return false;
  count_.fetch_add(1);
  ready_.release();
  return true;
}

Block BlockQueue::pop_claimed() {
  count_.fetch_sub(1);
  Block b;
  // The semaphore said a block was put; a putter that claimed an earlier
  // cell may still be moving its block in, for a moment.
  while (!ring_.try_pop(b)) std::this_thread::yield();
  return b;
}

std::optional<Block> BlockQueue::get(double timeout) {
  const auto limit = std::chrono::duration<double>(timeout > 0.0 ? timeout : 0.0);
  if (!ready_.try_acquire_for(std::chrono::duration_cast<std::chrono::nanoseconds>(limit))) return std::nullopt;
  return pop_claimed();
}

std::optional<Block> BlockQueue::get_nowait() {
  if (!ready_.try_acquire()) return std::nullopt;
  return pop_claimed();
}

}  // namespace pellium::audio
