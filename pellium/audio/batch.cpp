/*
 * Collects blocks through the caller's take function until it yields nothing or the batch is full,
 * and lays the samples of such a batch end to end.
 */
#include "pellium/audio/batch.h"

#include <algorithm>

namespace pellium::audio {

void gather(Block first, const Clock& now, const TakeBlock& take, std::vector<Block>& batch) {
  batch.clear();
  std::size_t n = first.frames();
  batch.push_back(std::move(first));
  const double deadline = now() + GATHER;
  while (batch.size() < MAX_BLOCKS) {
    const double wait = n >= ENOUGH_FRAMES ? 0.0 : std::max(0.0, deadline - now());
    std::optional<Block> b = take(wait);
    if (!b) break;
    n += b->frames();
    batch.push_back(std::move(*b));
  }
  // Where mono and stems blocks meet, the older kind goes.
  const int dims = batch.back().dims();
  // The last block matches its own dimensions, so at least one block is left.
  std::erase_if(batch, [dims](const Block& b) { return b.dims() != dims; });
}

void join(const std::vector<Block>& batch, std::vector<float>& out) {
  out.clear();
  for (const auto& b : batch) out.insert(out.end(), b.samples().begin(), b.samples().end());
}

}  // namespace pellium::audio
