/*
 * Supplies the shape checks and one-dimensional number work that colour arrays need: even spacing,
 * straight-line table reading and a running maximum. Table reading finds the interval of each x,
 * handing the last interval on as a hint, so x values in rising order rarely need the binary
 * search. The tables' xp must rise, since that search relies on it.
 */
#include "pellium/spectrum/array.h"

#include <algorithm>
#include <cmath>

namespace pellium {

std::string shape_text(const Shape& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  // A single axis is written "(3,)", an empty shape "()".
  if (shape.size() == 1) out += ",";
  return out + ")";
}

std::size_t shape_size(const Shape& shape) {
  // An empty shape has size 1, the empty product; any zero axis makes it 0.
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

Shape colour_lead_shape(const Shape& shape, const char* what) {
  if (shape.empty() || shape.back() != 3)
    throw std::invalid_argument(std::string(what) + " of shape " + shape_text(shape) +
                                " has no last axis of three channels");
  return Shape(shape.begin(), shape.end() - 1);
}

Shape with_channels(Shape shape) {
  shape.push_back(3);
  return shape;
}

std::vector<double> linspace(double start, double stop, std::size_t num) {
  std::vector<double> out(num);
  if (num == 0) return out;
  if (num == 1) {
    out[0] = start;
    return out;
  }
  double step = (stop - start) / static_cast<double>(num - 1);
  // Multiplying by i keeps rounding errors from adding up as repeated addition would. The last
  // entry is then set outright, since the product may miss stop by a rounding.
  for (std::size_t i = 0; i < num; ++i) out[i] = static_cast<double>(i) * step + start;
  out[num - 1] = stop;
  return out;
}

namespace {

// Index j of the last entry of xp at or below x (xp[j] <= x < xp[j + 1]),
// -1 below the table, n above it; tries the interval of the last call first.
std::ptrdiff_t find_interval(double x, const std::vector<double>& xp, std::ptrdiff_t guess) {
  const auto n = static_cast<std::ptrdiff_t>(xp.size());
  if (x > xp[static_cast<std::size_t>(n - 1)]) return n;
  if (x < xp[0]) return -1;
  // The hint may be any index, even the last one, so g is checked to have a right neighbour before
  // the table is read.
  for (std::ptrdiff_t g = guess; g <= guess + 1; ++g) {
    if (g >= 0 && g < n - 1 && xp[static_cast<std::size_t>(g)] <= x && x < xp[static_cast<std::size_t>(g + 1)])
      return g;
  }
  // The last entry itself ends up here: for xp = 0, 1, 2 and x = 2 the bound is the end, giving 3
  // - 1 = 2. Among equal entries the last one wins, so the interval never has zero width.
  return std::upper_bound(xp.begin(), xp.end(), x) - xp.begin() - 1;
}

}  // namespace

void interp(const double* x, std::size_t n, const std::vector<double>& xp, const std::vector<double>& fp,
            double* out) {
  if (xp.empty() || xp.size() != fp.size()) throw std::invalid_argument("interp: tables of unequal length");
  const auto len = static_cast<std::ptrdiff_t>(xp.size());
  std::ptrdiff_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double xv = x[i];
    // NaN is passed through here because no comparison in find_interval would place it.
    if (std::isnan(xv)) {
      out[i] = xv;
      continue;
    }
    j = find_interval(xv, xp, j);
    if (j == -1) {
      out[i] = fp.front();
      // -1 and len are not intervals; the hint is put back inside the table.
      j = 0;
    } else if (j == len) {
      out[i] = fp.back();
      j = len - 1;
    } else if (j == len - 1 || xp[static_cast<std::size_t>(j)] == xv) {
      out[i] = fp[static_cast<std::size_t>(j)];
    } else {
      const auto a = static_cast<std::size_t>(j);
      const double slope = (fp[a + 1] - fp[a]) / (xp[a + 1] - xp[a]);
      double v = slope * (xv - xp[a]) + fp[a];
      // Infinite table values can give NaN. From -inf to 5 the slope is inf and the left end gives
      // inf - inf, while the right end gives -inf. Two equal infinities fail from both ends, so
      // their common value is taken.
      if (std::isnan(v)) {
        v = slope * (xv - xp[a + 1]) + fp[a + 1];
        if (std::isnan(v) && fp[a] == fp[a + 1]) v = fp[a];
      }
      out[i] = v;
    }
  }
}

std::vector<double> interp(const std::vector<double>& x, const std::vector<double>& xp,
                           const std::vector<double>& fp) {
  std::vector<double> out(x.size());
  interp(x.data(), x.size(), xp, fp, out.data());
  return out;
}

void running_max(std::vector<double>& v) {
  // Works in place, each entry reading the already raised one before it: 1, 3, 2, 4 becomes 1, 3,
  // 3, 4. An empty vector is left as it is.
  for (std::size_t i = 1; i < v.size(); ++i) v[i] = nan_max(v[i - 1], v[i]);
}

}  // namespace pellium
