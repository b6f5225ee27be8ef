/*
 * Turns a display's gamut and luminances into the numbers an HDR10 recording needs. The HdrSpec
 * constructor checks the gamut and holds the levels to their ranges, so the methods after it only
 * scale and format what it stored. The two mastering texts are built from the same rounded integer
 * codes, once as codes and once as decimals. The PQ functions are inverses of each other between 0
 * and PQ_MAX_NITS, and hold input beyond their range to its ends.
 */
#include "pellium/recorder/hdrrec.h"

#include <algorithm>
#include <cmath>

#include "pellium/base/numbers.h"

namespace pellium::hdrrec {

const Mat3 TO_BT2020 = convert_matrix(SRGB, BT2020);

namespace {
constexpr double M1 = 2610.0 / 16384.0, M2 = 2523.0 / 4096.0 * 128.0, C1 = 3424.0 / 4096.0,
                 C2 = 2413.0 / 4096.0 * 32.0, C3 = 2392.0 / 4096.0 * 32.0;

double held(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
// Whole numbers round half to even (the default rounding mode).
long long code(double v) { return static_cast<long long>(std::nearbyint(v)); }
std::string xy_codes(const std::array<double, 2>& p) {
  return "(" + std::to_string(code(held(p[0], 0, 1) * 50000)) + "," + std::to_string(code(held(p[1], 0, 1) * 50000)) +
         ")";
}
// Goes through the same integer codes as xy_codes and divides back, so both texts carry the same
// value: 0.312705 gives 15635.25, code 15635, and is told as 0.3127.
std::string xy_decimal(const std::array<double, 2>& p) {
  return "(" + repr(code(held(p[0], 0, 1) * 50000) / 50000.0) + "," + repr(code(held(p[1], 0, 1) * 50000) / 50000.0) +
         ")";
}
// A decimal without a trailing ".0" (SVT-AV1 reads "1000" and "0.005").
std::string plain(double v) {
  std::string s = repr(v);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}
}  // namespace

HdrSpec::HdrSpec(const Gamut& g, double level, double peak, std::optional<double> white, std::optional<double> min,
                 std::string src)
    : gamut(g), source(std::move(src)) {
  check_gamut(g);
  // The peak is settled first because it is the upper bound of the two levels below: with a peak
  // of 1000, a level of 1500 becomes 1000. A white that is absent or 0 takes REF_WHITE_NITS.
  peak_nits = held(peak, 1.0, PQ_MAX_NITS);
  level_nits = held(level, 1.0, peak_nits);
  white_nits = held(white && *white != 0.0 ? *white : REF_WHITE_NITS, 1.0, peak_nits);
  min_nits = held(min.value_or(0.0), 0.0001, 1.0);
}

HdrSpec HdrSpec::standard(double level_nits, double peak_nits) {
  return HdrSpec(P3_D65, level_nits, peak_nits, REF_WHITE_NITS, 0.005, "standard");
}

std::shared_ptr<const Output> HdrSpec::output() const {
  if (!output_) {
    const Output base = hdr_output(gamut, white_nits, peak_nits);
    // In scRGB 1.0 stands for 80 cd/m2, so a level of 203 is passed as 2.5375, and a peak of 1000
    // as a multiple of that level, about 4.93.
    output_ = std::make_shared<const Output>(
        base.bounds, base.table, base.matrix, true, level_nits / 80.0, peak_nits / level_nits,
        "HDR10, " + std::to_string(code(level_nits)) + " cd/m2, peak " + std::to_string(code(peak_nits)));
  }
  return output_;
}

std::string HdrSpec::mastering_display() const {
  return "G" + xy_codes(gamut.green) + "B" + xy_codes(gamut.blue) + "R" + xy_codes(gamut.red) + "WP" +
         xy_codes(gamut.white) + "L(" + std::to_string(code(peak_nits * 10000)) + "," +
         std::to_string(code(min_nits * 10000)) + ")";
}

std::string HdrSpec::mastering_display_decimal() const {
  return "G" + xy_decimal(gamut.green) + "B" + xy_decimal(gamut.blue) + "R" + xy_decimal(gamut.red) + "WP" +
         xy_decimal(gamut.white) + "L(" + plain(code(peak_nits * 10000) / 10000.0) + "," +
         plain(code(min_nits * 10000) / 10000.0) + ")";
}

int HdrSpec::max_cll() const { return static_cast<int>(code(peak_nits)); }
std::string HdrSpec::content_light() const { return std::to_string(max_cll()) + ",0"; }

std::string HdrSpec::text() const {
  return "HdrSpec(" + (source.empty() ? std::string("custom") : source) + ": ring white " +
         std::to_string(code(level_nits)) + ", peak " + std::to_string(code(peak_nits)) + ", caption " +
         std::to_string(code(white_nits)) + " cd/m2)";
}

double pq_encode(double nits) {
  const double p = std::pow(held(nits / PQ_MAX_NITS, 0.0, 1.0), M1);
  return std::pow((C1 + C2 * p) / (1 + C3 * p), M2);
}

double pq_decode(double signal) {
  const double e = std::pow(held(signal, 0.0, 1.0), 1.0 / M2);
  // Near black e falls below C1; the max keeps the base from going negative, where a fractional
  // power gives no number, so signal 0 gives 0 cd/m2. At signal 1 the numerator and the
  // denominator are both 0.1640625, which gives PQ_MAX_NITS.
  return PQ_MAX_NITS * std::pow(std::max(e - C1, 0.0) / (C2 - C3 * e), 1.0 / M1);
}

std::vector<double> pq_encode(const std::vector<double>& nits) {
  std::vector<double> r(nits.size());
  std::transform(nits.begin(), nits.end(), r.begin(), [](double v) { return pq_encode(v); });
  return r;
}
std::vector<double> pq_decode(const std::vector<double>& signal) {
  std::vector<double> r(signal.size());
  std::transform(signal.begin(), signal.end(), r.begin(), [](double v) { return pq_decode(v); });
  return r;
}

}  // namespace pellium::hdrrec
