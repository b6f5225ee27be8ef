#include "pellium/spectrum/edge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pellium/base/numbers.h"
#include "pellium/spectrum/cache.h"
#include "pellium/spectrum/hue.h"
#include "pellium/spectrum/spectral.h"

namespace pellium {
namespace {

constexpr std::size_t EDGE_N = 6 * _EDGE_STEPS;  // 24576 hue-table entries around the edge
constexpr std::size_t TURN = 5 * _EDGE_STEPS;    // the turned tables start at magenta

struct TableKey {
  GamutKey gamut;
  double white_nits;
  std::string model;
  bool operator==(const TableKey& o) const {
    return gamut == o.gamut && white_nits == o.white_nits && model == o.model;
  }
};

Vec3 edge_colour(double s) {
  const double r = floor_mod(s, 6.0);
  const double f = std::floor(r);
  const std::int64_t leg = std::min<std::int64_t>(trunc_int(f), 5);  // NaN raises here
  const double u = r - static_cast<double>(leg);
  switch (leg) {
    case 0: return {1.0, u, 0.0};
    case 1: return {1.0 - u, 1.0, 0.0};
    case 2: return {0.0, 1.0, u};
    case 3: return {0.0, 1.0 - u, 1.0};
    case 4: return {u, 0.0, 1.0};
    default: return {1.0, 0.0, 1.0 - u};
  }
}

std::shared_ptr<const EdgeHues> build_edge_hues(const GamutKey& key, double white_nits, const std::string& model) {
  const HueFunction hue_of = hue_function(model);
  const Mat3 m = rgb_to_xyz_matrix(key.gamut());
  auto out = std::make_shared<EdgeHues>();
  out->s.resize(EDGE_N);
  std::vector<double> xyz(3 * EDGE_N);
  out->ring_lum.resize(EDGE_N);
  for (std::size_t i = 0; i < EDGE_N; ++i) {
    const double s = static_cast<double>(i) / _EDGE_STEPS;
    out->s[i] = s;
    const Vec3 c = mul(m, edge_colour(s));
    for (int ch = 0; ch < 3; ++ch) xyz[3 * i + ch] = c[ch] * white_nits;
    out->ring_lum[i] = xyz[3 * i + 1];
  }
  std::vector<double> hue = hue_of(Array({EDGE_N, 3}, std::move(xyz)), white_nits).values();

  // Wrapped steps from each entry to the next, the last one back to the first.
  std::vector<double> step(EDGE_N);
  double total = 0.0;
  for (std::size_t i = 0; i < EDGE_N; ++i) {
    const double next = hue[(i + 1) % EDGE_N];
    step[i] = floor_mod(next - hue[i] + 180.0, 360.0) - 180.0;
    total += step[i];
  }
  out->sign = 1.0;
  if (total < 0.0) {
    out->sign = -1.0;
    for (auto& h : hue) h = -h;
    for (auto& d : step) d = -d;
  }
  out->unwrapped.resize(EDGE_N);
  out->unwrapped[0] = hue[0];
  double sum = 0.0;
  for (std::size_t i = 1; i < EDGE_N; ++i) {
    sum += step[i - 1];
    out->unwrapped[i] = hue[0] + sum;
  }

  // Turned to meet at magenta, which no wavelength's hue reaches, so that the
  // spectrum's positions run from -1 to 5 without a wrap.
  out->grid.reserve(EDGE_N + 1);
  out->hue.reserve(EDGE_N + 1);
  out->lum_grid.reserve(EDGE_N + 1);
  for (std::size_t i = TURN; i < EDGE_N; ++i) {
    out->grid.push_back(out->s[i] - 6.0);
    out->hue.push_back(out->unwrapped[i] - 360.0);
    out->lum_grid.push_back(out->ring_lum[i]);
  }
  for (std::size_t i = 0; i < TURN; ++i) {
    out->grid.push_back(out->s[i]);
    out->hue.push_back(out->unwrapped[i]);
    out->lum_grid.push_back(out->ring_lum[i]);
  }
  out->grid.push_back(5.0);
  out->hue.push_back(out->unwrapped[TURN]);
  out->lum_grid.push_back(out->ring_lum[TURN]);
  // Where the edge's hue runs backwards the table holds its level; the tiny
  // rise per entry makes it strictly rising, so each wanted hue is matched
  // where the edge first reaches it.
  running_max(out->hue);
  for (std::size_t k = 0; k < out->hue.size(); ++k) out->hue[k] += 1e-9 * static_cast<double>(k);
  return out;
}

double largest_step(const std::vector<double>& pos) {
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 1; i < pos.size(); ++i) best = nan_max(best, pos[i] - pos[i - 1]);
  return best;
}

// The luminance matching of edge_position over wavelengths, returning the
// positions after each pass count in `stops` (rising).
//
// A pass maps each wavelength's luminance to a position and that position to
// the next luminance, so once a wavelength's position equals the one q passes
// back, every later pass repeats that cycle of q values (q = 1: it stays;
// rounding leaves many wavelengths flipping between two or a few neighbouring
// numbers). Such wavelengths leave the later passes and take their known
// values at the stops, which gives exactly what running every pass on every
// wavelength gives.
constexpr int CYCLE_MAX = 4;

std::vector<std::vector<double>> match(const Array& wl_nm, const GamutKey& key, double white_nits,
                                       const std::string& model, std::string_view cmf, const std::vector<int>& stops) {
  const HueFunction hue_of = hue_function(model);
  const auto eh = _edge_hues(key, white_nits, model);
  const std::size_t n = wl_nm.size();
  // Every wavelength at Y = 1, keeping its chromaticity.
  Array unit = spectral_xyz(wl_nm, cmf);
  for (std::size_t i = 0; i < n; ++i) {
    const double y = nan_max(unit[3 * i + 1], 1e-12);
    for (int c = 0; c < 3; ++c) unit[3 * i + c] /= y;
  }

  std::vector<double> lum(n, 0.2 * white_nits), pos(n, 0.0);
  // The positions of the last CYCLE_MAX passes, newest first.
  std::vector<std::array<double, CYCLE_MAX>> recent(n);
  // A wavelength that left: the pass it left at, its cycle length and the
  // cycle's values, the value at that pass first.
  struct Left {
    std::size_t index;
    int pass, period;
    std::array<double, CYCLE_MAX> cycle;
  };
  std::vector<Left> gone;
  std::vector<std::size_t> active(n);
  for (std::size_t i = 0; i < n; ++i) active[i] = i;

  std::vector<std::vector<double>> out;
  const auto snapshot = [&](int pass) {
    std::vector<double> at = pos;
    for (const Left& l : gone) at[l.index] = l.cycle[static_cast<std::size_t>((pass - l.pass) % l.period)];
    out.push_back(std::move(at));
  };
  std::size_t next_stop = 0;
  for (; next_stop < stops.size() && stops[next_stop] <= 0; ++next_stop) snapshot(0);
  const int last = stops.empty() ? 0 : stops.back();

  std::vector<double> want, found, lum_found;
  const double hue0 = eh->hue.front();
  for (int pass = 1; pass <= last; ++pass) {
    const std::size_t m = active.size();
    // Each wavelength's hue when its light has the luminance of the edge
    // colour found so far.
    std::vector<double> scaled(3 * m);
    for (std::size_t j = 0; j < m; ++j)
      for (int c = 0; c < 3; ++c) scaled[3 * j + c] = unit[3 * active[j] + c] * lum[active[j]];
    const Array h = hue_of(Array({m, 3}, std::move(scaled)), white_nits);
    want.resize(m);
    found.resize(m);
    lum_found.resize(m);
    for (std::size_t j = 0; j < m; ++j) want[j] = hue0 + floor_mod(eh->sign * h[j] - hue0, 360.0);
    interp(want.data(), m, eh->hue, eh->grid, found.data());
    interp(found.data(), m, eh->grid, eh->lum_grid, lum_found.data());
    std::size_t kept = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = active[j];
      const double p = found[j];
      auto& r = recent[i];
      pos[i] = p;
      lum[i] = nan_max(1e-6, lum_found[j]);
      // r[q - 1] is the position q passes back (known from pass q + 1 on).
      int period = 0;
      for (int q = 1; q <= CYCLE_MAX && q < pass; ++q)
        if (p == r[static_cast<std::size_t>(q - 1)]) {
          period = q;
          break;
        }
      if (period) {
        Left l{i, pass, period, {}};
        l.cycle[0] = p;
        // Pass + k repeats pass + k - period: the values from period - 1
        // passes back up to this one, in order.
        for (int k = 1; k < period; ++k) l.cycle[static_cast<std::size_t>(k)] = r[static_cast<std::size_t>(period - 1 - k)];
        gone.push_back(l);
      } else {
        for (int q = CYCLE_MAX - 1; q > 0; --q) r[static_cast<std::size_t>(q)] = r[static_cast<std::size_t>(q - 1)];
        r[0] = p;
        active[kept++] = i;
      }
    }
    active.resize(kept);
    for (; next_stop < stops.size() && stops[next_stop] == pass; ++next_stop) snapshot(pass);
  }
  return out;
}

