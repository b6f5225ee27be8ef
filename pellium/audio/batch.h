#pragma once
// Gathering queued blocks into one batch for the analyser, on the analysis
// thread: at most MAX_BLOCKS blocks; while fewer than ENOUGH_FRAMES frames
// have come it waits for the next block until GATHER seconds after the
// first one, afterwards it takes only blocks already waiting. Of the batch
// only the blocks with as many dimensions as the last one are kept.

#include <functional>
#include <optional>
#include <vector>

#include "pellium/audio/queue.h"
#include "pellium/base/clock.h"

namespace pellium::audio {

inline constexpr std::size_t MAX_BLOCKS = 32;
inline constexpr std::size_t ENOUGH_FRAMES = 960;
inline constexpr double GATHER = 0.03;    // seconds, from the first block
inline constexpr double FIRST_WAIT = 0.2; // seconds the thread waits for a first block

// Takes the next block, waiting up to the given seconds (0: only one that
// is already waiting).
using TakeBlock = std::function<std::optional<Block>(double)>;

// Fills `batch` (emptied first, its room kept) starting with `first`.
void gather(Block first, const Clock& now, const TakeBlock& take, std::vector<Block>& batch);

// The batch's samples end to end into `out` (its room kept).
void join(const std::vector<Block>& batch, std::vector<float>& out);

}  // namespace pellium::audio
