// The live recorder on a real ring view under the test's X display, with
// the real FFmpeg: the view's GL state after each recorded frame, and (with
// the test run's sound server) a song the engine plays recorded in step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "pellium/audio/engine.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/export/exporter.h"
#include "pellium/frames/frames.h"
#include "pellium/record/live.h"
#include "pellium/render/ringview.h"
#include "platform/coreaudio/world.h"
#include "platform/process/process.h"
#include "tests/record/media.h"
#include "tests/record/record_fixture.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium::record {
namespace {

// A ring view of its own analyser and settings, shown at 320 x 240.
struct ShownView {
  ShownView() {
    view.resize(320, 240);
    view.setPosition(40, 40);
    view.show();
  }
  bool drawing() {
    int frames = 0;
    view.after_frame = [&](View&, const FrameValues&) { ++frames; };
    const bool ok = pump_until([&] { return frames >= 3; }, 20);
    view.after_frame = nullptr;
    return ok;
  }
  RingAnalyzer an;
  Settings s = exporter::_full_settings(nullptr);
  FrameMaker maker{an, s};
  RingView view{[this](double dt) { return maker(dt); }};
};

// Records for `seconds` of wall time, pumping the view's frames.
void run_for(double seconds) {
  const double until = monotonic_seconds() + seconds;
  pump_until([&] { return monotonic_seconds() >= until; }, seconds + 5);
}

// A drawing place made, whose context then cannot be made current.
class PlaceThatCannotOpen : public DrawPlace {
 public:
  void open() override { throw std::runtime_error("the context cannot be made current"); }
  void close() noexcept override {}
  RingGL* gl() override { return nullptr; }
};

// Both ways a recording is drawn: on its own thread and context, and, where
// no context of its own can be made or opened, in the hook on the window's
// thread.
TEST(LiveOnScreen, EachCaptureGivesTheViewBackItsFramebufferViewportAndUnit) {
  PELLIUM_REQUIRE(testing::require_display);
  enum class Place { own, none, cannot_open };
  struct Way {
    const char* name;
    Place place;
  };
  for (const Way way : {Way{"own context", Place::own}, Way{"the window's thread: no context", Place::none},
                        Way{"the window's thread: a context that cannot open", Place::cannot_open}}) {
    SCOPED_TRACE(way.name);
    const bool own_context = way.place == Place::own;
    ShownView v;
    ASSERT_TRUE(v.drawing());
    TempDir dir;
    LiveParts parts;
    if (way.place == Place::none)
      parts.place = [](View&) -> std::unique_ptr<DrawPlace> { throw std::runtime_error("no EGL here"); };
    if (way.place == Place::cannot_open)
      parts.place = [](View&) -> std::unique_ptr<DrawPlace> { return std::make_unique<PlaceThatCannotOpen>(); };
    LiveRecorder rec(dir.file("a.mp4"), 256, 144, 30, {}, std::nullopt, nullptr, std::move(parts));
    rec.attach(v.view);
    auto hook = v.view.after_frame;
    struct Seen {
      GLint fbo, active;
      GLint viewport[4];
      bool operator==(const Seen& o) const {
        return fbo == o.fbo && active == o.active && std::equal(viewport, viewport + 4, o.viewport);
      }
    };
    auto state = [] {
      QOpenGLFunctions* g = QOpenGLContext::currentContext()->functions();
      Seen s{};
      g->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &s.fbo);
      g->glGetIntegerv(GL_ACTIVE_TEXTURE, &s.active);
      g->glGetIntegerv(GL_VIEWPORT, s.viewport);
      return s;
    };
    std::vector<std::pair<Seen, Seen>> seen;  // before and after the hook
    const QOpenGLContext* view_context = nullptr;
    v.view.after_frame = [&](View& view, const FrameValues& f) {
      view_context = QOpenGLContext::currentContext();
      QOpenGLContext::currentContext()->functions()->glActiveTexture(GL_TEXTURE2);  // as the window's painter may leave it
      const long long before = rec._timeline;
      const Seen was = state();
      hook(view, f);
      if (rec._timeline == before) return;  // a skipped frame
      seen.emplace_back(was, state());
      EXPECT_EQ(QOpenGLContext::currentContext(), view_context) << "the view's context stays current";
    };
    run_for(0.5);
    v.view.after_frame = nullptr;
    ASSERT_GE(seen.size(), 3u);
    const int w = static_cast<int>(std::nearbyint(v.view.width() * v.view.devicePixelRatioF()));
    const int h = static_cast<int>(std::nearbyint(v.view.height() * v.view.devicePixelRatioF()));
    for (const auto& [was, now] : seen) {
      if (own_context)
        EXPECT_TRUE(was == now) << "the view's state is what the view and its painter left";
      else
        EXPECT_EQ(now.active, GL_TEXTURE0) << "unit 0 active again, as the view draws";
      EXPECT_EQ(now.fbo, static_cast<GLint>(v.view.defaultFramebufferObject()));
      EXPECT_EQ(now.viewport[2], w);
      EXPECT_EQ(now.viewport[3], h);
    }
    EXPECT_EQ(rec.error(), std::nullopt);
    const long long on_clock = rec._timeline;
    EXPECT_EQ(rec.stop(), dir.file("a.mp4"));
    const int in_file = std::stoi(stream_of(dir.file("a.mp4"), "video")["nb_read_frames"]);
    EXPECT_GT(in_file, 5);
    EXPECT_EQ(in_file, on_clock) << "every slot of the recording's clock is in the file";
  }
}

