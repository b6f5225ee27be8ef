// The live recorder over a stand-in view, writer and capture, on a clock
// the test moves: the frame clock's slots, stretches and give-ups, the
// hook's failures, and how finishing decides what stays on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "pellium/record/live.h"
#include "platform/files/files.h"
#include "platform/files/scripted_files.h"
#include "tests/record/record_fixture.h"
#include "tests/support/manual_clock.h"

namespace pellium::record {
namespace {

using testing::ManualClock;
// The clock's start in seconds. A whole number plus multiples of 1/32 s is exact in binary, so the
// stretch starts below can be compared with ==.
constexpr double T0 = 1000.0;

struct Rig {
  explicit Rig(int fps = 32, std::shared_ptr<AudioTap> tap = nullptr, std::string path = "/tmp/unused.mp4") {
    LiveParts p;
    // The hook draws itself, so each frame's capture is seen at once.
    p.same_thread = true;
    p.clock = clock.clock();
    p.sink = [this](const SinkSpec& s) {
      sink->want = s;
      return std::make_unique<FakeSink>(sink);
    };
    p.grab = [this](int, int, const std::optional<HdrSpec>&) { return std::make_unique<FakeGrab>(grab); };
    // The member is read at each call, so a test can switch the context in the middle of a
    // recording. Only the address serves as the context's identity.
    p.context = [this] { return static_cast<const void*>(context); };
    p.restore = [this](View&, int w, int h) { restores.emplace_back(w, h); };
    // Goes through the mux member when called, so a test can put in its own mux after the
    // recording was made and before it is stopped.
    p.mux = [this](const std::string& video, const std::string& wav, const std::string& out, const std::string&,
                   double) { mux(video, wav, out); };
    rec = std::make_unique<LiveRecorder>(path, 0, 0, fps, nullptr, std::nullopt, std::move(tap), p);
  }
  // Frames shown at the clock's times t0 + k * dt for k in [0, n).
  void frames(int n, double dt) {
    // Times are counted from one base instead of summed step by step, so no rounding error builds
    // up. The clock ends one dt after the last frame, which lets a second call carry on at the
    // same rate without a gap.
    const double from = clock.now();
    for (int k = 0; k < n; ++k) {
      clock.set(from + k * dt);
      view.frame();
    }
    clock.set(from + n * dt);
  }
  // How many slots each picture handed to the writer fills, in the order of the puts.
  std::vector<int> repeats() const {
    std::vector<int> r;
    for (auto& [tag, n] : sink->puts) r.push_back(n);
    return r;
  }

