#include "pellium/frames/frames.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellium/dsp/eq.h"
#include "pellium/sphere/sphere.h"
#include "pellium/stems/stems.h"

namespace pellium {

namespace {

// Numbers and truth values as reals, the way arithmetic takes them.
double real_of(const Json& v, std::string_view key) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_double();
  throw std::invalid_argument("the setting \"" + std::string(key) + "\" is not a number");
}

// Equal by value: numbers (and truth values) by their numeric value, arrays
// element by element, anything else exactly.
bool same_value(const Json& a, const Json& b) {
  const bool an = a.is_number() || a.is_bool(), bn = b.is_number() || b.is_bool();
  if (an || bn) return an && bn && real_of(a, "") == real_of(b, "");
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

// min(1, max(0, v)) as the dynamic language's min and max take it: a NaN
// ends at 0.0.
double held_unit(double v) {
  double m = 0.0;
  if (v > m) m = v;
  return 1.0 < m ? 1.0 : m;
}

double nonneg(double dt) { return dt > 0.0 ? dt : 0.0; }

}  // namespace

FrameMaker::FrameMaker(RingAnalyzer& analyzer, const Settings& settings)
    : an(analyzer), s(settings), _share(std::make_shared<RingArray>()) {
  _share->fill(0.5f);
}

double FrameMaker::bpm() const {
  const Json* automatic = s.find("tempo_auto");
  if (automatic == nullptr || automatic->truthy()) return an.bpm();
  const Json* typed = s.find("bpm");
  return typed ? real_of(*typed, "bpm") : 120.0;
}

double FrameMaker::take_orbit() {
  const double o = _orbit;
  _orbit = 0.0;
  return o;
}

FrameValues FrameMaker::operator()(double dt) {
  auto truth = [&](std::string_view key, bool fallback) {
    const Json* v = s.find(key);
    return v ? v->truthy() : fallback;
  };
  auto real = [&](std::string_view key, double fallback) {
    const Json* v = s.find(key);
    return v ? real_of(*v, key) : fallback;
  };
  auto by_key = [&](std::string_view key) { return real_of(s.at(key), key); };
  auto flag = [](bool b) { return b ? 1.0 : 0.0; };

  // 1-2. The axis table, rebuilt only when the size settings change.
  const Json* eq = s.find("eq");
  // Built in two statements, not one `?:`: a missing slider key throws while
  // the braced list is half built, and inside a conditional GCC then
  // destroys the other branch's list, which was never built.
  Json key;
  if (eq)
    key = Json::array({"eq", *eq});
  else
    key = Json::array({"sliders", s.at("bass"), s.at("mid"), s.at("treble")});
  if (!_axis_key || !same_value(key, *_axis_key)) {
    // The key is kept only with the table made from it: a size setting that
    // fails here must fail again next frame, not leave a frame without a table.
    if (eq) {
      axis = std::make_shared<const AxisTable>(axis_of_eq(eq_points(*eq)));
    } else {
      auto size_of = [&](std::string_view k) { return std::pow(4.0, 2.0 * by_key(k) - 1.0); };
      axis = std::make_shared<const AxisTable>(axis_of_radius(size_of("bass"), size_of("mid"), size_of("treble")));
    }
    _axis_key = std::move(key);
  }

  // 3-4. What the analyser keeps and how it weighs the rings.
  const bool wave_on = s.at("waveform").truthy();
  an.waveform.store(wave_on);
  an.set_weight_curve(s.find("weq"));

  // 5-7. The rise multipliers go into the drives (folded) only for 8-bit
  // output without the kernel; otherwise they go to the renderer.
  const bool rise = truth("rise", true);
  const double kernel = rise && truth("rise_kernel", true) ? GAMMA_SIGMA : 0.0;
  const bool fold = rise && kernel == 0.0 && !hdr;

  // 8-9.
  // Read one by one so a record with several bad keys always names the same one.
  const double decay = by_key("decay");
  const double gate = by_key("gate");
  const double tempo = bpm();
  const FrameDrives drives = an.frame(dt, decay, gate, tempo, fold);
  const int nb = drives.nb;
  const auto nu = static_cast<std::size_t>(nb);

  // 10.
  auto gamma = std::make_shared<RingArray>();
  gamma->fill(1.0f);
  if (rise && !fold) {
    const auto& g = an.gamma;
    for (std::size_t k = 0; k < nu && k < g.size(); ++k) (*gamma)[k] = static_cast<float>(g[k]);
  }

  // 11-14. Stem shares: both halves of the diffusion count as the whole.
  bool whole = truth("blend", true);
  const bool bv = truth("blend_vocal", false);
  const bool bi = truth("blend_inst", false);
  whole = whole || (bv && bi);
  const bool per_stem = !whole && (bv || bi) && levels && levels->available.load();
  if (levels) {
    levels->wanted.store(per_stem);
    levels->set_rings(an.want_nb.load());
  }
  if (per_stem) {
    std::vector<std::string> picks{"vocal", "inst"};
    if (!stems::is_off(s)) {
      if (const Json* chosen = s.find("stem_picks")) picks = texts_of(*chosen);
    }
    if (const auto now = levels->share(nb, picks)) {
      const RingFlags& fresh = an.fresh;
      for (std::size_t k = 0; k < nu && k < now->size(); ++k)
        if (fresh[k]) (*_share)[k] = static_cast<float>((*now)[k]);
    }
  }

  // 15-17.
  _clock += nonneg(dt);
  const bool orb = truth("orb", false);
  const bool ball = truth("sphere", false) || orb;
  const bool room = truth("sphere_room", false);
  if (ball && room && truth("sphere_orbit", false)) _orbit += ORBIT_DEG_PER_S * nonneg(dt);

  // 18.
  const HistorySnapshot h = an.history();
  auto hist = std::make_shared<HistoryRows>();
  for (std::size_t c = 0; c < static_cast<std::size_t>(HIST); ++c)
    (*hist)[c] = {h.hist_min[c], h.hist_max[c], h.hist_tone[c]};

  // 19.
  FrameValues f;
  f.drive = drives.drive;
  f.gamma = std::move(gamma);
  f.kernel = kernel;
  f.axis = axis;
  f.hist = std::move(hist);
  f.head = static_cast<double>(h.hist_head);
  f.rings = static_cast<double>(nb);
  f.alpha = 1.0 - by_key("alpha");
  f.scale = 0.25 + 1.5 * by_key("size");
  f.offset = {by_key("posx") - 0.5, by_key("posy") - 0.5};
  f.backdrop = flag(s.at("backdrop").truthy());
  f.wave = flag(wave_on);
  f.blend = flag(whole);
  f.stem_blend = {flag(per_stem && bv), flag(per_stem && bi)};
  f.share = _share;
  f.shape = flag(truth("rect", false));
  f.fit = flag(truth("rect_fit", false));
  f.invert = flag(truth("invert", false));
  f.sphere = flag(ball);
  f.orb = flag(orb);
  f.relief = flag(orb);
  f.reflect = flag(truth("sphere_reflect", true));
  f.smoke = held_unit(real("sphere_smoke", 0.5));
  f.room = flag(room);
  f.yaw = real("sphere_yaw", 0.0) + _orbit;
  f.pitch = real("sphere_pitch", sphere::PITCH_HOME);
  f.sharp = held_unit(real("sphere_sharp", 0.0));
  f.time = _clock;
  return f;
}

}  // namespace pellium