// ---- With the sound server: the engine plays a 1 kHz song into the tap.

class PulseLiveRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    coreaudio::set_world(nullptr);
    process::set_world(nullptr);
  }
  // A live recording of the shown view with the engine's song tapped.
  struct Session {
    explicit Session(const std::string& out, LiveParts parts = {})
        : tone(1000.0, 0.5, 48000, 20.0),
          link(an),
          engine(link, audio::AudioEngine::Options{}),
          tap(std::make_shared<AudioTap>(side_file(out, ".audio-part.raw"))),
          rec(out, 320, 240, 30, nullptr, std::nullopt, tap, std::move(parts)) {
      engine._mute.store(true);
      engine.open(audio::Source::file(tone.path));
      engine.tap.set(tap);
      rec.audio_delay = [this] { return engine.stem_delay(); };
    }
    ~Session() { engine.tap.set(nullptr); }
    testing::ToneFile tone;
    RingAnalyzer an;
    audio::RingLink link;
    audio::AudioEngine engine;
    std::shared_ptr<AudioTap> tap;
    LiveRecorder rec;
  };
};

double level_at(const std::vector<float>& x, double hz) { return testing::sine_amplitude(x, hz, 48000); }

std::vector<float> decoded_sound(const std::string& video) {
  process::Child ff({recorder::ffmpeg_exe(), "-v", "error", "-i", video, "-f", "f32le", "-ac", "1", "-ar", "48000", "-"},
                    process::Child::Streams{false, true, true});
  const auto o = ff.exchange({}, std::chrono::seconds(60));
  std::vector<float> x(o.out.size() / 4);
  std::memcpy(x.data(), o.out.data(), x.size() * 4);
  return x;
}

