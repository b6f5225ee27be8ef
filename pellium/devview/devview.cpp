// The overlay's state, its snapshot of the analyser, the ring colours and the
// histogram image. The painting is in paint.cpp.
#include "pellium/devview/devview.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pellium/base/numbers.h"
#include "pellium/dsp/constants.h"
#include "pellium/render/output.h"
#include "pellium/settings/settings.h"
#include "pellium/spectrum/hue.h"

namespace pellium {

LevelsView levels_view(RingAnalyzer& an) {
  return LevelsView{[&an] { return an.levels(); }, [&an] { return an.rise_levels(); }};
}

double _db(double power) { return power > 1e-30 ? 10.0 * std::log10(power) : -300.0; }

QString _hz(double f) {
  if (f >= 1000.0) return QString::fromStdString(format_fixed(f / 1000.0, 2) + " kHz");
  return QString::fromStdString(format_fixed(f, 0) + " Hz");
}

DevOverlay::DevOverlay(RingAnalyzer& an, const Settings& s, Clock clock)
    : DevOverlay(levels_view(an), s, std::move(clock)) {}

DevOverlay::DevOverlay(LevelsView an, const Settings& s, Clock clock)
    : an(std::move(an)), s(s), hue(hue_rgb), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

void DevOverlay::next_what() {
  if (rise) {
    rise = false;
    weighted = false;
  } else if (weighted) {
    weighted = false;
    rise = true;
  } else {
    weighted = true;
  }
  _text.reset();
}

namespace {

// A settings number, or `fallback` when the key is absent or holds no number
// (the settings store checks its keys; the overlay must not fail a frame).
double setting_number(const Settings& s, std::string_view key, double fallback) {
  const Json* v = s.find(key);
  return v && v->is_number() ? v->as_double() : fallback;
}

}  // namespace

OverlayValues DevOverlay::values() {
  const RingLevels lv = an.levels();
  OverlayValues v;
  const std::size_t n = lv.p.size();
  v.nb = static_cast<int>(n);
  // A snapshot always holds nb weights and, when it has them, nb own shares;
  // anything shorter counts as weight 0 and share 1 rather than a bad read.
  const auto weight = [&](std::size_t k) { return k < lv.weights.size() ? lv.weights[k] : 0.0; };
  const auto share = [&](std::size_t k) { return lv.own && k < lv.own->size() ? (*lv.own)[k] : 1.0; };

  std::vector<double> src(n);
  if (rise) {
    std::vector<double> g = an.rise_levels();
    if (g.size() == n)
      src = std::move(g);
    else
      std::fill(src.begin(), src.end(), 1.0);
  } else if (weighted) {
    for (std::size_t k = 0; k < n; ++k) src[k] = weight(k) * lv.p[k];
  } else {
    src = lv.p;
  }

  if (n > 0) {
    const auto it = std::max_element(src.begin(), src.end());  // the first largest
    v.top = *it;
    v.k_top = static_cast<int>(it - src.begin());
  }

  v.heights.assign(n, 0.0);
  if (rise) {
    for (std::size_t k = 0; k < n; ++k) v.heights[k] = std::clamp((src[k] - 1.0) / (GAMMA_MAX - 1.0), 0.0, 1.0);
  } else if (v.top > 0.0) {
    if (log) {
      for (std::size_t k = 0; k < n; ++k)
        v.heights[k] = src[k] > 0.0 ? std::clamp(1.0 + 10.0 * std::log10(src[k] / v.top) / LOG_RANGE, 0.0, 1.0) : 0.0;
    } else {
      for (std::size_t k = 0; k < n; ++k) v.heights[k] = src[k] / v.top;
    }
  }

  v.gate_db = 40.0 * setting_number(s, "gate", 0.25) - 70.0;
  double bands_total = 0.0;
  double weighted_total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    bands_total += lv.p[k] * share(k);
    weighted_total += lv.p[k] * weight(k) * share(k);
  }
  const double gate_pow = std::pow(10.0, v.gate_db / 10.0);
  v.in_db = _db(lv.in_pow);
  v.bands_db = _db(bands_total);
  v.weighted_db = _db(weighted_total);
  v.gate_open = weighted_total + 1e-12 > gate_pow && lv.in_pow > 0.5 * gate_pow;
  return v;
}

