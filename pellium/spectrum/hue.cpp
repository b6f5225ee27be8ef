/*
 * Computes hue angles of XYZ colours under five models and holds the choice of the model in use.
 * Each model reduces a colour to two opponent coordinates, which _hue_angle turns into degrees;
 * array and single-colour forms share that per-colour code, so they agree. Callers normally pass a
 * name through resolve_model, which replaces an empty one by the model in use, and then fetch the
 * array form with hue_function. The choice is one atomic index shared by all threads.
 */
#include "pellium/spectrum/hue.h"

#include <atomic>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "pellium/base/numbers.h"
#include "pellium/spectrum/gamut.h"

namespace pellium {

const Mat3 _CAM16_CONES = {{{0.401288, 0.650173, -0.051461},
                            {-0.250268, 1.204414, 0.045854},
                            {-0.002079, 0.048952, 0.953127}}};
const Mat3 _JZ_LMS = {{{0.41478972, 0.579999, 0.0146480},
                       {-0.2015100, 1.120649, 0.0531008},
                       {-0.0166008, 0.264800, 0.6684799}}};
// BT2020 is a compile-time constant, so it already has its values when this runs at start-up,
// whatever order the files initialise in.
const Mat3 _XYZ_TO_2020 = inverse(rgb_to_xyz_matrix(BT2020));
// Each integer row sums to 4096, so equal BT.2020 channels give equal cone values, and a neutral
// colour gets no chroma in ictcp_hue.
const Mat3 _ICTCP_LMS = scale(Mat3{{{1688.0, 2146.0, 262.0}, {683.0, 2951.0, 462.0}, {99.0, 309.0, 3688.0}}},
                              1.0 / 4096.0);
const Mat3 _OK_M1 = {{{0.8189330101, 0.3618667424, -0.1288597137},
                      {0.0329845436, 0.9293118715, 0.0361456387},
                      {0.0482003018, 0.2643662691, 0.6338517070}}};
const Mat3 _OK_M2 = {{{0.2104542553, 0.7936177850, -0.0040720468},
                      {1.9779984951, -2.4285922050, 0.4505937099},
                      {0.0259040371, 0.7827717662, -0.8086757660}}};

namespace {

constexpr double PQ_N = 0.1593017578125;         // 2610 / 16384
constexpr double PQ_P = 78.84375;                // 2523 / 32
constexpr double JZ_P = 1.7 * (2523.0 / 32.0);   // Jzazbz's steeper exponent

// NaN comes back as NaN instead of turning into a sign, so a bad input stays visible in the hue.
double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : (x == 0.0 ? 0.0 : x)); }

// Runs `hue` on every XYZ triple of an array.
template <class F>
Array each_colour(const Array& xyz, F hue) {
  // Checking the last axis first makes the division by 3 below exact; a (6, 8192, 3) array gives
  // (6, 8192) hues.
  Shape lead = colour_lead_shape(xyz.shape(), "colour array");
  const std::size_t n = xyz.size() / 3;
  std::vector<double> out(n);
  const double* p = xyz.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = hue(Vec3{p[3 * i], p[3 * i + 1], p[3 * i + 2]});
  return Array(std::move(lead), std::move(out));
}

// The viewing-condition terms of a CAM16 hue, the same for every colour of a call.
struct Cam16Terms {
  // Brings samples to a white of Y = 100: a factor of 0.5 for a 200 cd/m2 white.
  double sample_scale;
  Vec3 gains;
  double fl;
};

