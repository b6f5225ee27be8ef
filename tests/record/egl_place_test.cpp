// The live recording's own EGL context: the picture its drawing thread
// draws, converts and reads back from a frame's values is the one the
// window's own context makes of them, so the table of OpenGL functions the
// ring drawing and the capture use there reaches that context.
#include <gtest/gtest.h>

#include <QOpenGLContext>

#include <optional>
#include <set>
#include <string>

#include "pellium/record/draw_thread.h"
#include "pellium/record/egl_place.h"
#include "pellium/record/live.h"
#include "pellium/recorder/glcapture.h"
#include "tests/render/gl_support.h"

namespace pellium::record {
namespace {

constexpr int W = 320, H = 180;

// Frame values with rings of many lights, so that a wrong draw shows.
testing::TestFrame lit_frame() {
  testing::TestFrame t(96);
  for (std::size_t i = 0; i < 96; ++i) (*t.drive)[i] = static_cast<float>((i * 37) % 101) / 100.0f;
  t.f.head = 0.3;
  t.sync();
  return t;
}

// One raw video frame of f through a capture in the current context.
recorder::Frame grab(RingGL& gl, const FrameValues& f, const std::optional<HdrSpec>& hdr, const Output* look) {
  recorder::GLCapture cap(W, H, hdr);
  cap.capture([&](int w, int h) { _draw_again(gl, f, w, h, look); }, 0);
  recorder::Captured got = cap.flush();
  cap.del();
  return got ? got->first : recorder::Frame{};
}

class RecordingContext : public testing::GlTest {};

TEST_F(RecordingContext, DrawsTheWindowContextsPictureFromTheSameValues) {
  struct Case {
    const char* name;
    std::optional<HdrSpec> hdr;
  };
  const Case cases[] = {{"8-bit", std::nullopt}, {"HDR10", HdrSpec::standard()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TestFrame t = lit_frame();
    const std::shared_ptr<const Output> look = c.hdr ? c.hdr->output() : sdr_output();
    recorder::Frame want;
    {
      RingGL gl;
      want = grab(gl, t.f, c.hdr, look.get());
    }
    ASSERT_FALSE(want.empty());
    ASSERT_GT(std::set<std::uint8_t>(want.begin(), want.end()).size(), 16u) << "the picture shows the rings";

    std::unique_ptr<DrawPlace> place;
    ASSERT_NO_THROW(place = egl_place(QOpenGLContext::currentContext()));
    std::string failed;
    bool qt_context_there = true;
    recorder::Frame seen;
    {
      DrawThread thread(std::move(place), 2, [&](const std::string& why) { failed = why; });
      thread.stop([&](DrawPlace& p) {
        qt_context_there = QOpenGLContext::currentContext() != nullptr;
        ASSERT_NE(p.gl(), nullptr);
        seen = grab(*p.gl(), t.f, c.hdr, look.get());
      });
    }
    EXPECT_EQ(failed, "");
    EXPECT_FALSE(qt_context_there) << "none of Qt's contexts is current on the drawing thread";
    EXPECT_EQ(QOpenGLContext::currentContext(), &context->ctx) << "the window's thread keeps its context";
    ASSERT_EQ(seen.size(), want.size());
    EXPECT_TRUE(seen == want) << "the recording's context draws the window context's picture";
  }
}

}  // namespace
}  // namespace pellium::record
