/*
 * Finds the axis fractions where the edge position crosses the gamut's corners, samples the
 * stretch between each two into a row, and reads the rows back by straight lines. axis_legs checks
 * its arguments and resolves the model name before asking the cache, which calls build on a miss.
 * build fixes the bounds first, because each row is sampled between two of them. The readers check
 * shapes and then go through read; bounds and table must come from the same ColourTable.
 */
#include "pellium/spectrum/legs.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "pellium/base/numbers.h"
#include "pellium/spectrum/cache.h"
#include "pellium/spectrum/edge.h"
#include "pellium/spectrum/hue.h"

namespace pellium {
namespace {

// Each step halves the bracket, so 40 of them leave about 1e-12 of one scan step.
constexpr int BISECTIONS = 40;

// Owns the model name, since a cached key outlives the caller's view. Doubles compare exactly:
// 100.0 and 100.5 get separate tables.
struct LegsKey {
  GamutKey gamut;
  double white_nits;
  std::string model;
  int k;
  bool operator==(const LegsKey& o) const {
    return gamut == o.gamut && white_nits == o.white_nits && model == o.model && k == o.k;
  }
};

ColourTable build(const LegsKey& key) {
  const Gamut gamut = key.gamut.gamut();
  const auto position = [&](const std::vector<double>& f) {
    return edge_position(axis_wavelength(Array(f)), gamut, key.white_nits, key.model).values();
  };
  const auto position_at = [&](double f) { return position({f})[0]; };

  const std::vector<double> f = linspace(0.0, 1.0, AXIS_SCAN);
  std::vector<double> s = *_axis_scan(key.gamut, key.white_nits, key.model);  // position(f)
  running_max(s);
  const double lo = s.front(), hi = s.back();
  // The axis must start no further on than halfway from red to yellow and
  // reach at least halfway from cyan to blue.
  if (!(lo <= 0.5) || !(hi >= 3.5))
    throw std::invalid_argument("the colours along the axis run from edge position " + repr(round_to(lo, 2)) +
                                " to " + repr(round_to(hi, 2)) +
                                ", not from red to blue: these are not a display's primaries");

  auto bounds = std::make_shared<Array>(Shape{LEGS + 1}, std::vector<double>(LEGS + 1, 0.0));
  // Corner c parts legs c and c + 1, so it fills bounds[c + 1]. With lo = 0.3, corner 0 gets 0.0
  // and leg 0 has no width; with hi = 3.7, corner 4 gets 1.0 and leg 5 has none.
  for (int c = 0; c < LEGS - 1; ++c) {
    double at;
    if (c <= lo) {
      at = 0.0;  // the axis starts at or past this corner
    } else if (c >= hi) {
      at = 1.0;  // the axis never reaches it
    } else {
      // Since lo < c < hi, the first entry at or above c has one before it: the position is below
      // c at f[j - 1] and no longer below it at f[j].
      const auto j = static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), static_cast<double>(c)) - s.begin());
      double a = f[j > 0 ? j - 1 : 0];
      double b = f[std::min(j, AXIS_SCAN - 1)];
      // The running maximum only finds the bracket; the bisection tests the
      // positions themselves.
      for (int it = 0; it < BISECTIONS; ++it) {
        const double m = 0.5 * (a + b);
        if (position_at(m) < c)
          a = m;
        else
          b = m;
      }
      at = 0.5 * (a + b);
    }
    (*bounds)[static_cast<std::size_t>(c + 1)] = at;
  }
  (*bounds)[LEGS] = 1.0;

  const auto k = static_cast<std::size_t>(key.k);
  std::vector<float> table(LEGS * k);
  std::vector<double> x(k);
  for (int i = 0; i < LEGS; ++i) {
    const double a = (*bounds)[static_cast<std::size_t>(i)], b = (*bounds)[static_cast<std::size_t>(i + 1)];
    for (std::size_t n = 0; n < k; ++n) x[n] = a + ((b - a) * static_cast<double>(n)) / static_cast<double>(k - 1);
    std::vector<double> row = position(x);
    // Bisection stops just beside a corner, so a sample may stray into the neighbouring leg: in
    // leg 2, 0.9999 becomes 1.
    for (auto& v : row) v = std::clamp(v, static_cast<double>(i - 1), static_cast<double>(i));
    running_max(row);
    // A leg without width stays as sampled, for read passes over it. The pinned values are the
    // clamp's own limits, so the row still never falls.
    if (b > a) {
      // An end of a leg at a corner of the gamut holds the corner's own
      // position; an end at the start or the end of the axis keeps its own.
      if (i > 0 && a > 0.0) row.front() = i - 1;
      if (i < LEGS - 1 && b < 1.0) row.back() = i;
    }
    for (std::size_t n = 0; n < k; ++n) table[static_cast<std::size_t>(i) * k + n] = static_cast<float>(row[n]);
  }
  return ColourTable{std::move(bounds), std::make_shared<const FloatArray>(Shape{LEGS, k}, std::move(table))};
}