Cam16Terms cam16_terms(double white_nits, std::optional<double> adapting_nits, double surround) {
  const double la = adapting_nits ? *adapting_nits : 0.2 * white_nits;
  Vec3 white = _D65_XYZ;
  for (auto& v : white) v *= 100.0;
  // Degree of adaptation, held to 0 .. 1 below. With surround 1 and la = 20 it is about 0.858.
  double d = surround * (1.0 - (1.0 / 3.6) * std::exp((-la - 42.0) / 92.0));
  if (d < 0.0) d = 0.0;
  if (d > 1.0) d = 1.0;
  const Vec3 cw = mul(_CAM16_CONES, white);
  Cam16Terms t{};
  t.sample_scale = 100.0 / white_nits;
  // At d = 1 the gain brings the white's cone response to exactly 100; at d = 0 it is 1 and leaves
  // the cones alone.
  for (int i = 0; i < 3; ++i) t.gains[i] = d * 100.0 / cw[i] + 1.0 - d;
  const double k = 1.0 / (5.0 * la + 1.0);
  const double k4 = k * k * k * k;
  // Luminance-level factor: la = 20 makes k4 negligible and gives about 0.1 x 100^(1/3) = 0.464.
  t.fl = 0.2 * k4 * (5.0 * la) + 0.1 * (1.0 - k4) * (1.0 - k4) * std::pow(5.0 * la, 1.0 / 3.0);
  return t;
}

double cam16_hue(const Vec3& xyz, const Cam16Terms& t) {
  const Vec3 sample{xyz[0] * t.sample_scale, xyz[1] * t.sample_scale, xyz[2] * t.sample_scale};
  const Vec3 cones = mul(_CAM16_CONES, sample);
  Vec3 ra{};
  for (int i = 0; i < 3; ++i) {
    const double r = cones[i] * t.gains[i];
    // The power takes the magnitude because a negative base with a fractional exponent gives NaN;
    // the sign is put back below.
    const double q = std::pow(t.fl * std::fabs(r) / 100.0, 0.42);
    // CAM16 adds 0.1 to every compressed response; it cancels in a and b.
    ra[i] = 400.0 * sign_of(r) * q / (q + 27.13);
  }
  const double a = ra[0] - 12.0 * ra[1] / 11.0 + ra[2] / 11.0;
  const double b = (ra[0] + ra[1] - 2.0 * ra[2]) / 9.0;
  return _hue_angle(a, b);
}

double jzazbz_hue(const Vec3& xyz) {
  const Vec3 xp{1.15 * xyz[0] - 0.15 * xyz[2], 0.66 * xyz[1] + 0.34 * xyz[0], xyz[2]};
  const Vec3 lms = mul(_JZ_LMS, xp);
  // The curve takes absolute cd/m2 and is not a plain power, so this hue can shift with luminance
  // at a fixed chromaticity. Samples must not be scaled to the white first.
  const double l = _pq(lms[0] / 10000.0, PQ_N, JZ_P);
  const double m = _pq(lms[1] / 10000.0, PQ_N, JZ_P);
  const double s = _pq(lms[2] / 10000.0, PQ_N, JZ_P);
  const double az = 3.524000 * l - 4.066708 * m + 0.542708 * s;
  const double bz = 0.199076 * l + 1.096799 * m - 1.295875 * s;
  return _hue_angle(az, bz);
}

double ictcp_hue(const Vec3& xyz) {
  const Vec3 lms = mul(_ICTCP_LMS, mul(_XYZ_TO_2020, xyz));
  const double l = _pq(lms[0] / 10000.0, PQ_N, PQ_P);
  const double m = _pq(lms[1] / 10000.0, PQ_N, PQ_P);
  const double s = _pq(lms[2] / 10000.0, PQ_N, PQ_P);
  const double ct = (6610.0 / 4096.0) * l - (13613.0 / 4096.0) * m + (7003.0 / 4096.0) * s;
  const double cp = (17933.0 / 4096.0) * l - (17390.0 / 4096.0) * m - (543.0 / 4096.0) * s;
  // Cp is the horizontal axis and Ct the vertical one, so the angle is counted from Cp.
  return _hue_angle(cp, ct);
}

double oklab_hue(const Vec3& xyz) {
  const Vec3 lms = mul(_OK_M1, xyz);
  // Scaling XYZ by k scales all three roots by k^(1/3), which leaves the angle unchanged: this hue
  // does not depend on luminance.
  const Vec3 root{_power(lms[0], 1.0 / 3.0), _power(lms[1], 1.0 / 3.0), _power(lms[2], 1.0 / 3.0)};
  const Vec3 lab = mul(_OK_M2, root);
  return _hue_angle(lab[1], lab[2]);
}

