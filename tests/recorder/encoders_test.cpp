/*
 * Checks how a video encoder is found, given its arguments and chosen for a size and frame rate,
 * without running a real FFmpeg. Table tests compare pure functions with fixed values. The search
 * tests write rules into a FakeFfmpeg script, give its path to an EncoderChoice, and then read the
 * script's log to see which encoders were tried, in what order and how often. Run counts matter as
 * much as names, because an EncoderChoice remembers what passed. A test that counts runs therefore
 * uses a fresh script and a fresh EncoderChoice, and subtracts the runs of the search where it
 * wants only the later ones.
 */
#include "pellium/recorder/encoders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>

#include "pellium/recorder/hdrrec.h"
#include "pellium/recorder/writer.h"
#include "tests/recorder/fake_ffmpeg.h"

namespace pellium::recorder {
namespace {

using test::FakeFfmpeg;

// Turns an expected RecordError into its text, so that a whole message can be compared in one
// line. A call that does not throw gives a text no real message equals; an exception of another
// type passes through and fails the test.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RecordError& e) {
    return e.what();
  }
  return "(no RecordError)";
}

TEST(RecorderTables, EvenSidesAndFrameBytes) {
  // Sides are cut down to an even number and never go below 2: 7.9 gives 6, while 1, 0 and -7 all
  // give 2.
  for (auto [n, want] : std::vector<std::pair<double, int>>{
           {1080, 1080}, {1081, 1080}, {7.9, 6}, {3, 2}, {1, 2}, {0, 2}, {-7, 2}, {1001, 1000}})
    EXPECT_EQ(even(n), want) << n;
  EXPECT_EQ(_frame_bytes(1920, 1080), 1920 * 1080 * 3 / 2);
  // The third argument doubles the bytes of a sample: 3,110,400 bytes for a 1080p frame become
  // 6,220,800.
  EXPECT_EQ(_frame_bytes(1920, 1080, true), 1920 * 1080 * 3);
  // With odd sides the order of the integer arithmetic shows: 3 * 3 * 3 is 27, and half of it is
  // cut to 13.
  EXPECT_EQ(_frame_bytes(3, 3), 13);
}

TEST(RecorderTables, MissingProgramNamesItsPath) {
  FakeFfmpeg fake;
  const std::string gone = (fake.dir / "nothing" / "ffmpeg").string();
  EXPECT_EQ(message_of([&] { ffmpeg_exe(gone); }),
            "ffmpeg is missing from the app's folder (" + gone + "). Install Orvane again.");
  // A folder stands where the program should be. The path exists, yet it must be refused with a
  // message that names it.
  std::filesystem::create_directories(fake.dir / "folder" / "ffmpeg");
  const std::string folder = (fake.dir / "folder" / "ffmpeg").string();
  EXPECT_NE(message_of([&] { ffmpeg_exe(folder); }).find(folder), std::string::npos);
  EXPECT_EQ(ffmpeg_exe(fake.exe), fake.exe);
  // The suffix compared is 14 characters long; together with the leading slash checked next, the
  // default is an absolute path ending in a folder and a program of the same name.
  EXPECT_EQ(FFMPEG.substr(FFMPEG.size() - 14), "/ffmpeg/ffmpeg");
  EXPECT_EQ(FFMPEG.front(), '/');
}

