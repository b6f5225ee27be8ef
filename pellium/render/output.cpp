/*
 * Maps places on the sound's axis to colour for the 8-bit and the scRGB picture. An Output checks
 * its colour table once, then looks colours up with legs_rgb and passes them through its matrix.
 * sdr_output and make_sdr_output_ahead share one mutex-guarded store keyed by hue model: finished
 * outputs in one map, futures of those being made in another. hdr_output stores nothing and builds
 * a new Output at each call.
 */
#include "pellium/render/output.h"

#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "pellium/base/numbers.h"
#include "pellium/spectrum/hue.h"

namespace pellium {
namespace {

// The larger of two values, the first kept unless the second is larger (so a
// NaN second value gives the first).
double larger(double first, double second) { return second > first ? second : first; }

// Runs while the first member, bounds, is initialised and table_ is still unmoved, so both shapes
// are checked before the table is taken. A null pointer counts as the shape none and raises the
// same std::invalid_argument.
std::shared_ptr<const Array> checked_bounds(std::shared_ptr<const Array> bounds,
                                            const std::shared_ptr<const FloatArray>& table) {
  const Shape none{0};
  const Shape& ts = table ? table->shape() : none;
  const Shape& bs = bounds ? bounds->shape() : none;
  const bool table_ok = ts.size() == 2 && ts[0] == LEGS && ts[1] == LEG_ENTRIES;
  const bool bounds_ok = bs.size() == 1 && bs[0] == LEGS + 1;
  if (!table_ok || !bounds_ok)
    throw std::invalid_argument("colour table of shape " + shape_text(ts) + ", bounds " + shape_text(bs));
  return bounds;
}

std::shared_ptr<const FloatArray> as_float(const Array& table) {
  std::vector<float> v(table.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(table[i]);
  return std::make_shared<const FloatArray>(table.shape(), std::move(v));
}

}  // namespace

// A NaN fails both clamp tests and comes out as NaN. For 0.5 the power branch gives about 0.735,
// which hue_rgb scales by 255 and rounds to 188.
double srgb_encode(double c) {
  c = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

double srgb_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

Output::Output(std::shared_ptr<const Array> bounds_, std::shared_ptr<const FloatArray> table_,
               std::optional<Mat3> matrix_, bool linear_, double scale_, double peak_, std::string name_)
    : bounds(checked_bounds(std::move(bounds_), table_)),
      table(std::move(table_)),
      matrix(matrix_ ? *matrix_ : IDENTITY3),
      linear(linear_),
      scale(scale_),
      peak(larger(1.0, peak_)),
      name(std::move(name_)) {}

Output::Output(const ColourTable& colours, std::optional<Mat3> matrix_, bool linear_, double scale_, double peak_,
               std::string name_)
    : Output(colours.bounds, colours.table, matrix_, linear_, scale_, peak_, std::move(name_)) {}

Output::Output(const Array& bounds_, const Array& table_, std::optional<Mat3> matrix_, bool linear_, double scale_,
               double peak_, std::string name_)
    : Output(std::make_shared<const Array>(bounds_), as_float(table_), matrix_, linear_, scale_, peak_,
             std::move(name_)) {}

Vec3 Output::colour(double f) const { return mul(matrix, legs_rgb(*bounds, *table, f)); }

Array Output::colour(const Array& f) const {
  Array rgb = legs_rgb(*bounds, *table, f);
  double* p = rgb.data();
  // legs_rgb gives three values per fraction, so a step of 3 keeps each triple together while the
  // matrix result overwrites it in place.
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    const Vec3 c = mul(matrix, Vec3{p[i], p[i + 1], p[i + 2]});
    p[i] = c[0];
    p[i + 1] = c[1];
    p[i + 2] = c[2];
  }
  return rgb;
}

namespace {

using OutputPtr = std::shared_ptr<const Output>;

// sdr_output's outputs by hue model, and those being made ahead (each on a
// thread of its own that never takes the lock).
struct SdrOutputs {
  std::mutex mutex;
  std::map<std::string, OutputPtr> made;
  std::map<std::string, std::shared_future<OutputPtr>> making;
};

SdrOutputs& sdr_outputs() {
  static SdrOutputs outputs;
  return outputs;
}

OutputPtr make_sdr_output(const std::string& model) {
  return std::make_shared<const Output>(axis_legs(SRGB, SDR_WHITE_NITS, model, LEG_ENTRIES));
}

}  // namespace

std::shared_ptr<const Output> sdr_output() {
  // Asked for on every frame of the 8-bit picture: after the first call per
  // hue model it is one lookup.
  SdrOutputs& all = sdr_outputs();
  // Read once, so that the lookup, the making and the storing use one key even if the model in use
  // changes meanwhile.
  const std::string model = MODEL();
  std::shared_future<OutputPtr> ahead;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    if (auto it = all.made.find(model); it != all.made.end()) return it->second;
    if (auto it = all.making.find(model); it != all.making.end()) ahead = it->second;
  }
  // The wait and the making run without the lock, so callers asking for a finished output are not
  // held up. Two threads may then make the same model; emplace keeps the first, and both return
  // that object.
  OutputPtr made;
  if (ahead.valid()) {
    try {
      made = ahead.get();
    } catch (...) {
      // Made again below, where a lasting error is this call's.
    }
  }
  if (!made) made = make_sdr_output(model);
  std::lock_guard<std::mutex> lock(all.mutex);
  if (ahead.valid()) all.making.erase(model);  // its thread has returned: the wait for it is short
  return all.made.emplace(model, std::move(made)).first->second;  // a concurrent maker's entry wins
}

std::shared_future<std::shared_ptr<const Output>> make_sdr_output_ahead() {
  SdrOutputs& all = sdr_outputs();
  const std::string model = MODEL();
  // Held from the check to the emplace, so two callers cannot both start a making for one model.
  // The lambda copies model because its thread can outlive this call.
  std::lock_guard<std::mutex> lock(all.mutex);
  if (all.made.count(model) || all.making.count(model)) return {};
  try {
    auto making = std::async(std::launch::async, [model] { return make_sdr_output(model); }).share();
    all.making.emplace(model, making);
    return making;
  } catch (const std::system_error&) {
    return {};  // no thread: the first frame makes it
  }
}

void _forget_sdr_outputs() {
  SdrOutputs& all = sdr_outputs();
  std::lock_guard<std::mutex> lock(all.mutex);
  // Unlike get, wait does not rethrow the error of a failed making. Waiting under the lock cannot
  // deadlock, since the making threads never take it.
  for (auto& [model, making] : all.making) making.wait();
  all.making.clear();
  all.made.clear();
}

Output hdr_output(const Gamut& gamut, double level_nits, double peak_nits, std::optional<double> table_nits,
                  std::string_view model) {
  const double level = larger(1.0, level_nits);
  const double judged = (table_nits && *table_nits != 0.0) ? *table_nits : level;
  const ColourTable colours = axis_legs(gamut, judged, model, LEG_ENTRIES);
  std::string name = "HDR scRGB, " + std::to_string(round_half_even_int(level)) + " cd/m2, peak " +
                     std::to_string(round_half_even_int(peak_nits));
  // With level 200 and peak 1000, scale is 2.5 and peak 5; a peak below the level gives 1.
  return Output(colours, convert_matrix(gamut, SRGB), true, level / 80.0, larger(1.0, peak_nits / level),
                std::move(name));
}

std::array<int, 3> hue_rgb(double f) {
  const Vec3 lin = sdr_output()->colour(f);
  std::array<int, 3> out{};
  for (int c = 0; c < 3; ++c) {
    out[c] = static_cast<int>(round_half_even_int(srgb_encode(lin[c]) * 255.0));
  }
  return out;
}

}  // namespace pellium
