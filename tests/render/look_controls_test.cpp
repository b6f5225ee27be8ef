// The look controls of the shape and ball boxes against the picture they
// give: each control is switched on the program's default settings (and on
// them with the rectangle layout), the frame maker turns the settings into
// frame values, every ring is lit, and the ring drawing draws them on a tall
// and on a wide window. A control whose help says it changes nothing in the
// picture must leave every such picture as it was, and a control whose help
// promises a look must change at least one of them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pellium/app/store.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/frames/frames.h"
#include "pellium/render/ringgl.h"
#include "pellium/settings/tables.h"
#include "tests/render/gl_support.h"
#include "tests/support/manual_clock.h"

namespace pellium {
namespace {

using testing::Target;

constexpr std::string_view NOTHING = "changes nothing in the picture";

std::string_view help(std::string_view key) {
  for (const auto& [k, text] : app::INFO)
    if (k == key) return text;
  ADD_FAILURE() << "no help for " << key;
  return {};
}

class LookControls : public testing::GlTest {
 protected:
  // The picture of `s` on a w x h window, every ring lit.
  std::vector<float> picture(const Settings& s, int w, int h) {
    pellium::testing::ManualClock clock;
    RingAnalyzer an(clock.clock());
    an.set_rings(64);
    an.reset_stream(48000.0);
    FrameMaker fm(an, s);
    fm(1.0 / 60);
    FrameValues f = fm(1.0 / 60);
    auto lit = std::make_shared<RingArray>();
    lit->fill(0.0f);
    for (int k = 0; k < static_cast<int>(f.rings); ++k) (*lit)[static_cast<std::size_t>(k)] = 0.8f;
    f.drive = lit;
    Target t(*gl, w, h);
    EXPECT_TRUE(t.complete);
    ring->draw(f, w, h, false, nullptr);
    t.read();
    return t.pixels;
  }
  std::unique_ptr<RingGL> ring;
};

TEST_F(LookControls, EachChangesThePictureExactlyWhenItsHelpSaysSo) {
  struct Case {
    const char* key;
    Json off, on;
  } cases[] = {
      {"rect", false, true},          {"rect_fit", false, true},      {"sphere", false, true},
      {"orb", false, true},           {"sphere_room", false, true},   {"sphere_reflect", false, true},
      {"sphere_orbit", false, true},  {"sphere_sharp", 0.0, 1.0},     {"sphere_smoke", 0.0, 1.0},
  };
  ring = std::make_unique<RingGL>();
  const std::vector<std::pair<int, int>> windows = {{300, 500}, {640, 360}};
  // The ball's controls count only with the ball on, the fit only with the
  // rectangle: each control is tried on bases where its box is usable.
  std::vector<std::pair<std::string, Settings>> bases;
  bases.emplace_back("defaults", app::default_settings());
  for (const char* shape : {"rect", "sphere", "orb"}) {
    Settings s = app::default_settings();
    s.set(shape, true);
    bases.emplace_back(std::string("with ") + shape, std::move(s));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string_view text = help(c.key);
    const bool says_nothing = text.find(NOTHING) != std::string_view::npos;
    bool changed = false;
    for (auto& [name, base] : bases)
      for (const auto& [w, h] : windows) {
        Settings off = base, on = base;
        off.set(c.key, c.off);
        on.set(c.key, c.on);
        const bool differs = picture(off, w, h) != picture(on, w, h);
        if (says_nothing) {
          EXPECT_FALSE(differs) << name << ", " << w << " x " << h << ": " << text;
        }
        changed = changed || differs;
      }
    if (!says_nothing) {
      EXPECT_TRUE(changed) << "no picture changed, yet the help says: " << text;
    }
  }
  ring.reset();
}

}  // namespace
}  // namespace pellium