const Array& scan_wavelengths() {
  static const Array wl = axis_wavelength(Array(linspace(0.0, 1.0, AXIS_SCAN)));
  return wl;
}

struct ScanKey {
  TableKey table;
  int passes;
  bool operator==(const ScanKey& o) const { return table == o.table && passes == o.passes; }
};

// The scan that decides the pass count is the very scan the colour table
// starts from (same wavelengths, same passes): kept for the next table build.
LruCache<ScanKey, std::shared_ptr<const std::vector<double>>>& scan_cache() {
  static LruCache<ScanKey, std::shared_ptr<const std::vector<double>>> cache(4);
  return cache;
}

int count_passes(const GamutKey& key, double white_nits, const std::string& model) {
  std::vector<int> stops(LUMINANCE_PASSES.begin(), LUMINANCE_PASSES.end());
  std::sort(stops.begin(), stops.end());
  stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  const auto runs = match(scan_wavelengths(), key, white_nits, model, "sprague", stops);
  const auto run_of = [&](int passes) -> const std::vector<double>& {
    return runs[static_cast<std::size_t>(std::find(stops.begin(), stops.end(), passes) - stops.begin())];
  };
  const int fallback = LUMINANCE_PASSES.back();
  int chosen = fallback;
  const double few = largest_step(run_of(fallback));
  for (std::size_t i = 0; i + 1 < LUMINANCE_PASSES.size(); ++i) {
    if (largest_step(run_of(LUMINANCE_PASSES[i])) <= 2.0 * few) {
      chosen = LUMINANCE_PASSES[i];
      break;
    }
  }
  auto scan = std::make_shared<const std::vector<double>>(run_of(chosen));
  scan_cache().get(ScanKey{{key, white_nits, model}, chosen}, [&] { return scan; });
  return chosen;
}

}  // namespace