TEST(EncoderArgs, PresetsRatesAndTags) {
  struct Case {
    std::string name;
    int w, h;
    long long fps;
    bool realtime;
    std::string key, want;  // the argument after `key`
  };
  // In real time the nvenc preset gets faster as pixels per second grow: 1080p at 120 gives p5, at
  // 240 p4, 4K at 120 p3, at 240 p1. Without real time it stays p5. The h264_mf rows sit at the
  // two ends of its bit rate: at 0.12 bits a pixel, 720p at 30 would get 3,317,760 and is raised
  // to 4,000,000, and 4K at 120 would get 119,439,360 and is held to 100,000,000.
  const std::vector<Case> cases = {
      {"h264_nvenc", 1920, 1080, 120, true, "-preset", "p5"},  {"h264_nvenc", 1920, 1080, 240, true, "-preset", "p4"},
      {"h264_nvenc", 3840, 2160, 120, true, "-preset", "p3"},  {"h264_nvenc", 3840, 2160, 240, true, "-preset", "p1"},
      {"h264_nvenc", 3840, 2160, 240, false, "-preset", "p5"}, {"hevc_nvenc", 3840, 2160, 120, true, "-preset", "p3"},
      {"hevc_nvenc", 1920, 1080, 240, false, "-preset", "p5"}, {"h264_mf", 1280, 720, 30, false, "-b:v", "4000000"},
      {"h264_mf", 3840, 2160, 120, false, "-b:v", "100000000"}, {"libsvtav1", 64, 64, 30, true, "-preset", "10"},
      {"libsvtav1", 64, 64, 30, false, "-preset", "8"},        {"libx264", 64, 64, 30, true, "-preset", "veryfast"},
      {"libx264", 64, 64, 30, false, "-preset", "medium"},     {"libx265", 64, 64, 30, true, "-preset", "superfast"},
      {"libx265", 64, 64, 30, false, "-preset", "fast"},       {"libx264", 64, 64, 30, false, "-crf", "19"},
      {"libx265", 64, 64, 30, false, "-crf", "20"},
  };
  for (const auto& c : cases) {
    const Args a = _encoder_args(c.name, c.w, c.h, c.fps, c.realtime);
    // ASSERT, not EXPECT: the two lines below index the list, so a shorter one has to end the test
    // here.
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[0], "-c:v");
    EXPECT_EQ(a[1], c.name);
    const auto it = std::find(a.begin(), a.end(), c.key);
    ASSERT_NE(it, a.end()) << c.name;
    EXPECT_EQ(*(it + 1), c.want) << c.name << " " << c.w << "x" << c.h << "@" << c.fps;
  }
  // 0.12 has no exact double, so the landscape rate is one below the portrait one.
  const long long land = std::stoll(_encoder_args("h264_mf", 1920, 1080, 60)[3]);
  // The same number of pixels with the sides swapped, so any difference comes from the order of
  // the multiplication alone.
  const long long port = std::stoll(_encoder_args("h264_mf", 1080, 1920, 60)[3]);
  EXPECT_EQ(land + 1, port);

  try {
    // An unknown name is an invalid_argument, not a RecordError, so message_of would let it
    // through; hence the try block here.
    _encoder_args("libfoo", 64, 64, 30);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown encoder libfoo");
  }

  // The HEVC encoders get two arguments more than the AV1 one, the hvc1 tag at the end: 12 against
  // 10. The pixel format differs too, p010le for the graphics card's encoder and yuv420p10le for
  // the software ones.
  const Args amf = _hdr_tags("hevc_amf");
  EXPECT_EQ(amf.size(), 12u);
  EXPECT_EQ(amf[1], "p010le");
  EXPECT_EQ(amf[10], "-tag:v");
  EXPECT_EQ(amf[11], "hvc1");
  const Args svt = _hdr_tags("libsvtav1");
  EXPECT_EQ(svt.size(), 10u);
  EXPECT_EQ(svt[1], "yuv420p10le");
  const Args x265 = _hdr_tags("libx265");
  EXPECT_EQ(x265[1], "yuv420p10le");
  EXPECT_EQ(x265.back(), "hvc1");
}

TEST(EncoderSearch, OneFrameTestRunsTheGoldenCommandLine) {
  FakeFfmpeg fake;
  fake.behave("h264_qsv pass\n* refuse\n");
  EncoderChoice choice(fake.exe);
  EXPECT_EQ(choice.pick_encoder(), "h264_qsv");
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 2u);  // nvenc refused, qsv passed, the rest never run
  // The whole list is compared, so a changed order fails as well as a changed value. The script
  // logs its own path first, which is why the list starts with fake.exe.
  EXPECT_EQ(runs[1], (Args{fake.exe,
                           "-nostdin",
                           "-hide_banner",
                           "-v",
                           "error",
                           "-f",
                           "rawvideo",
                           "-pix_fmt",
                           "yuv420p",
                           "-s",
                           "256x256",
                           "-r",
                           "30",
                           "-i",
                           "-",
                           "-vf",
                           "setparams=field_mode=prog:range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709",
                           "-c:v",
                           "h264_qsv",
                           "-preset",
                           "medium",
                           "-global_quality",
                           "20",
                           "-pix_fmt",
                           "yuv420p",
                           "-colorspace",
                           "bt709",
                           "-color_primaries",
                           "bt709",
                           "-color_trc",
                           "bt709",
                           "-color_range",
                           "tv",
                           "-frames:v",
                           "1",
                           "-f",
                           "null",
                           "-"}));
  EXPECT_EQ(choice.pick_encoder(), "h264_qsv");
  EXPECT_EQ(fake.runs().size(), 2u);  // cached
}