  ManualClock clock{T0};
  FakeView view;
  std::shared_ptr<FakeSink::State> sink = std::make_shared<FakeSink::State>();
  std::shared_ptr<FakeGrab::State> grab = std::make_shared<FakeGrab::State>();
  int context_a = 0;
  const int* context = &context_a;
  std::vector<std::pair<int, int>> restores;
  std::function<void(const std::string&, const std::string&, const std::string&)> mux = [](auto&, auto&, auto& out) {
    touch(out);
  };
  // Declared last, so it is destroyed first, while the view, the states and the clock its
  // callbacks use still exist.
  std::unique_ptr<LiveRecorder> rec;
};

TEST(LiveFrameClock, SlotsFollowTheWallClock) {
  struct Case {
    const char* name;
    double view_dt;
    int shown;
    long long timeline, sent;
    std::vector<int> repeats;
    std::size_t recorded;  // frames drawn again (not skipped)
  };
  // At 64 Hz, 64 frames cover one second: 32 slots are claimed and 31 sent, since a capture gives
  // back the picture before it. At 16 Hz the frames fall on slots 0, 2, up to 30, so the timeline
  // is 31 long and 15 pictures of two slots each are sent.
  const Case cases[] = {
      // The view twice as fast as the recording: every second frame skipped.
      {"view 64 Hz, video 32 fps", 1.0 / 64, 64, 32, 31, std::vector<int>(31, 1), 32},
      // Half as fast: each picture fills two slots.
      {"view 16 Hz, video 32 fps", 1.0 / 16, 16, 31, 30, std::vector<int>(15, 2), 16},
      {"same rate", 1.0 / 32, 32, 32, 31, std::vector<int>(31, 1), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.rec->attach(r.view);
    r.frames(c.shown, c.view_dt);
    EXPECT_EQ(r.rec->_timeline, c.timeline);
    EXPECT_EQ(r.rec->_sent, c.sent) << "the last picture is still being read back";
    EXPECT_EQ(r.repeats(), c.repeats);
    EXPECT_EQ(r.rec->segments, (Segments{{0, T0}}));
    EXPECT_EQ(r.rec->dropped, 0);
    EXPECT_EQ(r.rec->left_out, 0.0);
    // The view's own framebuffer and viewport after every recorded frame.
    EXPECT_EQ(r.restores.size(), c.recorded);
    EXPECT_EQ(r.restores.back(), std::make_pair(640, 360));
  }
}

// A view whose frames come a few milliseconds early or late about their
// moments (a deterministic draw). At the recording's own rate every drawn
// frame is written once; at any rate the video's length follows the wall
// clock, so the picture stays with the sound.
TEST(LiveFrameClock, JitteredFramesAreAllKeptAndTheVideoKeepsTime) {
  struct Case {
    const char* name;
    double view_hz, jitter_s;
    int shown;
    bool every_frame;  // the view at the recording's rate
  };
  // With +-4 ms, two frames can be up to 8 ms off their regular distance, which is 0.48 of a slot
  // at 60 fps. That stays under half a slot, so at the recording's own rate each frame can still
  // have a slot to itself.
  const Case cases[] = {
      {"60 Hz view, +-4 ms", 60.0, 0.004, 600, true},
      {"60 Hz view, +-1 ms", 60.0, 0.001, 600, true},
      {"60.3 Hz view, +-4 ms", 60.3, 0.004, 600, false},
      {"59.7 Hz view, +-4 ms", 59.7, 0.004, 600, false},
      {"120 Hz view, +-2 ms", 120.0, 0.002, 1200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(60);
    // A fixed seed, made anew for each case, so that a failure repeats with the same jitter.
    std::mt19937 draw(38);
    std::uniform_real_distribution<double> jitter(-c.jitter_s, c.jitter_s);
    r.rec->attach(r.view);
    double first = 0.0, last = 0.0;
    for (int k = 0; k < c.shown; ++k) {
      const double at = T0 + k / c.view_hz + jitter(draw);
      // The stretch starts at the first frame's own jittered moment, not at T0, so the lengths
      // below are measured from it.
      if (k == 0) first = at;
      last = at;
      r.clock.set(at);
      r.view.frame();
    }
    r.rec->end();  // the picture in flight fills the timeline
    const auto reps = r.repeats();
    long long filled = 0;
    for (int n : reps) filled += n;
    EXPECT_EQ(filled, r.rec->_timeline);
    EXPECT_EQ(r.rec->segments, (Segments{{0, first}})) << "one stretch from the first frame";
    // The video's length is the wall time shown, within a slot.
    EXPECT_NEAR(static_cast<double>(r.rec->_timeline), (last - first) * 60.0 + 1.0, 1.0);
    if (c.every_frame) {
      EXPECT_EQ(reps.size(), static_cast<std::size_t>(c.shown)) << "every drawn frame is written";
      EXPECT_EQ(std::count(reps.begin(), reps.end(), 1), c.shown) << "and none is repeated";
    } else if (c.view_hz < 60.0) {
      EXPECT_EQ(reps.size(), static_cast<std::size_t>(c.shown)) << "a slower view loses no frame";
    } else {
      EXPECT_EQ(std::count(reps.begin(), reps.end(), 1), static_cast<long>(reps.size()))
          << "a faster view fills every slot with a frame of its own";
    }
  }
}

TEST(LiveFrameClock, PausesDetachesAndGiveUps) {
  {
    SCOPED_TRACE("a 5 s pause starts a stretch and leaves nothing out");
    Rig r;
    r.rec->attach(r.view);
    r.frames(32, 1.0 / 32);
    // The first 32 frames end at T0 + 1, so the next one is shown at T0 + 6. Slots stay gapless
    // over the pause, and the second stretch ties slot 32 to that later time. Filling the pause
    // instead would repeat one picture for about 160 slots.
    r.clock.advance(5.0);
    r.frames(32, 1.0 / 32);
    EXPECT_EQ(r.rec->segments, (Segments{{0, T0}, {32, T0 + 6.0}}));
    EXPECT_EQ(r.rec->_timeline, 64);
    EXPECT_EQ(r.rec->left_out, 0.0);
    EXPECT_EQ(r.repeats(), std::vector<int>(63, 1)) << "no frozen picture over the pause";
  }
  {
    SCOPED_TRACE("detach and attach elsewhere: one new stretch, no gap");
    Rig r;
    FakeView other;
    r.rec->attach(r.view);
    r.frames(10, 1.0 / 32);
    r.rec->attach(other);  // detaches from the first view itself
    EXPECT_FALSE(r.view.after_frame);
    EXPECT_EQ(r.rec->_sent, 10) << "the picture in flight fills the timeline";
    // The last picture is handed over with a put that waits for room, since no later frame would
    // come to try it again.
    EXPECT_EQ(r.sink->blocking_puts, 1);
    EXPECT_EQ(r.grab->deleted, 1);
    // The capture's OpenGL objects are deleted outside a draw of the view, so its context is made
    // current for that and released afterwards.
    EXPECT_EQ(r.view.made_current, 1);
    EXPECT_EQ(r.view.done_current, 1);
    other.frame();
    // The clock has not moved since the frame before, so this one falls on a slot already taken
    // and adds nothing: the timeline goes from 10 to 11, not 12.
    other.frame();
    EXPECT_EQ(r.rec->segments, (Segments{{0, T0}, {10, T0 + 10.0 / 32}}));
    EXPECT_EQ(r.rec->_timeline, 11);
  }
  {
    SCOPED_TRACE("refused for more than 0.25 s of video: given up, then resumed");
    Rig r;
    // The count of written frames now stays where the test puts it, so the test decides how far
    // behind the encoder appears.
    r.sink->written_follows = false;  // FFmpeg takes nothing meanwhile
    r.rec->attach(r.view);
    r.frames(40, 1.0 / 32);  // slots 0..39, 0..38 handed over
    r.sink->refuse = true;
    r.frames(10, 1.0 / 32);  // 40..47 refused; at 48, 48 - 39 slots > 8
    EXPECT_EQ(r.rec->dropped, 8);
    EXPECT_TRUE(r.rec->_waiting);
    // The timeline falls back to what was really handed over, slots 0 to 38, so the next stretch
    // starts at slot 39 without a hole in the file.
    EXPECT_EQ(r.rec->_timeline, 39);
    EXPECT_DOUBLE_EQ(r.rec->left_out, 10.0 / 32) << "9 slots given up, then one frame of waiting";
    r.sink->refuse = false;
    // Room in the queue is not enough to resume; the backlog must shrink too. 39 sent less 22
    // written is 17 and still too many, while 23 written leaves 16, half a second at 32 fps, and
    // recording goes on.
    r.sink->written = 22;  // 17 frames behind what was handed over: keep waiting
    r.frames(1, 1.0 / 32);
    EXPECT_TRUE(r.rec->_waiting);
    r.sink->written = 23;
    const double resume = r.clock.now();
    r.frames(2, 1.0 / 32);
    EXPECT_FALSE(r.rec->_waiting);
    // Slot 39 was due at T0 + 39/32 and is now filled at T0 + 51/32, so 12/32 s of wall time is
    // missing from the video.
    EXPECT_DOUBLE_EQ(r.rec->left_out, 12.0 / 32);
    ASSERT_EQ(r.rec->segments.size(), 2u);
    EXPECT_EQ(r.rec->segments[1], (Segment{39, resume}));
    EXPECT_EQ(r.rec->_timeline, 41);
    // Slots 0 to 38 from before, then slot 39 from the new stretch; slot 40 is still being read
    // back. A stale picture from the give-up would make one more put.
    EXPECT_EQ(r.sink->puts.size(), 40u) << "the picture in flight at the give-up is not written";
    EXPECT_EQ(r.sink->puts.back(), std::make_pair(39, 1));
  }
  {
    SCOPED_TRACE("the encoder 3 s behind with nothing refused: the same give-up");
    Rig r;
    r.sink->written_follows = false;
    r.rec->attach(r.view);
    // Three seconds are 96 slots, and 98 frames go just past that while the written count stands
    // still. The writer refuses nothing here, so the backlog alone has to bring about the give-up.
    r.frames(98, 1.0 / 32);
    EXPECT_TRUE(r.rec->_waiting);
    // The picture still being read back loses its slot, so nothing is claimed that will not be
    // sent.
    EXPECT_EQ(r.rec->_timeline, r.rec->_sent);
    EXPECT_EQ(r.rec->dropped, 0);
  }
}

TEST(LiveRecorderHook, FailuresAndSizes) {
  {
    Rig r;
    r.view.w = 1001;
    r.view.h = 601;
    r.view.dpr = 1.25;
    r.rec->attach(r.view);
    // 1001 x 601 at a scale of 1.25 is 1251.25 x 751.25 pixels, brought down to even numbers. The
    // writer gets its size at attach, before a frame is drawn.
    EXPECT_EQ(r.sink->want.width, 1250);
    EXPECT_EQ(r.sink->want.height, 750);
    EXPECT_TRUE(r.sink->want.realtime);
    EXPECT_TRUE(r.sink->want.faststart) << "no sound: the writer's file is the video";
  }
  {
    Rig r;
    r.rec->attach(r.view);
    r.frames(3, 1.0 / 32);
    // The failure arises inside the view's frame hook. It must end up as the recorder's error and
    // not escape into the view's drawing.
    r.grab->fail = true;
    r.frames(1, 1.0 / 32);
    EXPECT_EQ(r.rec->error(), "Recording stopped: framebuffer status 0x8cdd");
    EXPECT_FALSE(r.rec->recording());
    const auto restored = r.restores.size();
    r.frames(5, 1.0 / 32);
    EXPECT_EQ(r.restores.size(), restored) << "no more frames are taken";
    EXPECT_EQ(r.restores.back(), std::make_pair(640, 360)) << "restored after the failure too";
  }
  {
    Rig r;
    r.rec->attach(r.view);
    r.frames(2, 1.0 / 32);
    r.sink->error = "The disk is full. Free some space or save the video somewhere else.";
    // Asking for the error is enough to pick up the writer's failure, with no further frame
    // needed, and the message found first is then kept.
    EXPECT_EQ(r.rec->error(), r.sink->error);
    r.sink->error = "a later one";
    EXPECT_NE(r.rec->error(), r.sink->error) << "the first error wins";
  }
  {
    Rig r;
    r.rec->attach(r.view);
    r.rec->end();
    EXPECT_FALSE(r.view.after_frame);
    try {
      // Ending is final: a recorder that has been ended refuses a view instead of starting a
      // second recording over the same file.
      r.rec->attach(r.view);
      ADD_FAILURE() << "attach after end";
    } catch (const RecordError& e) {
      EXPECT_STREQ(e.what(), "This recording has already been stopped.");
    }
  }
  {
    SCOPED_TRACE("a context change makes new capture objects");
    Rig r;
    r.rec->attach(r.view);
    r.frames(2, 1.0 / 32);
    int other = 0;
    // Capture objects belong to the context they were made in, so the next frame has to make new
    // ones when the context differs.
    r.context = &other;
    r.frames(2, 1.0 / 32);
    EXPECT_EQ(r.grab->made, 2);
  }
}

// Finishing over the real file system, with chosen calls failing.
class LiveFinish : public ::testing::Test {
 protected:
  // Set before a test makes its recorder and taken away after it, so scripted failures do not
  // reach other tests.
  void SetUp() override { files::set_world(world); }
  void TearDown() override { files::set_world(nullptr); }

  // A recording with a tap that drew `frames` frames; the writer's file
  // appears when it is closed.
  std::unique_ptr<Rig> recorded(int frames, bool sound, bool song_played = true) {
    auto tap = sound ? std::make_shared<AudioTap>(dir.file("a.audio-part.raw")) : nullptr;
    auto r = std::make_unique<Rig>(32, tap, dir.file("a.mp4"));
    // Captures a plain pointer because the callback is stored in that same state; a shared_ptr
    // would keep the state alive through itself and never free it.
    r->sink->on_close = [s = r->sink.get()] { touch(s->want.path); };
    r->rec->attach(r->view);
    if (tap && song_played) {
      // 2048 values over 2 channels are 1024 samples each, about 21 ms of sound: enough for the
      // tap to count as having heard the song.
      std::vector<float> b(2048, 0.2f);
      tap->write(b, 2, 48000);
      EXPECT_TRUE(tap->settle());
    }
    r->frames(frames, 1.0 / 32);
    return r;
  }

  // Declared before the paths below, which are built from it as the fixture is constructed.
  TempDir dir;
  std::shared_ptr<files::ScriptedFiles> world = std::make_shared<files::ScriptedFiles>();
  const std::string video = dir.file("a.mp4"), side = dir.file("a.video-part.mp4"),
                    wav = dir.file("a.audio-part.wav"), raw = dir.file("a.audio-part.raw");
};

TEST_F(LiveFinish, RecordingsThatHoldNothing) {
  {
    auto r = recorded(0, false);
    EXPECT_EQ(r->rec->stop(), std::nullopt);
    EXPECT_EQ(r->rec->error(),
              "Nothing was recorded: the window did not draw while recording (it may have been minimised or hidden).");
    // Closing the writer creates the file, so its absence shows that stop removed an empty
    // recording.
    EXPECT_FALSE(exists(video));
    EXPECT_EQ(r->rec->stop(), std::nullopt) << "a second stop touches nothing";
  }
  {
    Rig r(32, nullptr, video);
    // Stands for a file already under that name. The recorder was never attached and so has
    // written nothing it could delete.
    touch(video);
    EXPECT_EQ(r.rec->finish_file(), std::nullopt);
    EXPECT_EQ(r.rec->error(), "Nothing was recorded.");
    EXPECT_TRUE(exists(video)) << "a recording that never started touches no file";
    // finish throws where finish_file returns none and leaves the reason in error().
    EXPECT_THROW(r.rec->finish(), RecordError);
  }
  {
    auto r = recorded(5, true);
    r->sink->close_error = "The video encoder (libx264) failed (ffmpeg exit code 1):\nboom";
    EXPECT_EQ(r->rec->stop(), std::nullopt);
    EXPECT_EQ(r->rec->error(), r->sink->close_error);
    EXPECT_FALSE(exists(side));
    EXPECT_FALSE(exists(raw)) << "the sound is dropped with the picture";
  }
}

TEST_F(LiveFinish, AFailedRecordingKeepsWhatPlaysAndSaysSo) {
  // Whatever failed, no path (no "Saved") comes back; the seconds that play
  // stay under the video's own name and the message says where.
  const std::string full = "The disk is full. Free some space or save the video somewhere else.";
  struct Case {
    const char* what;
    bool sound;
    std::optional<double> playable;
    std::string kept_line;  // empty: nothing kept
  } cases[] = {
      {"no sound, 3 s play", false, 3.2, "\nThe first 3 s were kept in " + video + "."},
      {"sound, 12 s play", true, 12.0, "\nThe first 12 s were kept, without the song's sound, in " + video + "."},
      {"nothing plays", false, std::nullopt, ""},
      {"a stub", true, 0.2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the row before left, so the checks on existing files speak for this row alone.
    // Removing a file that is not there is no error.
    for (const auto& p : {video, side, wav, raw}) std::filesystem::remove(p);
    auto r = recorded(20, c.sound);
    r->sink->close_error = full;
    r->sink->playable = c.playable;
    EXPECT_EQ(r->rec->stop(), std::nullopt);
    EXPECT_EQ(r->rec->error(), full + c.kept_line);
    EXPECT_EQ(exists(video), !c.kept_line.empty());
    for (const auto& gone : {side, wav, raw}) EXPECT_FALSE(exists(gone)) << gone;
  }
}

TEST_F(LiveFinish, WithAndWithoutSound) {
  {
    auto r = recorded(5, false);
    EXPECT_EQ(r->rec->stop(), video);
    EXPECT_EQ(r->rec->stop(), video) << "stop twice gives the first result";
    EXPECT_TRUE(exists(video));
  }
  std::filesystem::remove(video);
  {
    auto r = recorded(40, true);
    std::vector<std::string> muxed;
    // Replaces the default mux after the frames were drawn but before stop, which is when it runs.
    // The WAV file must be complete by then, as it is one of the two inputs.
    r->mux = [&](const std::string& v, const std::string& w, const std::string& out) {
      muxed = {v, w, out};
      EXPECT_TRUE(exists(w));
      touch(out);
    };
    EXPECT_FALSE(r->sink->want.faststart) << "the side file is not the video";
    EXPECT_EQ(r->rec->stop(), video);
    EXPECT_EQ(muxed, (std::vector<std::string>{side, wav, video}));
    EXPECT_EQ(r->rec->sound_problem(), std::nullopt);
    EXPECT_TRUE(exists(video));
    for (const auto& gone : {side, wav, raw}) EXPECT_FALSE(exists(gone)) << gone;
  }
  std::filesystem::remove(video);
  {
    auto r = recorded(5, true, false);
    bool muxed = false;
    r->mux = [&](auto&, auto&, auto&) { muxed = true; };
    // The tap exists but heard nothing, so the side file is moved to the video's name without a
    // mux, and that does not count as a sound problem.
    EXPECT_EQ(r->rec->stop(), video) << "no song block: the picture alone";
    EXPECT_FALSE(muxed);
    EXPECT_EQ(r->rec->sound_problem(), std::nullopt);
    EXPECT_TRUE(exists(video));
    EXPECT_FALSE(exists(side));
  }
}

TEST_F(LiveFinish, SoundThatCannotBeAdded) {
  {
    auto r = recorded(40, true);
    // The half-made output already has the video's name, so the picture-only side file has to
    // replace it. The missing side file below shows that the move took place.
    r->mux = [](auto&, auto&, const std::string& out) {
      touch(out);  // what FFmpeg left of its output
      throw RecordError("Adding the song's sound to the video failed:\nbad");
    };
    EXPECT_EQ(r->rec->stop(), video);
    EXPECT_EQ(r->rec->sound_problem(), "Adding the song's sound to the video failed:\nbad");
    EXPECT_TRUE(exists(video)) << "the picture-only video stays";
    for (const auto& gone : {side, wav, raw}) EXPECT_FALSE(exists(gone)) << gone;
  }
  std::filesystem::remove(video);
  {
    auto r = recorded(40, true);
    // An exception other than RecordError gets a leading sentence in the message, while the
    // RecordError above is passed on word for word.
    r->mux = [](auto&, auto&, auto&) { throw std::runtime_error("pipe broke"); };
    // With both the mux and the move failing, the picture exists only as the side file, so that
    // path has to be returned and not the video's name.
    world->fail("rename_replace", "a.mp4", EBUSY);
    EXPECT_EQ(r->rec->stop(), side);
    EXPECT_EQ(r->rec->saved_path(), side);
    EXPECT_EQ(r->rec->sound_problem(), "The song's sound could not be added: pipe broke");
    // Waits come between tries only, so 20 tries make 19 waits.
    EXPECT_EQ(world->waits().size(), 19u) << "the move was tried 20 times";
  }
  // The blocks of one test share this file system, so a failure scripted for one is cleared before
  // the next.
  world->clear_failures();
  std::filesystem::remove(side);
  {
    auto r = recorded(40, true);
    // The mux succeeds here and only the clean-up fails. The finished video is still the result,
    // and the leftover file is named so the user can find it.
    world->fail("unlink", "a.video-part.mp4", EBUSY);
    EXPECT_EQ(r->rec->stop(), video);
    EXPECT_EQ(r->rec->sound_problem(),
              "a.video-part.mp4 (the video without sound) could not be deleted; it can be deleted by hand.");
  }
}

}  // namespace
}  // namespace pellium::record