Gamut GamutKey::gamut() const { return Gamut{{xy[0], xy[1]}, {xy[2], xy[3]}, {xy[4], xy[5]}, {xy[6], xy[7]}}; }

GamutKey _gamut_key(const Gamut& g) {
  return GamutKey{{g.red[0], g.red[1], g.green[0], g.green[1], g.blue[0], g.blue[1], g.white[0], g.white[1]}};
}

Array edge_rgb(const Array& s) {
  std::vector<double> out(3 * s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Vec3 c = edge_colour(s[i]);
    std::copy(c.begin(), c.end(), out.begin() + static_cast<std::ptrdiff_t>(3 * i));
  }
  return Array(with_channels(s.shape()), std::move(out));
}

Vec3 edge_rgb(double s) { return edge_colour(s); }

std::shared_ptr<const EdgeHues> _edge_hues(const GamutKey& key, double white_nits, std::string_view model) {
  static LruCache<TableKey, std::shared_ptr<const EdgeHues>> cache(16);
  hue_function(model);  // an unknown model fails before anything is made
  TableKey k{key, white_nits, std::string(model)};
  return cache.get(k, [&] { return build_edge_hues(key, white_nits, k.model); });
}

int luminance_passes(const GamutKey& key, double white_nits, std::string_view model) {
  static LruCache<TableKey, int> cache(64);
  hue_function(model);
  TableKey k{key, white_nits, std::string(model)};
  return cache.get(k, [&] { return count_passes(key, white_nits, k.model); });
}

Array edge_position(const Array& wl_nm, const Gamut& gamut, double white_nits, std::string_view model,
                    std::string_view cmf, std::optional<int> passes) {
  const std::string name = resolve_model(model);
  hue_function(name);  // an unknown model fails before anything is made
  const GamutKey key = _gamut_key(gamut);
  const int n_passes = passes ? *passes : luminance_passes(key, white_nits, name);
  auto runs = match(wl_nm, key, white_nits, name, cmf, {n_passes});
  return Array(wl_nm.shape(), std::move(runs.front()));
}

std::shared_ptr<const std::vector<double>> _axis_scan(const GamutKey& key, double white_nits, std::string_view model) {
  const std::string name = resolve_model(model);
  const int passes = luminance_passes(key, white_nits, name);
  return scan_cache().get(ScanKey{{key, white_nits, name}, passes}, [&] {
    auto runs = match(scan_wavelengths(), key, white_nits, name, "sprague", {passes});
    return std::make_shared<const std::vector<double>>(std::move(runs.front()));
  });
}

Array spectral_rgb(const Array& wl_nm, const Gamut& gamut, double white_nits, std::string_view model,
                   std::string_view cmf) {
  return edge_rgb(edge_position(wl_nm, gamut, white_nits, model, cmf));
}

double axis_wavelength(double f) { return WAVELENGTH_CENTRE_NM + (WAVELENGTH_EDGE_NM - WAVELENGTH_CENTRE_NM) * f; }

Array axis_wavelength(const Array& f) {
  Array out = f;
  for (auto& v : out.values()) v = axis_wavelength(v);
  return out;
}

}  // namespace pellium