TEST(EncoderSearch, FailuresOfTheSearch) {
  FakeFfmpeg fake;
  fake.behave("* refuse\n");
  EncoderChoice choice(fake.exe);
  // With "*" refused every encoder fails, so the search has to go through its whole list before it
  // gives up.
  EXPECT_EQ(message_of([&] { choice.pick_encoder(); }),
            "This computer has no H.264 video encoder that works: not the graphics card's, nor FFmpeg's own (this "
            "FFmpeg was built without libx264: Debian's \"ffmpeg\" package has it).");
  EXPECT_EQ(fake.runs().size(), ENCODERS.size());
  // The 10-bit search has its own list and its own message; the failed 8-bit search before it does
  // not stop it from running.
  EXPECT_EQ(message_of([&] { choice.pick_encoder(true); }),
            "This computer has no 10-bit video encoder that works for an HDR video. Untick HDR video to record in 8 "
            "bits.");
  message_of([&] { choice.pick_encoder(); });  // nothing was cached: all tried again
  // Two full 8-bit searches and one 10-bit search. Had a failure been remembered, the third call
  // would have added nothing.
  EXPECT_EQ(fake.runs().size(), 2 * ENCODERS.size() + HDR_ENCODERS.size());

  // A program that cannot be started ends the search at its first test.
  const std::string broken = (fake.dir / "broken").string();
  // The file exists but the mode set below has no execute bit, so the start itself fails, unlike a
  // program that runs and refuses.
  std::ofstream(broken) << "not a program\n";
  ::chmod(broken.c_str(), 0644);
  EncoderChoice none(broken);
  EXPECT_EQ(message_of([&] { none.pick_encoder(); }), "Could not start ffmpeg (" + broken + "): Permission denied");
  // The script never ran and so logged nothing; the count comes from the EncoderChoice itself. One
  // means that no further encoder was tried.
  EXPECT_EQ(none.runs(), 1);
}

