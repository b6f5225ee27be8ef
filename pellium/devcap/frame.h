#pragma once
// Stereo sound as the device streams hand it around: a frame is one left and
// one right 32-bit float sample, and a stereo block is a run of frames, one
// row per frame. The layout is plain interleaved floats (left, right, left,
// ...), so a block can be copied straight into a device buffer.

#include <array>
#include <vector>

namespace pellium {

using Frame = std::array<float, 2>;  // [0] left, [1] right
using StereoBlock = std::vector<Frame>;

static_assert(sizeof(Frame) == 2 * sizeof(float), "frames must pack as interleaved floats");

}  // namespace pellium
