// The exporter's set-up: its completed settings, its sizes and rate, the
// decode worker's failures, and how many frames and samples a song gives.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include <filesystem>
#include <thread>

#include "pellium/dsp/eq.h"
#include "pellium/export/exporter.h"
#include "pellium/settings/tables.h"
#include "tests/record/media.h"
#include "tests/record/record_fixture.h"
#include "tests/support/services.h"

namespace pellium::exporter {
namespace {

// Takes the exporter through its set-up a step at a time, mostly without start(). Settings made
// here hold only the keys given, so _full_settings has gaps to fill. The decode test calls
// _decode() directly and reads the outcome from the job. The frame tests replace the writer with a
// FakeSink whose shared state the test keeps, then call _open() before _render_some(), since
// opening sets the total and the writer. Only the full-queue test runs a whole export through the
// event loop.
Settings with(std::initializer_list<std::pair<const char*, Json>> values) {
  Settings s;
  for (const auto& [k, v] : values) s.set(k, v);
  return s;
}

TEST(ExportSettings, DefaultsOldSlidersAndTheCallersValues) {
  const Settings empty;
  // No settings and empty settings must give the same result. The cast gives both pointers one
  // type, without which the braced list could not be deduced.
  for (const Settings* given : {static_cast<const Settings*>(nullptr), &empty}) {
    const Settings s = _full_settings(given);
    for (const auto& p : app::PARAMS) EXPECT_EQ(s.at(p.key), Json(p.def)) << p.key;
    for (const auto& c : app::CHECKS) {
      // Left out because its value follows "caption" when it is not given. Captions are off here,
      // so it is checked as false below.
      if (c.key != "caption_song") {
        EXPECT_EQ(s.at(c.key), Json(c.def)) << c.key;
      }
    }
    EXPECT_EQ(s.at("eq"), eq_to_json(EQ_DEFAULT));
    EXPECT_EQ(s.at("tempo_auto"), Json(true));
    EXPECT_EQ(s.at("bpm"), Json(120.0));
    EXPECT_EQ(s.at("caption_song"), Json(false));
  }
  struct Case {
    const char* name;
    Settings given;
    const char* key;
    Json expect;
  };
  // A line of a single point, unlike the default line, so it shows that a given "eq" is passed on
  // as it stands.
  const Json own_eq = Json::array({Json::array({0.0, 1.0})});
  // The old sliders count only when all three are there and no "eq" is given: two of them leave
  // the default line, and an "eq" of its own wins over them. The caption cases show that an
  // explicit "caption_song" beats the value taken from "caption". Given values are neither clamped
  // nor replaced.
  const Case cases[] = {
      {"three old sliders", with({{"bass", 0.2}, {"mid", 0.5}, {"treble", 0.9}}), "eq",
       eq_to_json(eq_from_sliders(0.2, 0.5, 0.9))},
      {"two of three", with({{"bass", 0.2}, {"mid", 0.5}}), "eq", eq_to_json(EQ_DEFAULT)},
      {"its own eq", with({{"eq", own_eq}, {"bass", 0.2}, {"mid", 0.5}, {"treble", 0.9}}), "eq", own_eq},
      {"caption on", with({{"caption", true}}), "caption_song", Json(true)},
      {"song name off", with({{"caption", true}, {"caption_song", false}}), "caption_song", Json(false)},
      {"a fixed tempo", with({{"tempo_auto", false}, {"bpm", 90}}), "bpm", Json(90)},
      {"a value out of range", with({{"rings", 7.5}}), "rings", Json(7.5)},
  };
  for (const Case& c : cases) EXPECT_EQ(_full_settings(&c.given).at(c.key), c.expect) << c.name;
}

TEST(ExportSettings, SizesAndRate) {
  struct Case {
    double w, fps;
    int width, rate;
  };
  // Widths go down to an even number but not below 2: 1081 becomes 1080, while 1 and -5 become 2.
  // The rate loses its fraction, so 29.97 becomes 29.
  for (const Case& c : {Case{1, 60, 2, 60}, Case{1081, 29.97, 1080, 29}, Case{-5, 30, 2, 30}}) {
    FileExporter ex("/nowhere/song.wav", "/nowhere/out.mp4", nullptr, c.w, 240, c.fps);
    EXPECT_EQ(ex.width, c.width) << c.w;
    EXPECT_EQ(ex.fps, c.rate) << c.fps;
  }
  // A width whose whole part is 0 is refused, 0.4 as well as 0, whereas the negative width above
  // is raised to 2.
  for (double w : {0.0, 0.4}) {
    try {
      FileExporter ex("/nowhere/song.wav", "/nowhere/out.mp4", nullptr, w, 240);
      ADD_FAILURE() << w;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "FileExporter needs a real width and height");
    }
  }
  FileExporter titled("/music/My.Song.flac", "/videos/out.mp4", nullptr, 320, 240);
  // Only the last extension is removed, so a dot within the name stays.
  EXPECT_EQ(titled.title, "My.Song");
}

TEST(ExportDecode, FailuresNameTheSong) {
  record::TempDir dir;
  const std::string song = dir.file("Clip.ogg");
  record::touch(song);
  struct Case {
    const char* name;
    std::string path;
    std::function<audio::Decoded(const std::string&, const std::function<bool()>&)> decode;
    std::string message;
  };
  // A missing file and a folder get the same message, with the last part of the path only. Of
  // FFmpeg's own output the last line is kept, without the spaces around it. Its common "Invalid
  // data found when processing input" is put in plainer words, and an empty output gets a fixed
  // sentence.
  const Case cases[] = {
      {"missing", dir.file("Gone.mp3"), nullptr, "Gone.mp3 was not found."},
      {"a folder", dir.path.string(), nullptr, dir.path.filename().string() + " was not found."},
      {"no ffmpeg", song, [](auto&, auto&) -> audio::Decoded { throw std::runtime_error("this format needs ffmpeg"); },
       "Could not read Clip.ogg: this format needs ffmpeg"},
      {"ffmpeg's error", song,
       [](auto&, auto&) -> audio::Decoded { throw audio::FfmpegError(1, "first line\n  Invalid data found  \n"); },
       "Could not read Clip.ogg: it is not a sound or video file Orvane can open.\nInvalid data found"},
      {"ffmpeg's usual failure", song,
       [](auto&, auto&) -> audio::Decoded {
         throw audio::FfmpegError(1, "Clip.ogg: Invalid data found when processing input\n");
       },
       "Could not read Clip.ogg: it is not a sound or video file Orvane can open.\nits contents are damaged or in a "
       "form FFmpeg does not know"},
      {"ffmpeg silent", song, [](auto&, auto&) -> audio::Decoded { throw audio::FfmpegError(1, ""); },
       "Could not read Clip.ogg: it is not a sound or video file Orvane can open.\nffmpeg could not decode it"},
  };
  for (const Case& c : cases) {
    ExportParts p;
    p.decode = c.decode;
    FileExporter ex(c.path, dir.file("out.mp4"), nullptr, 320, 240, 30, true, std::nullopt, nullptr, std::nullopt, p);
    // Called on the test's own thread without start(), so the job holds the result on return and
    // no event loop is needed.
    ex._decode();
    EXPECT_EQ(ex.job()->decode_error, c.message) << c.name;
    EXPECT_FALSE(ex.job()->decoded) << c.name;
  }
}

TEST(ExportSoundRun, CommandLineWithAbsolutePaths) {
  // Relative paths are completed from the current folder. A song name starting with "concat:" then
  // begins with a slash, and FFmpeg cannot take it for a protocol.
  const std::string here = std::filesystem::current_path().string();
  FileExporter::FinishPlan plan;
  plan.video_path = "clip.video-part.mp4";
  plan.song_path = "concat:a.wav|b.wav";  // a file's name, never FFmpeg's protocol
  plan.out_path = "/videos/clip.mp4";
  plan.duration = 10.0;
  for (const char* enc : {"hevc_nvenc", "libx264"}) {
    plan.encoder = enc;
    // Options before an "-i" apply to that input, so "-t" limits the song and not the picture. The
    // maps take the picture from the first input and the sound from the second, and the picture is
    // copied without encoding it again.
    std::vector<std::string> expect{"/ff",   "-nostdin", "-hide_banner", "-nostats", "-v", "error", "-y", "-i",
                                    here + "/clip.video-part.mp4", "-t", "10.000000", "-i",
                                    here + "/concat:a.wav|b.wav", "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy",
                                    "-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart"};
    // Some players open HEVC in an MP4 file only under the hvc1 tag. H.264 needs no such tag.
    if (std::string(enc) == "hevc_nvenc") expect.insert(expect.end(), {"-tag:v", "hvc1"});
    expect.insert(expect.end(), {"-f", "mp4", "/videos/clip.mp4"});
    EXPECT_EQ(FileExporter::_mux_args(plan, "/ff"), expect) << enc;
  }
  plan.duration = 5.0;
  // Element 10 is the value after "-t", written with six decimals.
  EXPECT_EQ(FileExporter::_mux_args(plan, "/ff")[10], "5.000000");
}

// A decoded song of `frames` sample frames.
audio::Samples song_of(std::size_t frames, int channels, float value = 0.25f) {
  audio::Samples s(frames, channels);
  std::fill(s.data(), s.data() + frames * static_cast<std::size_t>(channels), value);
  return s;
}

class ExportFrames : public ::testing::Test {
 protected:
  void SetUp() override { PELLIUM_REQUIRE(testing::require_display); }
  // An exporter whose writer is a stand-in.
  std::unique_ptr<FileExporter> make(double fps, std::optional<double> max_seconds = std::nullopt) {
    ExportParts p;
    // Notes what the exporter asked for and gives it a writer that reports into the shared state.
    // The callback uses the fixture, so an exporter must not outlive its test.
    p.sink = [this](const record::SinkSpec& s) {
      sink->want = s;
      return std::make_unique<record::FakeSink>(sink);
    };
    return std::make_unique<FileExporter>("/music/Song.wav", "/videos/out.mp4", nullptr, 64, 36, fps, true,
                                          max_seconds, nullptr, std::nullopt, p);
  }
  // Shared, so the test can still read it after the exporter has taken or dropped its writer.
  std::shared_ptr<record::FakeSink::State> sink = std::make_shared<record::FakeSink::State>();
};

TEST_F(ExportFrames, FrameCountsAndSamplesPerFrame) {
  struct Case {
    std::size_t frames;
    int rate;
    double fps;
    std::optional<double> max_seconds;
    long long total;
  };
  // 45570 samples are exactly 31 frames of 1470, so a rounding error must not make it 32. 100
  // samples are less than one frame and still give one. The minute-long song is cut at 5 seconds,
  // and 5 x 30 = 150.
  for (const Case& c : {Case{45570, 44100, 30, {}, 31}, Case{441000, 44100, 60, {}, 600},
                        Case{441000, 44100, 30, {}, 300}, Case{100, 44100, 30, {}, 1},
                        Case{44100 * 60, 44100, 30, 5.0, 150}}) {
    auto ex = make(c.fps, c.max_seconds);
    ex->_open(song_of(c.frames, 2), c.rate);
    EXPECT_EQ(ex->total, c.total) << c.frames << " at " << c.fps;
    EXPECT_EQ(sink->want.path, "/videos/out.video-part.mp4");
    // The sound run writes the final file and asks for faststart itself, so the picture-only file
    // does without it.
    EXPECT_FALSE(sink->want.faststart);
    EXPECT_FALSE(sink->want.realtime);
  }
  // 44100 Hz at 360 fps: 122 and 123 samples in turn, so after k frames
  // the samples fed never differ from k x 44100 / 360 by a whole sample;
  // every frame reaches the writer, the last one at the flush.
  sink->puts.clear();
  auto ex = make(360);
  ex->_open(song_of(44100, 1), 44100);
  // The step limit ends the loop if rendering stops advancing, so the test fails instead of
  // hanging.
  for (int step = 0; ex->frames_done < ex->total && step < 10000; ++step) {
    ex->_render_some();
    // A frame is worth 122.5 samples. Feeding 122 each time would lose half a sample a frame, 180
    // by the end, and the picture would drift from the sound.
    EXPECT_LT(std::abs(static_cast<double>(ex->_pos) - ex->frames_done * 44100.0 / 360), 1.0);
  }
  EXPECT_EQ(ex->frames_done, 360);
  EXPECT_EQ(sink->puts.size(), 360u);
}

// FFmpeg behind: the writer's queue stays full for half a second. The
// export's thread neither draws nor keeps asking meanwhile: it looks at the
// queue at most twice per ROOM_LOOK_MS (a loaded machine only looks less
// often), and draws on once the writer has taken a frame.
TEST_F(ExportFrames, AFullQueueIsWaitedForWithoutSpinning) {
  record::TempDir dir;
  const std::string song = dir.file("Song.wav");
  record::touch(song);
  ExportParts p;
  p.sink = [this](const record::SinkSpec& s) {
    sink->want = s;
    return std::make_unique<record::FakeSink>(sink);
  };
  p.decode = [](const std::string&, const std::function<bool()>&) {
    return audio::Decoded{std::make_shared<const audio::Samples>(song_of(44100, 2)), 44100};
  };
  FileExporter ex(song, dir.file("out.mp4"), nullptr, 64, 36, 60, false, std::nullopt, nullptr, std::nullopt, p);
  // Set before start(), so the first frame already meets a full queue.
  sink->refuse = true;
  ex.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ex.phase() == "render"; }, 20000));
  // The exporter may have looked at the queue before this point, so only later looks are counted.
  const int asked_before = sink->room_asked;
  QElapsedTimer waited;
  waited.start();
  QTest::qWait(500);
  // The time that really passed, since qWait can overrun its 500 ms and the allowance must grow
  // with it.
  const double waited_ms = static_cast<double>(waited.elapsed());
  const int looks = sink->room_asked - asked_before;
  EXPECT_EQ(ex.frames_done, 0);
  EXPECT_LE(looks, 2 * (static_cast<int>(waited_ms / ROOM_LOOK_MS) + 2))
      << looks << " looks at a full queue in " << waited_ms << " ms";
  ASSERT_TRUE(sink->taken) << "the exporter listens for the writer";
  // Room must be there before the writer's call below, because the exporter may look at the queue
  // as soon as it is told.
  sink->refuse = false;
  // The call comes from another thread, so the exporter has to carry it over to its own before it
  // draws. The join ensures that the call has returned before the test goes on.
  std::thread([taken = sink->taken] { taken(); }).join();  // from the writer's own thread
  ASSERT_TRUE(QTest::qWaitFor([&] { return ex.phase() != "render"; }, 20000));
  // One second at 60 frames a second: the wait delayed the frames but lost none.
  EXPECT_EQ(ex.frames_done, 60);
  EXPECT_EQ(sink->puts.size(), 60u);
}

}  // namespace
}  // namespace pellium::exporter
