// The caption layer laid over the HDR picture at the desktop's white, the
// read-backs of the presented frame, and the pace of a drawing view.
#include <QImage>
#include <QOpenGLFramebufferObject>
#include <QPainter>
#include <QScreen>

#include <chrono>
#include <cmath>

#include "platform/display/linux_world.h"
#include "tests/hdrview/fixture.h"
#include "tests/support/realtime.h"

namespace pellium::hdrview::testing {
namespace {

// Paints three squares over the disc's middle: opaque white at (300, 160),
// white at alpha 128 (premultiplied 128, 128, 128, 128) at (330, 160), and
// nothing at (360, 160).
class Squares : public DevOverlayHook {
 public:
  void paint(QPainter& p, double, double, double) override {
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(300, 160, 20, 20), QColor(255, 255, 255, 255));
    p.fillRect(QRect(330, 160, 20, 20), QColor(255, 255, 255, 128));
    p.restore();
  }
};

struct Pixel {
  float r, g, b, a;
};
Pixel at(const hdr::Picture& pic, int x, int y) {
  const float* p = pic.at(y, x);
  return {p[0], p[1], p[2], p[3]};
}

class HdrLayerTest : public HdrViewTest {
 protected:
  // Waits for `n` more frames.
  bool more_frames(int n) {
    const int until = frames + n;
    return QTest::qWaitFor([&] { return frames >= until || !reasons.empty(); }, 10000) && frames >= until;
  }
};

TEST_F(HdrLayerTest, TheLayerLiesOverThePictureAtTheDesktopsWhite) {
  struct Case {
    std::optional<std::uint32_t> sdr_white_level;  // thousandths of 80 cd/m2
    float scale;
  } cases[] = {{1000, 1.0f}, {3000, 3.0f}, {std::nullopt, 2.5f}, {0, 2.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    auto layout = pellium::hdr::testing::one_hdr_monitor();
    layout.paths[0].sdr_white_level = c.sdr_white_level;
    world->set_layout(layout);
    frames = 0;
    TestView& v = make();
    auto squares = std::make_shared<Squares>();
    squares->visible = false;
    v.dev = squares;
    ASSERT_TRUE(show_until(v, 2)) << (reasons.empty() ? "" : reasons[0]);
    EXPECT_FALSE(v._layer) << "no layer without caption or visible panel";
    const hdr::Picture plain = v._presenter->read_shared_d3d();
    squares->visible = true;
    ASSERT_TRUE(more_frames(2));
    ASSERT_TRUE(v._layer);
    EXPECT_EQ(v._layer->width(), 640);
    const hdr::Picture laid = v._presenter->read_shared_d3d();

    const Pixel ring = at(plain, 310, 170), white = at(laid, 310, 170);
    EXPECT_FLOAT_EQ(white.r, c.scale);
    EXPECT_FLOAT_EQ(white.g, c.scale);
    EXPECT_FLOAT_EQ(white.b, c.scale);
    EXPECT_EQ(white.a, ring.a) << "the picture's alpha stays";

    const Pixel under = at(plain, 340, 170), half = at(laid, 340, 170);
    const float share = 128.0f / 255.0f;
    EXPECT_NEAR(half.r, c.scale * share + under.r * (1 - share), 4e-3f * c.scale);
    EXPECT_NEAR(half.g, c.scale * share + under.g * (1 - share), 4e-3f * c.scale);
    EXPECT_EQ(half.a, under.a);

    const Pixel bare = at(plain, 370, 170), kept = at(laid, 370, 170);
    EXPECT_EQ(kept.r, bare.r);
    EXPECT_EQ(kept.g, bare.g);
    EXPECT_EQ(kept.b, bare.b);
    EXPECT_EQ(kept.a, bare.a);
    EXPECT_GT(bare.r + bare.g + bare.b, 0.0f) << "the squares lie over lit rings";
    views.clear();
  }
}

TEST_F(HdrLayerTest, GrabsGiveTheLastFrameInLightAndInBytes) {
  TestView& v = make();
  EXPECT_FALSE(v.grab_light()) << "not started";
  EXPECT_TRUE(v.grabFramebuffer().isNull());
  v.caption = {QStringLiteral("Orvane"), QStringLiteral("A song in HDR")};
  v.dev = std::make_shared<Squares>();
  ASSERT_TRUE(show_until(v, 3));
  const auto light = v.grab_light();
  ASSERT_TRUE(light);
  EXPECT_EQ(light->rows, 360);
  EXPECT_EQ(light->cols, 640);
  EXPECT_EQ(light->rgb.size(), 640u * 360u * 3u);
  const QImage image = v.grabFramebuffer();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.format(), QImage::Format_RGB888);
  EXPECT_EQ(image.size(), QSize(640, 360));
  EXPECT_EQ(image.devicePixelRatio(), v.devicePixelRatio());
  EXPECT_EQ(image.pixel(310, 170), qRgb(255, 255, 255)) << "the desktop's white is the ring's white here";
  const std::size_t i = (std::size_t(100) * 640 + 200) * 3;
  EXPECT_EQ(qRed(image.pixel(200, 100)), light_byte(light->rgb[i], static_cast<float>(v.output->scale)));
  EXPECT_TRUE(image.save(QStringLiteral(PELLIUM_BINARY_DIR "/hdrview_grab.png")));
  v.shutdown();
  EXPECT_FALSE(v.grab_light()) << "shut down";
}

TEST_F(HdrLayerTest, FramesComeAtTheViewsRate) {
  TestView& v = make();
  v.resize(320, 180);
  world->set_window(static_cast<HWND>(v.winId()), {MONITOR, {0, 0, 320, 180}, {0, 0}, true});
  std::vector<double> times;
  v.after_frame = [&](View&, const FrameValues&) {
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
    ++frames;
  };
  ASSERT_TRUE(show_until(v, 5));
  const double rate = v.max_fps();
  const int n = static_cast<int>(std::lround(rate));
  // What is timed is the view's loop, not how much of the processors other
  // programs leave it: on a machine busy on every processor the frame loop
  // woke a period or two late at the median. At real-time priority its
  // wake-ups come on time however busy the machine is.
  const pellium::testing::RealTimeThread served;
  // Up to three runs of n frames: a loop that drifts does so in every run,
  // while a stall of the machine (the system's own) may hit one of them.
  std::vector<double> took;
  for (int run = 0; run < 3; ++run) {
    const std::size_t first = times.size() - 1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return times.size() >= first + n + 1 || !reasons.empty(); }, 10000));
    ASSERT_TRUE(reasons.empty()) << reasons[0];
    took.push_back(times[first + n] - times[first]);
    if (std::abs(took.back() - n / rate) <= 0.05 * n / rate) break;
  }
  EXPECT_NEAR(took.back(), n / rate, 0.05 * n / rate)
      << n << " frames at " << rate << " fps took " << ::testing::PrintToString(took) << " s"
      << (served.granted() ? "" : ", at normal priority (no real-time priority granted)");
}

}  // namespace
}  // namespace pellium::hdrview::testing

