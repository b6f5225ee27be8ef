/*
 * Solves, inverts and takes determinants of 3 x 3 matrices through factor, which returns the
 * factors together with the row order, the swap count and a singular flag. That flag must be
 * looked at before substitute runs, because substitute divides by the pivots. The solvers do so
 * through checked, det by returning 0.
 */
#include "pellium/spectrum/mat3.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace pellium {
namespace {

struct Lu {
  Mat3 lu;                        // unit lower factor below the diagonal, upper on and above
  std::array<int, 3> perm{0, 1, 2};  // row i of the factorised matrix is row perm[i] of a
  int swaps = 0;
  bool singular = false;
};

Lu factor(const Mat3& a) {
  Lu f;
  f.lu = a;
  for (int j = 0; j < 3; ++j) {
    int p = j;
    for (int i = j + 1; i < 3; ++i)
      if (std::fabs(f.lu[i][j]) > std::fabs(f.lu[p][j])) p = i;
    if (p != j) {
      // Whole rows swap, the multipliers already stored included, so the lower factor stays
      // matched to perm.
      std::swap(f.lu[p], f.lu[j]);
      std::swap(f.perm[p], f.perm[j]);
      ++f.swaps;
    }
    // Even the largest entry left in the column is zero; going on would divide by it.
    if (f.lu[j][j] == 0.0) {
      f.singular = true;
      continue;
    }
    for (int i = j + 1; i < 3; ++i) {
      f.lu[i][j] /= f.lu[j][j];
      for (int c = j + 1; c < 3; ++c) f.lu[i][c] -= f.lu[i][j] * f.lu[j][c];
    }
  }
  return f;
}

// Puts b in pivot order, then works downwards without division (the lower factor's diagonal is 1)
// and upwards dividing by each pivot.
Vec3 substitute(const Lu& f, const Vec3& b) {
  Vec3 y{b[f.perm[0]], b[f.perm[1]], b[f.perm[2]]};
  for (int i = 1; i < 3; ++i)
    for (int c = 0; c < i; ++c) y[i] -= f.lu[i][c] * y[c];
  for (int i = 2; i >= 0; --i) {
    for (int c = i + 1; c < 3; ++c) y[i] -= f.lu[i][c] * y[c];
    y[i] /= f.lu[i][i];
  }
  return y;
}

// Returns its argument by reference, so a temporary passed in must be used up within the same
// expression.
const Lu& checked(const Lu& f) {
  if (f.singular) throw std::invalid_argument("Singular matrix");
  return f;
}

}  // namespace

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return out;
}

Mat3 transpose(const Mat3& m) {
  Mat3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = m[j][i];
  return out;
}

Mat3 scale(const Mat3& m, double k) {
  Mat3 out = m;
  for (auto& row : out)
    for (auto& v : row) v *= k;
  return out;
}

Vec3 solve(const Mat3& a, const Vec3& b) { return substitute(checked(factor(a)), b); }

Mat3 solve(const Mat3& a, const Mat3& b) {
  const Lu f = factor(a);
  checked(f);
  Mat3 out{};
  for (int j = 0; j < 3; ++j) {
    Vec3 x = substitute(f, Vec3{b[0][j], b[1][j], b[2][j]});
    for (int i = 0; i < 3; ++i) out[i][j] = x[i];
  }
  return out;
}

Mat3 inverse(const Mat3& a) { return solve(a, IDENTITY3); }

double det(const Mat3& a) {
  const Lu f = factor(a);
  if (f.singular) return 0.0;
  double d = f.lu[0][0] * f.lu[1][1] * f.lu[2][2];
  // Each row swap flips the sign: the rows 0 1 0, 1 0 0, 0 0 1 reach the identity in one swap, so
  // the determinant is -1.
  return (f.swaps % 2) ? -d : d;
}

}  // namespace pellium