TEST(EncoderSearch, AHungTestFailsAtTheLimitAndTheNextIsTried) {
  FakeFfmpeg fake;
  fake.behave("h264_nvenc hang\nh264_qsv pass\n* refuse\n");
  Limits limits;
  // Shortens the wait for a single test, so that the hanging script, which sleeps for 1000 s,
  // costs the test only 0.3 s.
  limits.test = std::chrono::milliseconds(300);
  EncoderChoice choice(fake.exe, limits);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(choice.pick_encoder(), "h264_qsv");
  // A loose bound that a slow machine still meets, yet far below the script's sleep: it fails if
  // the search waits for the hung run to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(EncoderChoice, DecisionsAndTheirTests) {
  struct Case {
    std::string rules;
    int w, h;
    long long fps;
    bool hdr;
    std::string want;  // the encoder, or the start of the error
    int tests;         // FFmpeg runs after the search
  };
  const std::string nv = "h264_nvenc pass\nhevc_nvenc pass\n";
  // A count of 0 means the search's own test was enough; 1 means one more test at the wanted size
  // and rate. Where nvenc passes everything but libx264 is wanted after one test (5120 x 2880, 150
  // x 1000), nvenc cannot have been asked at that size, or it would have passed. In the same way
  // libx265 is not asked at 9000 x 2000: the single test there goes to another encoder.
  const std::vector<Case> cases = {
      {nv + "* pass\n", 1920, 1080, 60, false, "h264_nvenc", 0},
      {nv + "* pass\n", 1920, 1080, 120, false, "h264_nvenc", 1},
      {"h264_nvenc pass\n* refuse\n", 5120, 2880, 30, false, "This computer's video encoder cannot make a 5120 x 2880 video at 30 fps.", 1},
      {nv + "* pass\n", 5120, 2880, 30, false, "libx264", 1},
      {nv + "* pass\n", 150, 1000, 30, false, "libx264", 1},
      {"libx264 pass\n* refuse\n", 5120, 2880, 30, false, "libx264", 0},
      {"libx264 pass\n* refuse\n", 150, 1000, 30, false, "libx264", 0},
      {"libx264 pass\n* refuse\n", 1920, 1080, 240, false, "libx264", 1},
      // The graphics-card HEVC encoders carry no HDR10 metadata: best only
      // when neither software encoder works.
      {nv + "* pass\n", 3840, 2160, 60, true, "libx265", 0},
      {nv + "* pass\n", 5120, 2880, 30, true, "libx265", 1},
      {nv + "* pass\n", 9000, 2000, 30, true, "libsvtav1", 1},
      {"hevc_nvenc pass\n* refuse\n", 3840, 2160, 60, true, "hevc_nvenc", 0},
      {"hevc_nvenc pass\n* refuse\n", 5120, 2880, 30, true, "hevc_nvenc", 1},
      {"libsvtav1 pass\n* refuse\n", 3840, 2160, 30, true, "libsvtav1", 0},
      {"libsvtav1 pass\n* refuse\n", 3840, 2160, 120, true, "libsvtav1", 1},
      {"libx265 pass\n* refuse\n", 5120, 2880, 30, true, "libx265", 1},
      {"libx265 pass\n* refuse\n", 9000, 2000, 30, true, "This computer's video encoder cannot make a 9000 x 2000 HDR video at 30 fps.", 1},
  };
  for (const auto& c : cases) {
    FakeFfmpeg fake;
    fake.behave(c.rules);
    EncoderChoice choice(fake.exe);
    // Runs the search first, so that its result is already remembered and choose_encoder adds only
    // its own tests. Both branches are lambdas called on the spot, each giving the log's length
    // after the search. The rules of a case must let some encoder pass, since an error here is not
    // caught.
    const std::size_t search = c.hdr ? [&] { choice.pick_encoder(true); return fake.runs().size(); }()
                                     : [&] { choice.pick_encoder(); return fake.runs().size(); }();
    std::string got;
    try {
      got = choice.choose_encoder(c.w, c.h, c.fps, c.hdr);
    } catch (const RecordError& e) {
      got = e.what();
    }
    // Only the start is compared, so the table can leave out the advice at the end of an error.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.rules << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_EQ(fake.runs().size() - search, static_cast<std::size_t>(c.tests)) << c.rules << c.w << "x" << c.h;
    // A pass is remembered; a failure is asked again.
    const std::size_t before = fake.runs().size();
    try {
      choice.choose_encoder(c.w, c.h, c.fps, c.hdr);
    } catch (const RecordError&) {
    }
    const bool failed = got.rfind("This computer", 0) == 0;
    // For example, 5120 x 2880 with only h264_nvenc passing costs one run in each call, while the
    // same size with libx264 passing costs one run and then none.
    EXPECT_EQ(fake.runs().size() - before, failed ? static_cast<std::size_t>(c.tests) : 0u) << c.rules;
  }
}

TEST(EncoderChoice, HdrTestsCarryTheMetadataParameters) {
  FakeFfmpeg fake;
  fake.behave("libx265 pass\n* refuse\n");
  EncoderChoice choice(fake.exe);
  EXPECT_EQ(choice.pick_encoder(true), "libx265");
  const auto runs = fake.runs();
  // The search stops at the first pass, so the last run logged is the one of libx265.
  const auto& x265 = runs.back();
  const auto it = std::find(x265.begin(), x265.end(), "-x265-params");
  ASSERT_NE(it, x265.end());
  EXPECT_EQ(*(it + 1),
            "log-level=error:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-"
            "cll=1000,0");
  // The metadata goes in through -x265-params alone; the separate option must not appear beside
  // it.
  EXPECT_EQ(std::find(x265.begin(), x265.end(), "-mastering_display"), x265.end());
}

