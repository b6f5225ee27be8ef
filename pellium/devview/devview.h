#pragma once
// The developer overlay's switches: whether the meters show, whether the
// histogram is in decibels, and what it shows (band powers, weighted values,
// rise multipliers). The meters themselves are drawn by a later part of the
// program; until then the overlay paints nothing. GUI thread only.

#include <string>

#include "pellium/render/view.h"

namespace pellium {

class DevOverlay : public DevOverlayHook {
 public:
  enum class What { powers, weighted, rise };

  void paint(QPainter&, double, double, double) override {}
  // Steps what the histogram shows: powers, weighted, rise, powers again.
  void next_what();

  bool log = false;   // histogram heights in decibels
  bool rise = false;  // the histogram shows the rise multipliers
  What what = What::powers;
  std::string text;  // the overlay's legend, made anew on every step
};

}  // namespace pellium
