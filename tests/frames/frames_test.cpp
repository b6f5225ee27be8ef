/*
 * Drives a FrameMaker one frame at a time and compares the FrameValues it returns. A call takes
 * the elapsed seconds, reads the settings record as it stands at that moment, passes what concerns
 * the analyser on to it, and gathers drives, shares, history and axis table into the result. The
 * tests therefore change a setting or plant band powers first and call afterwards. Clock, orbit
 * and shares live in the frame maker and carry over from call to call, so the order of calls
 * within a test matters. All timing comes from a manual clock, which moves only when a test
 * advances it.
 */
#include "pellium/frames/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pellium/dsp/axis_table.h"
#include "pellium/dsp/eq.h"
#include "pellium/sphere/sphere.h"
#include "tests/support/manual_clock.h"

namespace pellium {
namespace {

// The keys every record of the settings store holds that the frame maker
// reads by key.
Settings base_settings() {
  Settings s;
  s.set("decay", 0.5);
  s.set("gate", 0.25);
  s.set("alpha", 0.1);
  s.set("size", 0.5);
  s.set("posx", 0.5);
  s.set("posy", 0.5);
  s.set("waveform", true);
  s.set("backdrop", true);
  // With a line under "eq" the axis table comes from that line, so the sliders "bass", "mid" and
  // "treble" can be absent here. Tests that need the sliders build a record without this key.
  s.set("eq", eq_to_json(EQ_DEFAULT));
  return s;
}

// The members build on one another in declaration order: the analyser takes the clock, and the
// frame maker takes the analyser and the settings. Moving a declaration would hand a constructor
// something that is not built yet. Tests write to s after fm exists and expect the next frame to
// see it.
class Frames : public ::testing::Test {
 protected:
  testing::ManualClock clock;
  RingAnalyzer an{clock.clock()};
  Settings s = base_settings();
  FrameMaker fm{an, s};