const std::vector<std::uint32_t>& DevOverlay::_ring_colours(int nb) {
  std::string model = MODEL();
  if (_colours.nb != nb || _colours.model != model) {
    std::vector<std::uint32_t> c(static_cast<std::size_t>(std::max(nb, 0)));
    for (int k = 0; k < nb; ++k) {
      const auto [r, g, b] = hue((k + 0.5) / nb);
      c[static_cast<std::size_t>(k)] = 0xFF000000u | static_cast<std::uint32_t>(r & 0xFF) << 16 |
                                       static_cast<std::uint32_t>(g & 0xFF) << 8 | static_cast<std::uint32_t>(b & 0xFF);
    }
    _colours = ColourCache{nb, std::move(model), std::move(c)};
  }
  return _colours.colours;
}

namespace {

// The level each row stands for: the centre of the row as a fraction of the
// height, top row first.
constexpr std::array<double, HIST_ROWS> row_levels() {
  std::array<double, HIST_ROWS> l{};
  for (int i = 0; i < HIST_ROWS; ++i) l[static_cast<std::size_t>(i)] = (HIST_ROWS - 0.5 - i) / HIST_ROWS;
  return l;
}
constexpr std::array<double, HIST_ROWS> ROW_LEVEL = row_levels();

// The first lit row of a bar of height h: rows whose level is strictly below
// h are lit, and the levels fall from the top row down.
int first_lit_row(double h) {
  if (!(ROW_LEVEL[HIST_ROWS - 1] < h)) return HIST_ROWS;  // none lit (NaN too)
  if (ROW_LEVEL[0] < h) return 0;
  // Near the answer at once, then settled with the exact test so that a
  // height at a row's centre never lights it.
  auto i = static_cast<int>(std::clamp(std::floor(HIST_ROWS - 0.5 - HIST_ROWS * h) + 1.0, 0.0, double{HIST_ROWS}));
  while (i > 0 && ROW_LEVEL[static_cast<std::size_t>(i - 1)] < h) --i;
  while (i < HIST_ROWS && !(ROW_LEVEL[static_cast<std::size_t>(i)] < h)) ++i;
  return i;
}

}  // namespace

QImage DevOverlay::_histogram(const std::vector<double>& heights, int cols) {
  const int nb = static_cast<int>(heights.size());
  const std::vector<std::uint32_t>& colours = _ring_colours(nb);
  const int width = std::max(0, std::min(cols, nb));
  std::vector<int> from(static_cast<std::size_t>(width));
  std::vector<std::uint32_t> colour(static_cast<std::size_t>(width));
  if (width < nb) {
    // Several rings share a column: the tallest sets its height so that no
    // peak is lost, a ring near the middle of the span its colour.
    const long long n = nb, c = width;
    for (long long j = 0; j < c; ++j) {
      const long long e0 = j * n / c;
      const long long e1 = j + 1 < c ? (j + 1) * n / c : n;
      double h = heights[static_cast<std::size_t>(e0)];
      for (long long k = e0 + 1; k < e1; ++k) h = std::max(h, heights[static_cast<std::size_t>(k)]);
      from[static_cast<std::size_t>(j)] = first_lit_row(h);
      colour[static_cast<std::size_t>(j)] = colours[static_cast<std::size_t>(std::min(e0 + n / (2 * c), n - 1))];
    }
  } else {
    for (int j = 0; j < width; ++j) {
      from[static_cast<std::size_t>(j)] = first_lit_row(heights[static_cast<std::size_t>(j)]);
      colour[static_cast<std::size_t>(j)] = colours[static_cast<std::size_t>(j)];
    }
  }

  // The last image's buffer is rewritten in place: that image is valid only
  // until this call, and a fresh half-megabyte buffer every frame would cost
  // the system a page fault per page.
  const std::size_t w = static_cast<std::size_t>(width);
  _img_data.resize(w * HIST_ROWS);
  for (int i = 0; i < HIST_ROWS; ++i) {
    std::uint32_t* row = _img_data.data() + static_cast<std::size_t>(i) * w;
    for (std::size_t j = 0; j < w; ++j) row[j] = i >= from[j] ? colour[j] : 0u;
  }
  if (width == 0) return QImage();
  return QImage(reinterpret_cast<const uchar*>(_img_data.data()), width, HIST_ROWS, width * 4,
                QImage::Format_ARGB32_Premultiplied);
}

}  // namespace pellium