double dominant_hue(const Vec3& xyz) {
  // The floor keeps black from dividing by zero; black then sits at (0, 0) and gets the direction
  // away from the white, about 226.5 degrees. nan_max lets a NaN through.
  const double s = nan_max(xyz[0] + xyz[1] + xyz[2], 1e-30);
  const double sw = _D65_XYZ[0] + _D65_XYZ[1] + _D65_XYZ[2];
  return _hue_angle(xyz[0] / s - _D65_XYZ[0] / sw, xyz[1] / s - _D65_XYZ[1] / sw);
}

// The model in use, as its index in MODELS.
std::atomic<int>& model_index() {
  // Being local to the function, the index exists on first use, even from another file's start-up
  // code.
  static std::atomic<int> index{0};
  return index;
}

}  // namespace

// An odd power: _power(-8, 1/3) is -2, where std::pow alone would give NaN.
double _power(double x, double p) { return sign_of(x) * std::pow(std::fabs(x), p); }

double _hue_angle(double a, double b) {
  // atan2 gives -180 .. 180 and the modulo turns it to 0 .. 360, so -90 becomes 270.
  return floor_mod(std::atan2(b, a) * (180.0 / std::numbers::pi), 360.0);
}

Array hue_cam16(const Array& xyz, double white_nits, std::optional<double> adapting_nits, double surround) {
  // Worked out once per call, since the exp and pow in the terms do not depend on the colour.
  const Cam16Terms t = cam16_terms(white_nits, adapting_nits, surround);
  return each_colour(xyz, [&t](const Vec3& c) { return cam16_hue(c, t); });
}
Array hue_jzazbz(const Array& xyz, std::optional<double>) { return each_colour(xyz, jzazbz_hue); }
Array hue_ictcp(const Array& xyz, std::optional<double>) { return each_colour(xyz, ictcp_hue); }
Array hue_oklab(const Array& xyz, std::optional<double>) { return each_colour(xyz, oklab_hue); }
Array hue_dominant(const Array& xyz, std::optional<double>) { return each_colour(xyz, dominant_hue); }

double hue_cam16(const Vec3& xyz, double white_nits, std::optional<double> adapting_nits, double surround) {
  return cam16_hue(xyz, cam16_terms(white_nits, adapting_nits, surround));
}
double hue_jzazbz(const Vec3& xyz, std::optional<double>) { return jzazbz_hue(xyz); }
double hue_ictcp(const Vec3& xyz, std::optional<double>) { return ictcp_hue(xyz); }
double hue_oklab(const Vec3& xyz, std::optional<double>) { return oklab_hue(xyz); }
double hue_dominant(const Vec3& xyz, std::optional<double>) { return dominant_hue(xyz); }

// set_model searches MODELS while hue_function searches this table, so a model must have the same
// key in both to be selectable and usable.
const std::array<HueModel, 5> HUE_MODELS = {{
    {"cam16", [](const Array& xyz, double white) { return hue_cam16(xyz, white); }},
    {"jzazbz", [](const Array& xyz, double white) { return hue_jzazbz(xyz, white); }},
    {"ictcp", [](const Array& xyz, double white) { return hue_ictcp(xyz, white); }},
    {"oklab", [](const Array& xyz, double white) { return hue_oklab(xyz, white); }},
    {"dominant", [](const Array& xyz, double white) { return hue_dominant(xyz, white); }},
}};

HueFunction hue_function(std::string_view model) {
  for (const auto& m : HUE_MODELS)
    if (m.key == model) return m.fn;
  // An empty name ends here too, as the model in use is not filled in at this level.
  throw std::out_of_range("no hue model '" + std::string(model) + "'");
}

std::string MODEL() { return std::string(MODELS[static_cast<std::size_t>(model_index().load())].key); }

std::string set_model(std::string_view name) {
  // An unknown name leaves the choice as it was, and the returned name tells the caller which
  // model is in use.
  for (std::size_t i = 0; i < MODELS.size(); ++i)
    if (MODELS[i].key == name) model_index().store(static_cast<int>(i));
  return MODEL();
}

// A given name is passed on unchecked. The result is a copy, so work that holds it keeps one model
// even if set_model runs meanwhile.
std::string resolve_model(std::string_view model) { return model.empty() ? MODEL() : std::string(model); }

}  // namespace pellium