namespace pellium::hdrview::testing {
namespace {

// The simulated HDR monitor of developer mode shows what the view presents
// in the view's own window on the X display.
TEST_F(HdrLayerTest, TheSimulatedMonitorShowsTheViewInARealWindow) {
  set_world(std::make_shared<LinuxWorld>(true));
  auto owned = std::make_unique<TestView>([this](double dt) { return step(dt); });
  TestView& v = *owned;
  views.push_back(std::move(owned));
  v.after_frame = [this](View&, const FrameValues&) { ++frames; };
  v.caption = {QStringLiteral("Orvane"), QStringLiteral("Simulated HDR monitor")};
  v.resize(640, 360);
  v.setPosition(1280, 0);  // a corner of the display of its own, since its picture is read from the X server
  QObject::connect(&v, &HdrRingView::failed, &v, [this](const QString& r) { reasons.push_back(r.toStdString()); });
  ASSERT_TRUE(show_until(v, 5)) << (reasons.empty() ? "" : reasons[0]);
  // The picture reaches the X server on the driver's own connection: a grab
  // may come before it.
  QImage shown;
  (void)QTest::qWaitFor(
      [&] {
        shown = v.screen()->grabWindow(v.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        return qGray(shown.pixel(shown.width() / 2, shown.height() / 2)) > 0;
      },
      5000);
  ASSERT_FALSE(shown.isNull());
  shown.save(QStringLiteral(PELLIUM_BINARY_DIR "/hdrview_window.png"));
  const QRgb centre = shown.pixel(shown.width() / 2, shown.height() / 2);
  EXPECT_GT(qRed(centre) + qGreen(centre) + qBlue(centre), 200) << "the lit disc is in the window";
  EXPECT_EQ(qGray(shown.pixel(5, shown.height() - 5)), 0) << "black around the disc";
}

}  // namespace
}  // namespace pellium::hdrview::testing

namespace pellium::hdrview::testing {
namespace {

TEST_F(HdrLayerTest, TheLayerIsKeptAtOneSizeAndMadeAgainOnAResize) {
  TestView& v = make();
  v.caption = {QString(), QStringLiteral("a song without a title")};
  ASSERT_TRUE(show_until(v, 2));
  ASSERT_TRUE(v._layer) << "the pass runs for a song name alone";
  const QOpenGLFramebufferObject* first = v._layer.get();
  const hdr::Picture captioned = v._presenter->read_shared_d3d();
  v.caption = {};
  ASSERT_TRUE(more_frames(1));
  EXPECT_EQ(v._layer.get(), first) << "kept while no pass runs";
  const hdr::Picture plain = v._presenter->read_shared_d3d();
  EXPECT_EQ(captioned.data, plain.data) << "an empty title draws nothing, so the picture is unchanged";
  v.caption = {QStringLiteral("Orvane"), QString()};
  ASSERT_TRUE(more_frames(2));
  EXPECT_EQ(v._layer.get(), first) << "one layer for passes at one size";
  v.resize(560, 315);
  world->set_window(static_cast<HWND>(v.winId()), {MONITOR, {0, 0, 560, 315}, {0, 0}, true});
  ASSERT_TRUE(QTest::qWaitFor([&] { return v._layer && v._layer->width() == 560; }, 5000));
  EXPECT_EQ(v._layer->height(), 315);
  EXPECT_EQ(v._presenter->width, 560);
}

// Visible and painting nothing: the pass then covers the whole picture.
class Blank : public DevOverlayHook {
 public:
  void paint(QPainter&, double, double, double) override {}
};

TEST_F(HdrLayerTest, TheCaptionAloneIsLaidOverItsOwnBand) {
  TestView& v = make();
  v.caption = {QStringLiteral("Orvane"), QStringLiteral("A song in HDR")};
  auto blank = std::make_shared<Blank>();
  v.dev = blank;
  ASSERT_TRUE(show_until(v, 2)) << (reasons.empty() ? "" : reasons[0]);
  const hdr::Picture whole = v._presenter->read_shared_d3d();
  blank->visible = false;
  ASSERT_TRUE(more_frames(2));
  const hdr::Picture band = v._presenter->read_shared_d3d();
  EXPECT_EQ(band.data, whole.data) << "the band holds all of the caption";

  // Squares painted once and hidden again leave nothing behind, though the
  // caption's pass clears its band only.
  auto squares = std::make_shared<Squares>();
  v.dev = squares;
  ASSERT_TRUE(more_frames(2));
  EXPECT_NE(v._presenter->read_shared_d3d().data, whole.data);
  squares->visible = false;
  ASSERT_TRUE(more_frames(2));
  EXPECT_EQ(v._presenter->read_shared_d3d().data, whole.data);
}

TEST_F(HdrLayerTest, PlainStateResetsItsSevenSwitchesOnly) {
  TestView& v = make();
  ASSERT_TRUE(show_until(v, 1));
  ASSERT_TRUE(v.make_current());
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  GLuint buffer = 0, texture = 0;
  gl.glGenBuffers(1, &buffer);
  gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  gl.glGenTextures(1, &texture);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  for (GLenum cap : {GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE, GL_BLEND}) gl.glEnable(cap);
  gl.glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE);
  gl.glBlendEquation(GL_FUNC_SUBTRACT);
  gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE);
  _plain_state();
  for (GLenum cap : {GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE})
    EXPECT_FALSE(gl.glIsEnabled(cap)) << cap;
  GLboolean mask[4] = {};
  gl.glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);
  GLint value = 0;
  gl.glGetIntegerv(GL_BLEND_EQUATION_RGB, &value);
  EXPECT_EQ(value, GL_FUNC_ADD);
  gl.glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &value);
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(gl.glIsEnabled(GL_BLEND)) << "blending is left as it was";
  gl.glGetIntegerv(GL_BLEND_SRC_RGB, &value);
  EXPECT_EQ(value, GL_SRC_ALPHA);
  gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
  EXPECT_EQ(static_cast<GLuint>(value), texture);
  gl.glDisable(GL_BLEND);
  gl.glDeleteTextures(1, &texture);
  gl.glDeleteBuffers(1, &buffer);
}

}  // namespace
}  // namespace pellium::hdrview::testing
