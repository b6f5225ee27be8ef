#pragma once
// Number rules shared by the whole program. Stored files, shown texts and the
// maths that decide ring counts or pixel sizes all follow these, so every
// place that rounds, wraps or prints a number goes through here:
//  - rounding to whole numbers goes half to even (77.5 -> 78, 232.5 -> 232);
//  - angles wrap with a floored modulo (the result takes the divisor's sign);
//  - a real prints in the shortest text that reads back to the same value,
//    with ".0" on whole values and exponents as "1e-05" / "1e+16";
//  - nothing here depends on the C locale: a decimal comma never appears.

#include <cstdint>
#include <string>

namespace pellium {

// Nearest whole number, a value exactly halfway going to the even neighbour.
// Non-finite values pass through unchanged.
double round_half_even(double x);

// round_half_even as an integer. NaN and infinities cannot become integers:
// they raise std::invalid_argument instead of reaching a float-to-int cast.
std::int64_t round_half_even_int(double x);

// The whole part of x, truncated toward zero, as an integer; NaN and
// infinities raise std::invalid_argument.
std::int64_t trunc_int(double x);

// x rounded to `decimals` places (0 or more) from its exact binary value, so
// 2.675 (really 2.67499999...) gives 2.67 and an exact tie such as 0.125 goes
// to the even digit (0.12). Non-finite values pass through unchanged.
double round_to(double x, int decimals);

// Floored modulo: the remainder takes the sign of the divisor (-90 mod 360 is
// 270, 720 mod 360 is 0). A zero divisor raises std::invalid_argument.
double floor_mod(double a, double b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);

// Shortest round-trip text of a real: "120.0", "0.25", "1e-05", "1e+16",
// "2.5e-07", "nan", "inf", "-inf".
std::string repr(double x);

// Fixed-point text with `decimals` places, as "%.Nf" would give in the C
// locale, correctly rounded from the exact binary value: format_fixed(2.675, 2)
// is "2.67".
std::string format_fixed(double x, int decimals);

// General text with `precision` significant digits, as "%.Ng" would give in the
// C locale: format_general(0.1, 9) is "0.1", format_general(1e-7, 9) is "1e-07".
std::string format_general(double x, int precision);

}  // namespace pellium
