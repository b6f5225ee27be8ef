/*
 * Tests the path from raw frames to a finished video: the queue's size, the ffmpeg command lines,
 * the life of a Writer through put, close and abort, and the later step that adds sound. No real
 * ffmpeg runs: a FakeFfmpeg is scripted with behave, and its recorded input and runs show what
 * reached it. Failures arrive as RecordError, whose texts are compared because they are what the
 * user reads. Two tests also swap in scripted files through files::set_world, which is shared by
 * the whole process, and put it back before they end.
 */
#include "pellium/recorder/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pellium/recorder/paths.h"
#include "platform/files/scripted_files.h"
#include "tests/recorder/fake_ffmpeg.h"

namespace pellium::recorder {
namespace {

using test::FakeFfmpeg;
using Clock = std::chrono::steady_clock;

// Turns the outcome of close into a string, so that success is "" and a failure is its message.
// Only RecordError is caught; another exception type would escape and fail the test.
std::string close_message(Writer& w) {
  try {
    w.close();
  } catch (const RecordError& e) {
    return e.what();
  }
  return "";
}

// A fake whose search settles on libx264 at once (every hardware encoder
// refuses) and whose writer run acts as `write`.
struct Rig {
  explicit Rig(const std::string& write, Limits limits = {}) : choice(fake.exe, limits) {
    fake.behave("libx264 pass\nwrite " + write + "\nmux pass\n* refuse\n");
    // Neither "out" nor "deeper" is created here, so a test can see that building the Writer makes
    // the whole chain of folders.
    out = (fake.dir / "out" / "deeper" / "video.mp4").string();
  }
  std::unique_ptr<Writer> writer(int w = 16, int h = 16, long long fps = 30) {
    return std::make_unique<Writer>(out, w, h, fps, true, false, std::nullopt, choice);
  }
  // Members are built in the order they are declared, and choice is built from fake.exe, so fake
  // must stay above it. Tests likewise declare the Rig before its writer, so the writer is
  // destroyed first, while the fake and the choice still exist.
  FakeFfmpeg fake;
  EncoderChoice choice;
  std::string out;
};

TEST(WriterQueue, CapacityFollowsRateAndBytes) {
  struct Case {
    int w, h;
    bool hdr;
    long long fps, want;
  };
  // The larger counts fit a budget of about 400 million bytes. A 1280x720 frame is 1280 * 720 * 3
  // / 2 = 1382400 bytes: 289 of them are 399.5 million and a 290th would pass 400 million. HDR
  // frames are twice the size, so 32 falls to 16 at 3840x2160. The first row stops at 64 although
  // that is only 199 million bytes, and the last two keep 3 frames although three of 12000x12000
  // already take 648 million.
  for (const Case& c : std::vector<Case>{{1920, 1080, false, 60, 64},
                                         {1920, 1080, false, 240, 128},
                                         {1280, 720, false, 360, 289},
                                         {2560, 1440, false, 120, 72},
                                         {3840, 2160, false, 60, 32},
                                         {3840, 2160, true, 60, 16},
                                         {8192, 8192, true, 30, 3},
                                         {12000, 12000, false, 30, 3}})
    EXPECT_EQ(queue_capacity(_frame_bytes(c.w, c.h, c.hdr), c.fps), c.want) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(WriterArgs, GoldenCommandLines) {
  const std::string ff = "/app/ffmpeg/ffmpeg";
  // The fragment duration is in microseconds, so a fragment is cut about once a second. With
  // empty_moov the header is written at the start, which keeps a recording readable up to its last
  // fragment if it is cut short.
  const Args tail8 = {"-vf", "setparams=field_mode=prog:range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709",
                      "-c:v", "libx264", "-preset", "veryfast", "-crf", "19", "-pix_fmt", "yuv420p", "-colorspace",
                      "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-r", "60",
                      "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
                      "-f", "mp4", "/v/a.mp4"};
  // Raw video has no header, so the pixel format, size and rate must come before "-i" to describe
  // the input. The comparison is element by element, so a change in the order of options fails
  // here too.
  Args want8 = {ff, "-nostdin", "-hide_banner", "-nostats", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                "-s", "1920x1080", "-r", "60", "-i", "-", "-an"};
  want8.insert(want8.end(), tail8.begin(), tail8.end());
  // A live recording is fragmented, whether or not its index would go first.
  EXPECT_EQ(writer_args(ff, "libx264", "/v/a.mp4", 1920, 1080, 60, true, true, std::nullopt), want8);
  EXPECT_EQ(writer_args(ff, "libx264", "/v/a.mp4", 1920, 1080, 60, false, true, std::nullopt), want8);
  // An export's is one plain file with its index first.
  const Args export8 = writer_args(ff, "libx264", "/v/a.mp4", 1920, 1080, 60, true, false, std::nullopt);
  // The last five arguments are the flag pair, the format pair and the output path; a fragmenting
  // option left in an export would shift or replace them.
  const Args export_tail(export8.end() - 5, export8.end());
  EXPECT_EQ(export_tail, (Args{"-movflags", "+faststart", "-f", "mp4", "/v/a.mp4"}));

  const auto hdr10 = hdrrec::HdrSpec::standard();
  const std::string hdr_vf =
      "setparams=field_mode=prog:range=tv:color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc";
  const Args head = {ff, "-nostdin", "-hide_banner", "-nostats", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "p010le",
                     "-s", "3840x2160", "-r", "30", "-i", "-", "-an", "-vf", hdr_vf};
  const Args tags = {"-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
                     "-color_range", "tv"};
  Args x265 = head;
  // Both encoders get the same mastering display in different units. The x265 string counts
  // chromaticity in steps of 0.00002 and luminance in steps of 0.0001: 13250 is 0.265, 34500 is
  // 0.69, 10000000 is 1000 and 50 is 0.005, the figures the SVT-AV1 string spells out. Only the
  // HEVC file carries the hvc1 tag.
  for (const Args& part :
       {Args{"-c:v", "libx265", "-preset", "fast", "-crf", "20", "-x265-params",
             "log-level=error:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):"
             "max-cll=1000,0",
             "-pix_fmt", "yuv420p10le"},
        tags, Args{"-tag:v", "hvc1", "-r", "30", "-f", "mp4", "/v/h.mp4"}})
    x265.insert(x265.end(), part.begin(), part.end());
  EXPECT_EQ(writer_args(ff, "libx265", "/v/h.mp4", 3840, 2160, 30, false, false, hdr10), x265);
  Args svt = head;
  for (const Args& part :
       {Args{"-c:v", "libsvtav1", "-preset", "8", "-crf", "26", "-svtav1-params",
             "mastering-display=G(0.265,0.69)B(0.15,0.06)R(0.68,0.32)WP(0.3127,0.329)L(1000,0.005):content-light=1000,0",
             "-pix_fmt", "yuv420p10le"},
        tags, Args{"-r", "30", "-f", "mp4", "/v/h.mp4"}})
    svt.insert(svt.end(), part.begin(), part.end());
  EXPECT_EQ(writer_args(ff, "libsvtav1", "/v/h.mp4", 3840, 2160, 30, false, false, hdr10), svt);
}

TEST(Writer, RepeatsAreWrittenFromOneFrameAndTheFolderIsMade) {
  Rig rig("pass");
  auto w = rig.writer();
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(rig.out).parent_path()));
  EXPECT_EQ(w->encoder, "libx264");
  EXPECT_EQ(w->frame_bytes, 384);
  Frame a(384, 7), b(384, 9);
  EXPECT_TRUE(w->put(a, 3));
  // Zero repeats is accepted and returns true, but adds no bytes and does not count in written():
  // the total below is 3 + 0 + 1 = 4.
  EXPECT_TRUE(w->put(b, 0));
  EXPECT_TRUE(w->put(b, 1, true));
  w->close();
  EXPECT_EQ(w->written(), 4);
  // The escapes are octal, so '\11' is 9, the value frame b is filled with.
  EXPECT_EQ(rig.fake.input(), std::string(3 * 384, '\7') + std::string(384, '\11'));
  w->close();  // a second close after a good one does nothing
  EXPECT_FALSE(w->put(a));
  EXPECT_TRUE(std::filesystem::exists(rig.out));
  w->abort();  // after close: deletes the finished file
  EXPECT_FALSE(std::filesystem::exists(rig.out));
  w->abort();
}

TEST(Writer, ABlockedQueueRefusesWithoutWaitingAndBlockingPutsWait) {
  // The limits are given by position, so reordering the fields of Limits would change this test
  // without a compile error. The close below must end within 15 seconds, so neither 60-second
  // entry can be what ends it.
  Rig hung("hang", Limits{std::chrono::seconds(60), std::chrono::milliseconds(200), std::chrono::milliseconds(10),
                          std::chrono::seconds(60)});
  auto w = hung.writer(1024, 1024, 30);  // a frame is more than the pipe holds
  // A put without the blocking flag returns false once the queue is full, which ends the loop; 200
  // is only a stop in case it never refuses. One frame is 1024 * 1024 * 3 / 2 = 1572864 bytes, so
  // the hung encoder cannot swallow whole frames through the pipe and hide the queue's limit.
  int taken = 0;
  while (taken < 200 && w->put(Frame(static_cast<std::size_t>(w->frame_bytes)))) ++taken;
  EXPECT_GE(taken, 64);
  EXPECT_LE(taken, 66);  // the queue, plus what the writer thread holds
  EXPECT_FALSE(w->room());
  EXPECT_FALSE(w->put(Frame(static_cast<std::size_t>(w->frame_bytes))));
  const auto t0 = Clock::now();
  const std::string msg = close_message(*w);
  EXPECT_EQ(msg.rfind("The video encoder (libx264) did not finish within ", 0), 0u) << msg;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
  // The failure is kept, so a second close throws the same text again instead of passing as a
  // success.
  EXPECT_EQ(close_message(*w), msg);

  Rig reading("pass");
  auto r = reading.writer(256, 256, 30);
  // Blocking puts wait for room, so none of the 150 may be refused. The count is read after close,
  // which has by then let the queued frames through.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(r->put(Frame(static_cast<std::size_t>(r->frame_bytes)), 1, true));
  r->close();
  EXPECT_EQ(r->written(), 150);
}

TEST(Writer, FfmpegFailuresBecomeOneMessage) {
  struct Case {
    std::string write;
    int frames;
    std::string want;  // the start of close's message
  };
  const std::string enc = "The video encoder (libx264) failed (ffmpeg exit code ";
  const std::vector<Case> cases = {
      {"err1", 0, enc + "1):\nError while encoding: bad thing"},
      {"exit255", 1, enc + "255):\n"},
      {"exit0", 0, ""},
      {"die", 200, "The video encoder (libx264) stopped (ffmpeg was killed by signal 9, SIGKILL):\n"},
      {"nospace", 2, "The disk is full. Free some space or save the video somewhere else."},
  };
  for (const auto& c : cases) {
    Rig rig(c.write);
    auto w = rig.writer(256, 256, 30);
    // The result of put is ignored because the encoder may end partway, after which puts are
    // refused. At 98304 bytes a frame, the 200 frames of "die" are far more than a pipe buffers,
    // so some are still unwritten when the death is noticed.
    for (int i = 0; i < c.frames; ++i) w->put(Frame(static_cast<std::size_t>(w->frame_bytes)), 1, true);
    const std::string msg = close_message(*w);
    EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << c.write << ": " << msg;
    // An empty prefix matches every message, so the case that expects success needs this exact
    // check.
    if (c.want.empty()) {
      EXPECT_EQ(msg, "");
    }
    EXPECT_EQ(close_message(*w), msg) << c.write;  // repeated
    if (c.write == "die") {
      EXPECT_LT(w->written(), 200);  // the rest were dropped
      EXPECT_FALSE(w->put(Frame(16)));
    }
  }
  // A status of zero or more is an exit code, a negative one is the signal number negated, and no
  // value means the process had not ended.
  EXPECT_EQ(ffmpeg_end_text(255), "ffmpeg exit code 255");
  EXPECT_EQ(ffmpeg_end_text(-9), "ffmpeg was killed by signal 9, SIGKILL");
  EXPECT_EQ(ffmpeg_end_text(-15), "ffmpeg was killed by signal 15, SIGTERM");
  EXPECT_EQ(ffmpeg_end_text(std::nullopt), "ffmpeg exit code unknown, ffmpeg was still running");
}

TEST(Writer, LowDiskNamesTheFreeMegabytes) {
  auto files = std::make_shared<files::ScriptedFiles>();
  files::set_world(files);
  // 67108863 is one byte short of 64 * 1048576 and must read "64", so the megabytes are rounded,
  // not cut to 63; 52428800 is exactly 50 of them. The fake only exits with an encoding error, yet
  // the low free space decides the message.
  for (auto [bytes, want] : std::vector<std::pair<std::uint64_t, std::string>>{{67108863, "64"}, {52428800, "50"}}) {
    files->set_free_bytes(bytes);
    Rig rig("err1");
    auto w = rig.writer();
    const std::string folder = std::filesystem::path(rig.out).parent_path().string();
    EXPECT_EQ(close_message(*w), "The disk is full (" + want + " MB free on " + folder +
                                     "). Free some space or save the video somewhere else.");
  }
  // Exactly LOW_DISK bytes free is still enough; the message needs less than that.
  files->set_free_bytes(LOW_DISK);
  EXPECT_EQ(_disk_message("/tmp/x.mp4"), std::nullopt);
  files::set_world(nullptr);
}

TEST(Writer, AFolderThatCannotBeWrittenIsNamedNotTheDisk) {
  // Little room left as well: the folder is still what the user must hear of.
  auto files = std::make_shared<files::ScriptedFiles>();
  files::set_world(files);
  files->set_free_bytes(10485760);
  files->fail("access_write", "deeper", EACCES);
  Rig rig("err1");
  const std::string folder = std::filesystem::path(rig.out).parent_path().string();
  const std::string want = "The folder " + folder + " cannot be written (Permission denied). Save the video somewhere else.";
  std::string msg;
  // The refusal may come from the constructor or from close, and either one satisfies the test.
  try {
    auto w = rig.writer();
    msg = close_message(*w);
  } catch (const RecordError& e) {
    msg = e.what();
  }
  EXPECT_EQ(msg, want);
  // A writer's command line ends with its output path, so a run whose last argument is rig.out
  // would be a started writer. The encoder search may still have run.
  for (const auto& run : rig.fake.runs()) EXPECT_NE(run.back(), rig.out) << "no writer was started";
  // Adding the sound says the same of the folder it writes into.
  rig.fake.behave("mux exit1\n");
  try {
    mux_audio("/v.mp4", "/a.wav", rig.out, "", 1.0, rig.fake.exe);
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_EQ(std::string(e.what()), want);
  }
  files::set_world(nullptr);
}

TEST(Writer, AbortStopsAtOnceAndACloseAfterItSaysSo) {
  Rig rig("hang");
  auto w = rig.writer(256, 256, 30);
  for (int i = 0; i < 10; ++i) w->put(Frame(static_cast<std::size_t>(w->frame_bytes)));
  // Puts a file at the output path so that the check below proves abort deletes it. The temporary
  // stream closes at the end of this statement, before abort runs.
  std::ofstream(rig.out) << "partial";
  const auto t0 = Clock::now();
  w->abort();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(std::filesystem::exists(rig.out));
  EXPECT_FALSE(w->put(Frame(16)));
  EXPECT_EQ(close_message(*w), "The video was not saved: it was stopped before it was finished.");
  w->abort();

  // A failure recorded before the abort is what close reports.
  Rig died("die");
  auto d = died.writer(256, 256, 30);
  for (int i = 0; i < 50; ++i) d->put(Frame(static_cast<std::size_t>(d->frame_bytes)), 1, true);
  // The encoder's death is noticed on the writer's own thread, so error() is polled for up to 10
  // seconds. The assertion after the loop also guards the dereference of error() further down.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!d->error() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(d->error());
  d->abort();
  EXPECT_EQ(close_message(*d), *d->error());
}

TEST(Writer, StartFailures) {
  FakeFfmpeg fake;
  fake.behave("* refuse\n");
  EncoderChoice none(fake.exe);
  try {
    Writer w((fake.dir / "a.mp4").string(), 16, 16, 30, true, false, std::nullopt, none);
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("This computer has no H.264 video encoder", 0), 0u);
  }
  Rig rig("pass");
  // A plain file stands where the parent folder should be, so creating the folder fails with "Not
  // a directory" before any video is written.
  std::ofstream(rig.fake.dir / "file") << "x";
  try {
    Writer w((rig.fake.dir / "file" / "a.mp4").string(), 16, 16, 30, true, false, std::nullopt, rig.choice);
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create the folder " + (rig.fake.dir / "file").string() + ": Not a directory");
  }
}