  // A ring count for the analyser, applied at once.
  void rings(int nb) {
    // The reset comes second so that the stream starts again with the new count.
    an.set_rings(nb);
    an.reset_stream(48000.0);
  }
  // One ring lit, as if its band had just been analysed.
  void light(int k) {
    // The band fields are written under the analyser's lock, as a group. The time stamp comes from
    // the manual clock, so the planted band counts as heard at this very moment until a test
    // advances the clock.
    std::lock_guard<std::mutex> g(an.lock);
    an.band_pow[static_cast<std::size_t>(k)] = 1e-2;
    an.in_sq = 1e-2;
    an.in_n = 1;
    an.last_audio.store(clock.now());
  }
};

// Checks the mapping from settings to frame values twice: first with only the base keys changed,
// then with the optional keys set. The opacity is turned round, so alpha 0.3 gives 0.7, and the
// position is measured from the middle, so posx 0.2 gives -0.3.
TEST_F(Frames, ValuesFromTheSettings) {
  s.set("alpha", 0.3);
  s.set("size", 1.0);
  s.set("posx", 0.2);
  s.set("posy", 0.9);
  s.set("backdrop", false);
  rings(37);
  const FrameValues f = fm(0.016);
  EXPECT_EQ(f.rings, 37.0);
  EXPECT_DOUBLE_EQ(f.alpha, 0.7);
  EXPECT_DOUBLE_EQ(f.scale, 1.75);
  EXPECT_DOUBLE_EQ(f.offset[0], 0.2 - 0.5);
  EXPECT_DOUBLE_EQ(f.offset[1], 0.9 - 0.5);
  EXPECT_EQ(f.backdrop, 0.0);
  EXPECT_EQ(f.wave, 1.0);
  // The frame time is the running sum of the elapsed seconds: 0.016 after this call and 0.032
  // after the second one.
  EXPECT_EQ(f.time, 0.016);
  // Defaults of the keys a record need not hold.
  EXPECT_EQ(f.kernel, GAMMA_SIGMA);
  EXPECT_EQ(f.blend, 1.0);
  EXPECT_EQ(f.stem_blend, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(f.shape, 0.0);
  EXPECT_EQ(f.fit, 0.0);
  EXPECT_EQ(f.invert, 0.0);
  EXPECT_EQ(f.sphere, 0.0);
  EXPECT_EQ(f.orb, 0.0);
  EXPECT_EQ(f.relief, 0.0);
  EXPECT_EQ(f.reflect, 1.0);
  EXPECT_EQ(f.smoke, 0.5);
  EXPECT_EQ(f.room, 0.0);
  EXPECT_EQ(f.yaw, 0.0);
  EXPECT_EQ(f.pitch, sphere::PITCH_HOME);
  EXPECT_EQ(f.pitch, -6.4114005255436455);
  EXPECT_EQ(f.sharp, 0.0);
  // A fresh frame maker's shares are all 0.5.
  for (const float v : *f.share) ASSERT_EQ(v, 0.5f);

  // Optional keys are read leniently: whole numbers such as 1 and 90 serve as a choice or an
  // angle, and a non-empty string counts as true.
  s.set("rect", true);
  s.set("rect_fit", 1);
  s.set("invert", "yes");  // taken by its truth
  s.set("sphere_reflect", false);
  s.set("sphere_yaw", 90);
  s.set("sphere_pitch", 12.5);
  s.set("waveform", false);
  const FrameValues g = fm(0.016);
  EXPECT_EQ(g.shape, 1.0);
  EXPECT_EQ(g.fit, 1.0);
  EXPECT_EQ(g.invert, 1.0);
  EXPECT_EQ(g.reflect, 0.0);
  EXPECT_EQ(g.yaw, 90.0);
  EXPECT_EQ(g.pitch, 12.5);
  EXPECT_EQ(g.wave, 0.0);
  EXPECT_FALSE(an.waveform.load()) << "the analyser stops its history";
  EXPECT_EQ(g.time, 0.032);
}

// Leaves out one required key at a time and expects an error that carries that key, both as a
// field and inside its message. A missing key and a value of the wrong type are told apart: the
// first raises MissingSetting, the second std::invalid_argument.
TEST_F(Frames, MissingKeysAreErrors) {
  for (const std::string key : {"waveform", "backdrop", "decay", "gate", "alpha", "size", "posx", "posy"}) {
    Settings t;
    // Settings are copied entry by entry without the key under test, so exactly one key is missing
    // in each round.
    for (const auto& [k, v] : base_settings())
      if (k != key) t.set(k, v);
    RingAnalyzer a;
    FrameMaker m(a, t);
    try {
      m(0.01);
      ADD_FAILURE() << "no error without " << key;
    } catch (const MissingSetting& e) {
      EXPECT_EQ(e.key(), key);
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos);
    }
  }
  // Without "eq", the three size sliders are needed.
  Settings t;
  for (const auto& [k, v] : base_settings())
    if (k != "eq") t.set(k, v);
  // "treble" is still absent here, so the fallback to the sliders has to fail with MissingSetting.
  t.set("bass", 0.5);
  t.set("mid", 0.5);
  RingAnalyzer a;
  FrameMaker m(a, t);
  EXPECT_THROW(m(0.01), MissingSetting);
  // All three sliders are present from here on, which leaves the text in "size" as the only cause
  // of the error.
  t.set("size", "big");
  t.set("treble", 0.5);
  EXPECT_THROW(m(0.01), std::invalid_argument) << "a slider that is not a number";

  // A size slider that is not a number fails every frame until it is one:
  // no frame goes out without an axis table.
  Settings u;
  for (const auto& [k, v] : base_settings())
    if (k != "eq") u.set(k, v);
  u.set("bass", "big");
  u.set("mid", 0.5);
  u.set("treble", 0.5);
  RingAnalyzer a3;
  FrameMaker m3(a3, u);
  EXPECT_THROW(m3(0.01), std::invalid_argument);
  EXPECT_THROW(m3(0.01), std::invalid_argument) << "the table that failed is tried again";
  // Correcting the slider is enough to recover: the same frame maker builds the table on its next
  // call, and 0.5 on each slider gives radius 1 for all three bands.
  u.set("bass", 0.5);
  const FrameValues f = m3(0.01);
  ASSERT_NE(f.axis, nullptr);
  EXPECT_EQ(*f.axis, axis_of_radius(1.0, 1.0, 1.0));
}

// The axis table is cached and shared by pointer. Comparing the pointers shows whether it was
// rebuilt, and comparing what they point to shows whether it is right. A changed line yields a new
// table instead of overwriting the old one, so records already handed out stay valid.
TEST_F(Frames, AxisTableFollowsTheSizeSettings) {
  const FrameValues a = fm(0.01);
  EXPECT_EQ(*a.axis, axis_of_eq(EQ_DEFAULT));
  const FrameValues b = fm(0.01);
  EXPECT_EQ(b.axis, a.axis) << "the same line: the same table";

  EqPoints line = EQ_DEFAULT;
  line[2].gain = 3.0;
  s.set("eq", eq_to_json(line));
  const FrameValues c = fm(0.01);
  EXPECT_NE(c.axis, a.axis);
  EXPECT_EQ(*c.axis, axis_of_eq(line));
  EXPECT_EQ(*a.axis, axis_of_eq(EQ_DEFAULT)) << "a held record keeps its table";

  // The same line written with whole numbers is the same line.
  Json whole = eq_to_json(line);
  // Element 1 of a point is its gain, so this swaps 3.0 for the integer 3. The cache must compare
  // the parsed points and not the JSON values, or the table would be rebuilt for nothing.
  whole.as_array()[2].as_array()[1] = Json(3);
  s.set("eq", whole);
  EXPECT_EQ(fm(0.01).axis, c.axis);

  // Without a line: the three size sliders; 0.5 each is the unit table.
  Settings t;
  for (const auto& [k, v] : base_settings())
    if (k != "eq") t.set(k, v);
  t.set("bass", 0.5);
  t.set("mid", 0.5);
  t.set("treble", 0.5);
  RingAnalyzer a2;
  FrameMaker m(a2, t);
  const FrameValues d = m(0.01);
  EXPECT_EQ(*d.axis, axis_of_radius(1.0, 1.0, 1.0));
  // The slider ends map to a quarter and to four times the unit radius: bass 0 gives 0.25, mid 0.5
  // gives 1 and treble 1 gives 4.
  t.set("bass", 0.0);
  t.set("treble", 1.0);
  const FrameValues e = m(0.01);
  EXPECT_EQ(*e.axis, axis_of_radius(0.25, 1.0, 4.0));
  EXPECT_EQ(m(0.01).axis, e.axis);
}

// The rise multipliers are folded into the drives in just one of these cases: rise on, its kernel
// off and HDR off. The kernel value is non-zero only when both switches are on, and an absent
// switch counts as on.
TEST_F(Frames, RiseMultipliersFoldedOrHandedOn) {
  const struct {
    Json rise, rise_kernel;
    bool hdr;
    double kernel;
    bool folded;
  } cases[] = {
      {true, true, false, GAMMA_SIGMA, false},
      {true, false, false, 0.0, true},
      {true, false, true, 0.0, false},
      {false, true, false, 0.0, false},
      {false, false, true, 0.0, false},
      {Json(), Json(), false, GAMMA_SIGMA, false},  // both absent: on
  };
  for (const auto& c : cases) {
    Settings t = base_settings();
    if (!c.rise.is_null()) t.set("rise", c.rise);
    if (!c.rise_kernel.is_null()) t.set("rise_kernel", c.rise_kernel);
    RingAnalyzer a;
    FrameMaker m(a, t);
    m.hdr = c.hdr;
    const FrameValues f = m(0.01);
    EXPECT_EQ(f.kernel, c.kernel);
    // Folded, the analyser hands back a new array with the multipliers in;
    // otherwise its stored drives themselves.
    EXPECT_EQ(f.drive != a.drive, c.folded);
    for (const float v : *f.gamma) ASSERT_EQ(v, 1.0f);
  }
}

TEST_F(Frames, TempoOfTheFrames) {
  EXPECT_EQ(fm.bpm(), 120.0) << "the analyser's, which has no tracker yet";
  s.set("tempo_auto", false);
  EXPECT_EQ(fm.bpm(), 120.0) << "no typed tempo: 120";
  // A typed tempo counts only while "tempo_auto" is off. At 90 beats a minute one beat lasts 60 /
  // 90, about 0.667 seconds, which is the step used for the fade below.
  s.set("bpm", 90);
  EXPECT_EQ(fm.bpm(), 90.0);
  // The frames fade by it: one beat at decay 0.5 takes the drive to 1 %.
  light(0);
  // A frame of zero length takes up the lit ring without fading it, so the next frame starts from
  // the full drive. Its single beat then brings ring 0 down to 0.01.
  fm(0.0);
  clock.advance(1.0);
  EXPECT_NEAR((*fm(60.0 / 90.0).drive)[0], 0.01, 1e-6);
}

// The orbit turns 6 degrees a second and is added to the yaw setting: ten frames of 0.1 s turn 10
// into 16. It advances only with the room on and a ball shown, and either "sphere" or "orb"
// provides that ball.
TEST_F(Frames, OrbitClockAndNegativeTime) {
  s.set("sphere", true);
  s.set("sphere_room", true);
  s.set("sphere_orbit", true);
  s.set("sphere_yaw", 10.0);
  FrameValues f;
  for (int i = 0; i < 10; ++i) f = fm(0.1);
  EXPECT_NEAR(fm._orbit, 6.0, 1e-12);
  EXPECT_NEAR(f.yaw, 16.0, 1e-12);
  EXPECT_EQ(f.sphere, 1.0);
  EXPECT_EQ(f.room, 1.0);
  // take_orbit hands over the angle gathered so far and sets it back to zero. The next 0.1 s
  // therefore starts from the plain yaw setting and gives 10 + 0.6.
  EXPECT_NEAR(fm.take_orbit(), 6.0, 1e-12);
  EXPECT_EQ(fm._orbit, 0.0);
  EXPECT_NEAR(fm(0.1).yaw, 10.6, 1e-12);

  // Negative or missing time moves neither clock nor orbit.
  const double t0 = fm._clock, o0 = fm._orbit;
  fm(-0.1);
  // NaN stands for a missing frame time. Added to the running sums it would turn them into NaN for
  // good, so it has to count as no time at all.
  fm(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(fm._clock, t0);
  EXPECT_EQ(fm._orbit, o0);

  // No orbit without the room, or without the ball.
  s.set("sphere_room", false);
  fm(1.0);
  EXPECT_EQ(fm._orbit, o0);
  s.set("sphere_room", true);
  s.set("sphere", false);
  fm(1.0);
  EXPECT_EQ(fm._orbit, o0);
  s.set("orb", true);  // the orb is a ball too
  const FrameValues g = fm(1.0);
  EXPECT_NEAR(fm._orbit, o0 + 6.0, 1e-12);
  EXPECT_EQ(g.sphere, 1.0);
  EXPECT_EQ(g.orb, 1.0);
  EXPECT_EQ(g.relief, 1.0);
}

// Both values are clamped to the range 0 to 1, and NaN becomes 0, so a bad setting never reaches
// the frame values.
TEST_F(Frames, SmokeAndSharpnessAreHeld) {
  const struct {
    double v, held;
  } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.3, 0.3}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const auto& c : cases) {
    s.set("sphere_smoke", c.v);
    s.set("sphere_sharp", c.v);
    const FrameValues f = fm(0.01);
    EXPECT_EQ(f.smoke, c.held) << c.v;
    EXPECT_EQ(f.sharp, c.held) << c.v;
  }
}

// Follows data both ways: the weight line goes from the settings to the analyser, and the history
// comes back as one min, max and tone triple per column. A null "weq" removes the weight line
// again.
TEST_F(Frames, HistoryAndWeightLineReachTheAnalyser) {
  rings(10);
  std::vector<double> x(2000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.4 * std::sin(0.01 * static_cast<double>(i));
  an.feed(x);
  EqPoints w = EQ_DEFAULT;
  w[5].gain = 2.0;
  s.set("weq", eq_to_json(w));
  const FrameValues f = fm(0.01);
  EXPECT_EQ(an._wpoints, w);
  const auto h = an.history();
  EXPECT_EQ(f.head, static_cast<double>(h.hist_head));
  for (int c = 0; c < HIST; ++c) {
    ASSERT_EQ((*f.hist)[c][0], h.hist_min[c]);
    ASSERT_EQ((*f.hist)[c][1], h.hist_max[c]);
    ASSERT_EQ((*f.hist)[c][2], h.hist_tone[c]);
  }
  s.set("weq", Json());
  fm(0.01);
  EXPECT_FALSE(an._wpoints);
}

// Attaches stem levels that share the fixture's clock, so the age of stem data and of audio is
// measured on one time line. The base members are built first, which is why the initializer can
// use the clock.
class FramesWithStems : public Frames {
 protected:
  std::shared_ptr<StemLevels> stems = std::make_shared<StemLevels>(clock.clock());

  void SetUp() override {
    fm.levels = stems;
    rings(10);
    stems->set_rings(10);
    stems->reset_stream(48000.0);
    stems->available.store(true);
    // An absent "blend" counts as on, so it is switched off here to let the vocal and instrumental
    // switches decide.
    s.set("blend", false);
  }
  // Vocal and instrumental band powers per ring, fed just now.
  void stem_powers(const std::vector<double>& vocal, const std::vector<double>& inst) {
    const std::vector<double>* src[2] = {&vocal, &inst};
    for (int c = 0; c < 2; ++c) {
      RingAnalyzer& a = *stems->an[static_cast<std::size_t>(c)];
      std::lock_guard<std::mutex> g(a.lock);
      // Only the rings given are overwritten. A vector shorter than the ring count leaves the
      // later rings at their earlier powers.
      std::copy(src[c]->begin(), src[c]->end(), a.band_pow.begin());
    }
    stems->fed.store(clock.now());
  }
};

// With both halves switched on the frame falls back to the plain mix, and the stem levels are not
// even asked for.
TEST_F(FramesWithStems, BothHalvesAreTheWholeSound) {
  s.set("blend_vocal", true);
  s.set("blend_inst", true);
  const FrameValues f = fm(0.01);
  EXPECT_EQ(f.blend, 1.0);
  EXPECT_EQ(f.stem_blend, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_FALSE(stems->wanted.load());
}

// A ring's share is the vocal part of its stem power, taken at the moment the ring lights and then
// held. Powers of 3e-6 and 1e-6 give 3 / 4 = 0.75.
TEST_F(FramesWithStems, SharesLatchWhenARingLights) {
  s.set("blend_vocal", true);
  s.set("stems", "off");
  s.set("stem_picks", Json::array({"inst"}));  // not used while "stems" is off
  stem_powers({3e-6, 1e-6, 0.0}, {1e-6, 1e-6, 0.0});
  light(0);
  FrameValues f = fm(0.0);
  EXPECT_TRUE(stems->wanted.load());
  EXPECT_EQ(f.blend, 0.0);
  EXPECT_EQ(f.stem_blend, (std::array<double, 2>{1.0, 0.0}));
  EXPECT_EQ((*f.share)[0], 0.75f) << "lit anew: latched";
  EXPECT_EQ((*f.share)[1], 0.5f) << "not lit: kept";

  // Ring 0 stays lit without being lit anew: it keeps its share.
  stem_powers({1e-6, 0.0}, {3e-6, 4e-6});
  {
    std::lock_guard<std::mutex> g(an.lock);
    an.band_pow[0] = 1e-3;
    an.band_pow[1] = 1e-3;
    an.last_audio.store(clock.now());
  }
  f = fm(0.0);
  EXPECT_FALSE(an.fresh[0]);
  EXPECT_EQ((*f.share)[0], 0.75f);
  EXPECT_EQ((*f.share)[1], 0.0f) << "lit anew: latched";

  // No answer (fed too long ago): nothing changes.
  clock.advance(0.6);
  light(2);
  const FrameValues g = fm(0.0);
  EXPECT_TRUE(an.fresh[2]);
  EXPECT_EQ((*g.share)[2], 0.5f);
  EXPECT_EQ(g.share, f.share) << "one array, changed in place";

  // A chosen split uses the picked stems.
  s.set("stems", "demucs");
  // Equal powers would give a share of 0.5 if both stems counted. With only "inst" picked the
  // vocal part drops out, and the share is 0.
  stem_powers({0.0, 0.0, 0.0, 2e-6}, {0.0, 0.0, 0.0, 2e-6});
  light(3);
  EXPECT_EQ((*fm(0.0).share)[3], 0.0f) << "only the instruments picked";
}

TEST_F(FramesWithStems, StemLevelsFollowTheWantedRingCount) {
  s.set("blend_vocal", true);
  stems->available.store(false);
  // The stream is not reset here, so this is only a wanted count. The frame must pass it on to
  // both stem analysers even while they are unavailable.
  an.set_rings(90);
  const FrameValues f = fm(0.0);
  EXPECT_FALSE(stems->wanted.load()) << "nothing to ask of levels that are not available";
  EXPECT_EQ(f.stem_blend, (std::array<double, 2>{0.0, 0.0}));
  for (const auto& a : stems->an) EXPECT_EQ(a->want_nb.load(), 90);
}

}  // namespace
}  // namespace pellium
