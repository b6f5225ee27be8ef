#include "pellium/sphere/sphere.h"

#include <gtest/gtest.h>

#include "pellium/base/numbers.h"

namespace pellium::sphere {
namespace {

// Saved settings carry the home pitch as their default; a different rounding
// path (degrees by another factor, another order of the sums) would turn every
// saved default into a changed setting.
TEST(Sphere, HomePitchIsTheExactSavedValueInsideTheRange) {
  EXPECT_EQ(repr(PITCH_HOME), "-6.4114005255436455");
  EXPECT_LE(PITCH_MIN, PITCH_HOME);
  EXPECT_LE(PITCH_HOME, PITCH_MAX);
}

}  // namespace
}  // namespace pellium::sphere