// read indexes without checks and holds its entry index to k - 2, so the shapes must be settled
// here first.
void check_table(const Array& bounds, const FloatArray& table) {
  if (bounds.ndim() != 1 || bounds.size() != LEGS + 1 || table.ndim() != 2 || table.shape()[0] != LEGS ||
      table.shape()[1] < 2)
    throw std::invalid_argument("colour table of shape " + shape_text(table.shape()) + ", bounds " +
                                shape_text(bounds.shape()) + " cannot be read");
}

double read(const Array& bounds, const float* table, std::size_t k, double f) {
  if (std::isnan(f)) throw std::invalid_argument("legs_position: an axis fraction is not a number");
  f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
  // Takes the last leg with any width that starts at or before f: a fraction on a corner reads the
  // start of the next leg, and with bounds 0, 0, 0.2 .. f = 0 reads leg 1, not the empty leg 0.
  int leg = 0;
  for (int i = 1; i < LEGS; ++i)
    if (f >= bounds[static_cast<std::size_t>(i)] && bounds[static_cast<std::size_t>(i + 1)] > bounds[static_cast<std::size_t>(i)])
      leg = i;
  const double start = bounds[static_cast<std::size_t>(leg)];
  const double span = bounds[static_cast<std::size_t>(leg + 1)] - start;
  double u = 0.0;
  if (span > 0.0) {
    u = (f - start) / span;
    u = u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u);
  }
  const double pos = static_cast<double>(k - 1) * u;
  // At u = 1 the index is held to k - 2 and t becomes 1, which gives the last entry without
  // reading past the row. With k = 5 and u = 0.6, pos is 2.4: entries 2 and 3, t = 0.4.
  const std::int64_t i0 = std::min<std::int64_t>(trunc_int(std::floor(pos)), static_cast<std::int64_t>(k) - 2);
  const double t = pos - static_cast<double>(i0);
  const float* row = table + static_cast<std::size_t>(leg) * k;
  const double s0 = row[i0], s1 = row[i0 + 1];
  return s0 + (s1 - s0) * t;
}

}  // namespace

ColourTable axis_legs(const Gamut& gamut, double white_nits, std::string_view model, int k) {
  static LruCache<LegsKey, ColourTable> cache(32);
  check_gamut(gamut);
  if (!(white_nits > 0.0) || !std::isfinite(white_nits))
    throw std::invalid_argument("white level must be a positive number of cd/m2, not " + repr(white_nits));
  if (k < 2) throw std::invalid_argument("a colour table needs at least 2 entries per leg, not " + std::to_string(k));
  // Resolved before the key is made, so an empty name shares the entry of the model in use and
  // follows a later change of it.
  const std::string name = resolve_model(model);
  hue_function(name);  // an unknown model fails before anything is made
  const LegsKey key{_gamut_key(gamut), white_nits, name, k};
  return cache.get(key, [&] { return build(key); });
}

Array legs_position(const Array& bounds, const FloatArray& table, const Array& f) {
  check_table(bounds, table);
  const std::size_t k = table.shape()[1];
  Array out = f;
  for (auto& v : out.values()) v = read(bounds, table.data(), k, v);
  return out;
}

double legs_position(const Array& bounds, const FloatArray& table, double f) {
  check_table(bounds, table);
  return read(bounds, table.data(), table.shape()[1], f);
}

Array legs_rgb(const Array& bounds, const FloatArray& table, const Array& f) {
  return edge_rgb(legs_position(bounds, table, f));
}

Vec3 legs_rgb(const Array& bounds, const FloatArray& table, double f) {
  return edge_rgb(legs_position(bounds, table, f));
}

}  // namespace pellium
