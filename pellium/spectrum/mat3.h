#pragma once
// 3 x 3 linear algebra for colour matrices.
//
// A Mat3 acts on column vectors (output = M x input): m[row][col], rows the
// output channels. Solving, inverting and the determinant go through one LU
// factorisation with partial pivoting (the largest remaining entry of each
// column becomes the pivot), so the three agree with each other to the last
// bits; a pivot of exactly zero means the matrix is singular.

#include <array>

namespace pellium {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

inline constexpr Mat3 IDENTITY3 = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};

inline Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
Mat3 mul(const Mat3& a, const Mat3& b);
Mat3 transpose(const Mat3& m);
Mat3 scale(const Mat3& m, double k);

// The solution x of a x = b; a singular matrix raises std::invalid_argument
// ("Singular matrix").
Vec3 solve(const Mat3& a, const Vec3& b);
// The solution X of a X = b, column by column.
Mat3 solve(const Mat3& a, const Mat3& b);
Mat3 inverse(const Mat3& a);
// The determinant (0 for a singular matrix; never raises).
double det(const Mat3& a);

}  // namespace pellium
