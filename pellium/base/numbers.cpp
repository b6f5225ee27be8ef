#include "pellium/base/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace pellium {
namespace {

void require_finite(double x) {
  if (std::isnan(x)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::invalid_argument("cannot convert float infinity to integer");
}

std::int64_t checked_int(double whole) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double lim = 9223372036854775808.0;
  if (whole >= lim || whole < -lim) throw std::invalid_argument("integer out of range");
  return static_cast<std::int64_t>(whole);
}

std::string nonfinite_text(double x) {
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  if (x < 0) return -round_half_even(-x);
  double r = std::floor(x);
  double diff = x - r;  // exact for x >= 0: x and r lie in one binade or r is 0
  if (diff > 0.5) return r + 1.0;
  if (diff < 0.5) return r;
  return std::fmod(r, 2.0) == 0.0 ? r : r + 1.0;
}

std::int64_t round_half_even_int(double x) {
  require_finite(x);
  return checked_int(round_half_even(x));
}

std::int64_t trunc_int(double x) {
  require_finite(x);
  return checked_int(std::trunc(x));
}

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  if (decimals < 0) throw std::invalid_argument("round_to: decimals must not be negative");
  // The fixed-point text is correctly rounded from the exact binary value,
  // ties to even; reading it back gives the nearest double to that decimal.
  std::string text = format_fixed(x, decimals);
  double out = 0.0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec != std::errc()) return x;
  return out;
}

double floor_mod(double a, double b) {
  if (b == 0.0) throw std::invalid_argument("float modulo by zero");
  double mod = std::fmod(a, b);
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    mod = std::copysign(0.0, b);
  }
  return mod;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw std::invalid_argument("integer modulo by zero");
  // Every number is a multiple of -1; the lowest value's quotient by it does
  // not fit, and the division would trap.
  if (b == -1) return 0;
  std::int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

std::string repr(double x) {
  if (!std::isfinite(x)) return nonfinite_text(x);
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "d.ddde[+-]X".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  auto e = body.find('e');
  std::string mant = body.substr(0, e);
  int exp10 = std::stoi(body.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // Value is 0.DIGITS x 10^decpt.
  int decpt = exp10 + 1;
  int n = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  if (decpt <= -4 || decpt > 16) {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    int ex = decpt - 1;
    out += ex < 0 ? "e-" : "e+";
    int ax = ex < 0 ? -ex : ex;
    if (ax < 10) out += '0';
    out += std::to_string(ax);
  } else if (decpt <= 0) {
    out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
  } else if (decpt >= n) {
    out += digits + std::string(static_cast<size_t>(decpt - n), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
  }
  return out;
}

std::string format_fixed(double x, int decimals) {
  if (!std::isfinite(x)) return nonfinite_text(x);
  if (decimals < 0) throw std::invalid_argument("format_fixed: decimals must not be negative");
  // 1e308 with many places needs ~330 + decimals characters.
  std::string buf(static_cast<size_t>(decimals) + 400, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  buf.resize(static_cast<size_t>(res.ptr - buf.data()));
  return buf;
}

std::string format_general(double x, int precision) {
  if (!std::isfinite(x)) return nonfinite_text(x);
  if (precision < 0) throw std::invalid_argument("format_general: precision must not be negative");
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, precision == 0 ? 1 : precision);
  return std::string(buf, res.ptr);
}

}  // namespace pellium