TEST_F(PulseLiveRecording, ASongThatPlaysIsRecordedUnderThePicture) {
  PELLIUM_REQUIRE(testing::require_display);
  PELLIUM_REQUIRE(testing::require_pulse);
  ShownView v;
  ASSERT_TRUE(v.drawing());
  const std::string out = test_out("live-tone.mp4");
  std::filesystem::remove(out);
  Session s(out);
  // Once the song plays steadily (the output's first buffers are handed
  // over in a burst).
  ASSERT_TRUE(pump_until([&] { std::lock_guard l(s.tap->_lock); return s.tap->samples > 48000; }, 10)) << s.engine.status();
  s.rec.attach(v.view);
  run_for(3.0);
  s.engine.tap.set(nullptr);
  ASSERT_EQ(s.rec.stop(), out) << s.rec.error().value_or("") << s.rec.sound_problem().value_or("");
  EXPECT_EQ(s.rec.sound_problem(), std::nullopt);
  auto vid = stream_of(out, "video"), aud = stream_of(out, "audio");
  EXPECT_NEAR(std::stoi(vid["nb_read_frames"]), 90, 1);
  EXPECT_EQ(vid["r_frame_rate"], "30/1");
  EXPECT_EQ(aud["codec_name"], "aac");
  EXPECT_NEAR(std::stod(aud["duration"]), std::stod(vid["duration"]), 0.05);
  const auto x = decoded_sound(out);
  ASSERT_GT(x.size(), 48000u * 2);
  // Quarter-second windows, each inside one of the half-second pieces the
  // sound is built of (each placed by the run's clock, so the phase may
  // step between pieces). A callback stalled on a loaded machine leaves its
  // stretch silent, so most windows, not all, must carry the tone.
  std::vector<double> tone, off;
  for (std::size_t at = 2000; at + 12000 <= x.size(); at += 24000) {
    const std::vector<float> w(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + 12000));
    tone.push_back(level_at(w, 1000));
    off.push_back(std::max(level_at(w, 700), level_at(w, 1400)));
  }
  std::sort(tone.begin(), tone.end());
  EXPECT_GT(tone[tone.size() / 2], 0.3) << "the median window's tone; runs: " << s.tap->_runs.size();
  EXPECT_LT(*std::max_element(off.begin(), off.end()), 0.05);
  for (const char* side : {".video-part.mp4", ".audio-part.raw", ".audio-part.wav"})
    EXPECT_FALSE(exists(side_file(out, side))) << side;
}

TEST_F(PulseLiveRecording, KilledFfmpegRuns) {
  PELLIUM_REQUIRE(testing::require_display);
  PELLIUM_REQUIRE(testing::require_pulse);
  ShownView v;
  ASSERT_TRUE(v.drawing());
  TempDir dir;
  {
    SCOPED_TRACE("the writer's FFmpeg killed");
    FrameSink* sink = nullptr;
    LiveParts p;
    p.sink = [&](const SinkSpec& want) {
      auto w = ffmpeg_sink(want);
      sink = w.get();
      return w;
    };
    Session s(dir.file("killed.mp4"), p);
    s.rec.attach(v.view);
    run_for(0.5);
    sink->kill();
    ASSERT_TRUE(pump_until([&] { return s.rec.error().has_value(); }, 10));
    EXPECT_NE(s.rec.error()->find("stopped (ffmpeg was killed by signal 9, SIGKILL)"), std::string::npos) << *s.rec.error();
    s.engine.tap.set(nullptr);
    EXPECT_EQ(s.rec.stop(), std::nullopt);
  }
  {
    SCOPED_TRACE("the sound run killed");
    const std::string dying = dir.file("dying-ffmpeg");
    std::ofstream(dying) << "#!/bin/sh\nkill -9 $$\n";
    ::chmod(dying.c_str(), 0755);
    LiveParts p;
    p.mux = [&](const std::string& video, const std::string& wav, const std::string& o, const std::string& enc,
                double secs) { recorder::mux_audio(video, wav, o, enc, secs, dying); };
    Session s(dir.file("mute.mp4"), p);
    ASSERT_TRUE(pump_until([&] { std::lock_guard l(s.tap->_lock); return s.tap->samples > 0; }, 10));
    s.rec.attach(v.view);
    run_for(1.0);
    s.engine.tap.set(nullptr);
    EXPECT_EQ(s.rec.stop(), dir.file("mute.mp4"));
    EXPECT_EQ(s.rec.sound_problem().value_or("").rfind("Adding the song's sound to the video failed:", 0), 0u);
    EXPECT_GT(std::stoi(stream_of(dir.file("mute.mp4"), "video")["nb_read_frames"]), 10);
    EXPECT_TRUE(stream_of(dir.file("mute.mp4"), "audio").empty());
  }
  std::error_code ec;
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path, ec)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dying-ffmpeg", "mute.mp4"}));
}

}  // namespace
}  // namespace pellium::record