// An HDR10 video needs its mastering display and content light level. Each
// encoder of the HDR list takes them on its command line, or is chosen only
// while no encoder that takes them works.
TEST(EncoderChoice, HdrEncodersCarryTheMetadataOrAreTheLastResort) {
  const auto hdr10 = hdrrec::HdrSpec::standard();
  // Looks for the metadata in the command line a real recording would get, not in a list kept by
  // hand, so a new HDR encoder is sorted by what it is given. The mastering display counts in
  // either of its two notations.
  const auto carries = [&](const std::string& name) {
    const Args line = writer_args("/app/ffmpeg", name, "/v/h.mp4", 1920, 1080, 30, false, true, hdr10);
    const auto has = [&](const std::string& text) {
      // A part of an argument is enough, because libx265 takes its values inside one long
      // parameter string.
      return std::any_of(line.begin(), line.end(), [&](const std::string& a) { return a.find(text) != a.npos; });
    };
    return (has(hdr10.mastering_display()) || has(hdr10.mastering_display_decimal())) &&
           has(hdr10.content_light());
  };
  std::vector<std::string> carriers;
  std::copy_if(HDR_ENCODERS.begin(), HDR_ENCODERS.end(), std::back_inserter(carriers), carries);
  // Without a carrier the inner loop below would compare nothing and the test would pass empty.
  ASSERT_FALSE(carriers.empty());
  for (const auto& name : HDR_ENCODERS) {
    if (carries(name)) continue;
    for (const auto& other : carriers) {
      SCOPED_TRACE(name + " beside " + other);
      FakeFfmpeg fake;
      // Both encoders pass every test, so only the order of preference can decide between them.
      fake.behave(name + " pass\n" + other + " pass\n* refuse\n");
      EncoderChoice choice(fake.exe);
      EXPECT_EQ(choice.pick_encoder(true), other);
      for (auto [w, h, fps] :
           std::vector<std::tuple<int, int, long long>>{{1920, 1080, 60}, {1920, 1080, 120}, {5120, 2880, 30}})
        EXPECT_EQ(choice.choose_encoder(w, h, fps, true), other) << w << "x" << h << "@" << fps;
      // Beyond the graphics cards' sides only the AV1 encoder is asked.
      std::string wide;
      try {
        wide = choice.choose_encoder(9000, 2000, 30, true);
      } catch (const RecordError& e) {
        wide = e.what();
      }
      // `name` would pass here too if it were asked, so the error also shows that it is not used
      // as a way out at this size.
      EXPECT_EQ(wide, other == HDR_FALLBACK ? other
                                            : "This computer's video encoder cannot make a 9000 x 2000 HDR video at "
                                              "30 fps. Choose a lower frame rate or a smaller size.");
    }
    // Alone it still makes the video, tagged BT.2020 and PQ.
    FakeFfmpeg fake;
    fake.behave(name + " pass\n* refuse\n");
    EncoderChoice choice(fake.exe);
    EXPECT_EQ(choice.choose_encoder(1920, 1080, 60, true), name);
  }
}

TEST(EncoderChoice, WarmUpRacingAChoiceRunsOneSearch) {
  FakeFfmpeg fake;
  // The passing test takes 0.3 s, which leaves the background search still busy when the choice
  // below asks for its result.
  fake.behave("libx264 slowpass\n* refuse\n");
  // Declared after the script's folder and so destroyed before it.
  EncoderChoice choice(fake.exe);
  choice.warm_up();
  EXPECT_EQ(choice.choose_encoder(1280, 720, 30), "libx264");
  // This size and rate need no test of their own, so any run beyond one for each encoder would
  // come from a second search.
  EXPECT_EQ(fake.runs().size(), ENCODERS.size());
  // The background search also ends; it finds the cache filled.
  EXPECT_EQ(choice.pick_encoder(), "libx264");
  EXPECT_EQ(fake.runs().size(), ENCODERS.size());
}

}  // namespace
}  // namespace pellium::recorder