TEST(MuxAudio, CommandLineTagsAndFailures) {
  EXPECT_EQ(mux_args("/f", "/v.mp4", "/a.wav", "/o.mp4", "hevc_nvenc"),
            (Args{"/f", "-nostdin", "-hide_banner", "-nostats", "-v", "error", "-y", "-i", "/v.mp4", "-i", "/a.wav", "-map",
                  "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "256k", "-shortest", "-movflags",
                  "+faststart", "-tag:v", "hvc1", "-f", "mp4", "/o.mp4"}));
  // Only the HEVC encoders get the hvc1 tag. An empty encoder name, as the failure cases below
  // pass, adds none.
  for (auto [enc, tagged] : std::vector<std::pair<std::string, bool>>{{"hevc_nvenc", true}, {"hevc_qsv", true},
                                                                      {"hevc_amf", true}, {"libx265", true},
                                                                      {"h264_nvenc", false}, {"h264_mf", false},
                                                                      {"libsvtav1", false}, {"", false}}) {
    const Args a = mux_args("/f", "/v", "/a", "/o", enc);
    EXPECT_EQ(std::find(a.begin(), a.end(), "hvc1") != a.end(), tagged) << enc;
  }
  FakeFfmpeg fake;
  const std::string out = (fake.dir / "o.mp4").string();
  fake.behave("mux pass\n");
  mux_audio("/v.mp4", "/a.wav", out, "libx264", 1.0, fake.exe);
  // The encoder name given to mux_audio must reach mux_args, since the copied video stream needs
  // the tag that suits its codec.
  EXPECT_EQ(fake.runs().back(), mux_args(fake.exe, "/v.mp4", "/a.wav", out, "libx264"));
  fake.behave("mux exit3\n");
  try {
    mux_audio("/v.mp4", "/a.wav", out, "", 1.0, fake.exe);
    ADD_FAILURE();
  } catch (const RecordError& e) {
    // This fake exits without printing anything, so the message ends right after the colon and
    // line break.
    EXPECT_STREQ(e.what(), "Adding the song's sound to the video failed:\n");
  }
  fake.behave("mux hang\n");
  Limits quick;
  // A limit of 300 ms is reported as 1 s: the part second is not cut down to a meaningless 0.
  quick.mux = std::chrono::milliseconds(300);
  try {
    mux_audio("/v.mp4", "/a.wav", out, "", 7.0, fake.exe, quick);
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_STREQ(e.what(), "Adding the song's sound to the video did not finish within 1 s.");
  }
}

}  // namespace
}  // namespace pellium::recorder
