// The recorder against the FFmpeg program of the application folder: the
// encoder search on this machine and videos whose facts ffprobe reads back.
// The videos stay in build/test-out/.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "pellium/recorder/writer.h"
#include "platform/process/child.h"

namespace pellium::recorder {
namespace {

const std::string FFPROBE = "/usr/bin/ffprobe";

std::string out_dir() {
  const std::string d = std::string(PELLIUM_BINARY_DIR) + "/test-out";
  std::filesystem::create_directories(d);
  return d;
}

// ffprobe's flat output of the streams and the first frame: key -> value.
std::map<std::string, std::string> probe(const std::string& file) {
  process::Child c({FFPROBE, "-v", "error", "-count_frames", "-show_streams", "-show_frames", "-read_intervals",
                    "%+#1", "-of", "flat", file},
                   {false, true, true});
  const auto o = c.exchange({}, std::chrono::seconds(60));
  EXPECT_EQ(o.code, 0) << o.err;
  std::map<std::string, std::string> m;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    m[line.substr(0, eq)] = v;
  }
  return m;
}

// The video frames ffprobe counts by reading the whole file.
std::string counted_frames(const std::string& file) {
  process::Child c({FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=nb_read_frames", "-of", "csv=p=0", file},
                   {false, true, true});
  const auto o = c.exchange({}, std::chrono::seconds(60));
  EXPECT_EQ(o.code, 0) << o.err;
  // The csv line ends with a newline and may carry a trailing comma. Both are stripped so that the
  // text compares equal to a plain number such as 7.
  std::string n = o.out;
  while (!n.empty() && (n.back() == '\n' || n.back() == ',')) n.pop_back();
  return n;
}

// The value of the first key that ends with `suffix`.
std::string find(const std::map<std::string, std::string>& m, const std::string& suffix) {
  for (const auto& [k, v] : m)
    if (k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0) return v;
  return "(none)";
}

// 34000/50000 gives 0.68, and a plain number is taken as it is. Text that is no number throws, so
// callers rule out (none) first.
double rational(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos) return std::stod(s);
  return std::stod(s.substr(0, slash)) / std::stod(s.substr(slash + 1));
}

bool have_ffmpeg() {
  std::error_code ec;
  return std::filesystem::is_regular_file(FFMPEG, ec) && std::filesystem::exists(FFPROBE, ec);
}

// Luma rises along each row and chroma stays neutral, at 128 or 512. The HDR ramp ends at 64 + 159
// * 4 = 700 for the width of 160 used here, and the codes are shifted up 6 because they sit in the
// top ten bits of each word.
Frame gradient(int w, int h, bool hdr) {
  Frame f(static_cast<std::size_t>(_frame_bytes(w, h, hdr)));
  if (!hdr) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(16 + x % 200);
    std::fill(f.begin() + w * h, f.end(), 128);
  } else {
    auto* p = reinterpret_cast<std::uint16_t*>(f.data());
    for (int i = 0; i < w * h; ++i) p[i] = static_cast<std::uint16_t>((64 + (i % w) * 4) << 6);
    std::fill(p + w * h, p + w * h * 3 / 2, static_cast<std::uint16_t>(512 << 6));
  }
  return f;
}

TEST(RealFfmpeg, SearchTakesTheSoftwareEncodersHere) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no FFmpeg in the application folder";
  EncoderChoice choice(FFMPEG);
  // Holds where no hardware encoder passes the search. The argument true below asks for HDR.
  EXPECT_EQ(choice.pick_encoder(), "libx264");
  EXPECT_EQ(choice.pick_encoder(true), "libx265");
}

TEST(RealFfmpeg, EightBitVideoHasItsFramesAndTags) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no FFmpeg in the application folder";
  EncoderChoice choice(FFMPEG);
  const std::string file = out_dir() + "/recorder-8bit.mp4";
  Writer w(file, 160, 96, 30, true, true, std::nullopt, choice);
  // The third frame is put with a count of 3, so five calls make 1 + 1 + 3 + 1 + 1 = 7 frames.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.put(gradient(160, 96, false), i == 2 ? 3 : 1, true));
  w.close();
  EXPECT_EQ(w.written(), 7);
  const auto m = probe(file);
  // Counted, not read from the index: a live recording's file is fragmented.
  EXPECT_EQ(counted_frames(file), "7");
  EXPECT_EQ(find(m, "streams.stream.0.codec_name"), "h264");
  EXPECT_EQ(find(m, "streams.stream.0.pix_fmt"), "yuv420p");
  EXPECT_EQ(find(m, "streams.stream.0.color_space"), "bt709");
  EXPECT_EQ(find(m, "streams.stream.0.color_range"), "tv");
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(bytes.find("moov"), std::string::npos);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));  // the index at the front
}

// The tolerance is relative for values above 1 and absolute below: with 1e-4 the peak may be off
// by 0.1 and a chromaticity by 0.0001.
void expect_hdr10(const std::map<std::string, std::string>& m, double tol) {
  EXPECT_EQ(find(m, "streams.stream.0.pix_fmt"), "yuv420p10le");
  EXPECT_EQ(find(m, "streams.stream.0.color_space"), "bt2020nc");
  EXPECT_EQ(find(m, "streams.stream.0.color_primaries"), "bt2020");
  EXPECT_EQ(find(m, "streams.stream.0.color_transfer"), "smpte2084");
  // The place of each entry in the side data list is not fixed, so the types are gathered from the
  // whole list of the first frame.
  std::string types;
  for (const auto& [k, v] : m)
    if (k.find("frames.frame.0.side_data_list") == 0 && k.size() > 14 && k.compare(k.size() - 14, 14, "side_data_type") == 0)
      types += v + ";";
  EXPECT_NE(types.find("Mastering display metadata"), std::string::npos) << types;
  EXPECT_NE(types.find("Content light level metadata"), std::string::npos) << types;
  const std::vector<std::pair<std::string, double>> want = {
      {"red_x", 0.68},   {"red_y", 0.32},     {"green_x", 0.265}, {"green_y", 0.69},
      {"blue_x", 0.15},  {"blue_y", 0.06},    {"white_point_x", 0.3127}, {"white_point_y", 0.329},
      {"min_luminance", 0.005}, {"max_luminance", 1000.0}};
  for (const auto& [key, v] : want) {
    const std::string got = find(m, "." + key);
    ASSERT_NE(got, "(none)") << key;
    EXPECT_NEAR(rational(got), v, tol * std::max(1.0, v)) << key << " " << got;
  }
  EXPECT_EQ(find(m, ".max_content"), "1000");
}

TEST(RealFfmpeg, HevcHdrVideoCarriesTheHdr10Facts) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no FFmpeg in the application folder";
  EncoderChoice choice(FFMPEG);
  const std::string file = out_dir() + "/recorder-hdr-x265.mp4";
  Writer w(file, 160, 96, 30, true, false, hdrrec::HdrSpec::standard(), choice);
  EXPECT_EQ(w.encoder, "libx265");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.put(gradient(160, 96, true), 1, true));
  w.close();
  const auto m = probe(file);
  EXPECT_EQ(find(m, "streams.stream.0.codec_tag_string"), "hvc1");
  expect_hdr10(m, 1e-9);
}

TEST(RealFfmpeg, Av1HdrVideoCarriesTheHdr10Facts) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no FFmpeg in the application folder";
  const std::string file = out_dir() + "/recorder-hdr-svtav1.mp4";
  const int w = 160, h = 96;
  // The encoder search takes libx265 for HDR, so the arguments are built for this encoder directly
  // and FFmpeg is fed by hand, without a Writer.
  const Args args = writer_args(FFMPEG, "libsvtav1", file, w, h, 30, true, false, hdrrec::HdrSpec::standard());
  process::Child c(args, {true, false, true});
  std::string frames;
  for (int i = 0; i < 4; ++i) {
    const Frame f = gradient(w, h, true);
    frames.append(reinterpret_cast<const char*>(f.data()), f.size());
  }
  const auto o = c.exchange(frames, std::chrono::seconds(120));
  ASSERT_EQ(o.code, 0) << o.err;
  // AV1 stores these numbers as binary fractions, which do not hit values like 0.68 exactly. HEVC
  // stores decimal steps that do, so its test allows only 1e-9.
  expect_hdr10(probe(file), 1e-4);
}

// A tiny file system of its own (tmpfs, which needs root); none where
// mounting is not allowed.
struct SmallDisk {
  std::string dir;
  bool mounted = false;
  explicit SmallDisk(const std::string& size) {
    char tmpl[] = "/tmp/pellium-small-disk-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    // The unmount has to come before rmdir, which cannot remove a mount point. Detaching works
    // even while a file is still open there.
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

// Frames that do not compress, so that a few seconds fill a small disk.
Frame noise(int w, int h, unsigned seed) {
  Frame f(static_cast<std::size_t>(_frame_bytes(w, h, false)));
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : f) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(16 + x % 220);
  }
  return f;
}

TEST(RealFfmpeg, AFullDiskIsToldAndARecordingKeepsWhatPlays) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no FFmpeg in the application folder";
  EncoderChoice choice(FFMPEG);
  // A recording (fragmented) keeps the seconds written before the disk
  // filled; an export (one file, its index written last) keeps nothing.
  // Neither is ever taken as finished.
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "a recording" : "an export");
    SmallDisk disk("1500k");
    if (!disk.mounted) GTEST_SKIP() << "mounting a small file system is not allowed here";
    Writer w(disk.dir + "/full.mp4", 160, 96, 30, !live, live, std::nullopt, choice);
    // A put that returns false ends the loop early; 3000 frames, or 100 seconds, are the bound if
    // that does not happen. The reason for the failure comes from close.
    for (unsigned i = 0; i < 3000 && w.put(noise(160, 96, i), 1, true); ++i) {
    }
    try {
      w.close();
      ADD_FAILURE() << "a video that did not fit was taken as saved";
    } catch (const RecordError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The disk is full", 0), 0u) << e.what();
    }
    const auto kept = w.playable_seconds();
    if (live) {
      ASSERT_TRUE(kept);
      EXPECT_GE(*kept, 1.0);
      EXPECT_LE(*kept, static_cast<double>(w.written()) / 30 + 1.0);
    } else {
      EXPECT_EQ(kept, std::nullopt);
    }
  }
}

TEST(RealFfmpeg, AVideoWhoseEndDoesNotFitIsNotSaved) {
  // FFmpeg 5.1 ends with 0 when it cannot write the index at a file's end:
  // the same video onto a disk a little smaller than its file.
  if (!have_ffmpeg()) GTEST_SKIP() << "no FFmpeg in the application folder";
  EncoderChoice choice(FFMPEG);
  // Writes 150 frames, 5 seconds, from the same seven noise pictures each time, so both runs need
  // about the same room. The puts must succeed on the small disk too: the lack of room may show
  // only in close.
  auto write = [&](const std::string& file) {
    Writer w(file, 160, 96, 30, true, false, std::nullopt, choice);
    for (unsigned i = 0; i < 150; ++i) EXPECT_TRUE(w.put(noise(160, 96, i % 7), 1, true));
    w.close();
  };
  const std::string whole = out_dir() + "/recorder-whole.mp4";
  write(whole);
  const auto bytes = std::filesystem::file_size(whole);
  // The largest multiple of 4096 below the file's size: 8193 bytes give 8192, and 8192 give 4096.
  // tmpfs hands out whole pages, so a size in between could be rounded up until the file fits.
  SmallDisk disk(std::to_string((bytes - 1) / 4096 * 4096));
  if (!disk.mounted) GTEST_SKIP() << "mounting a small file system is not allowed here";
  try {
    write(disk.dir + "/end.mp4");
    ADD_FAILURE() << "a video without its end was taken as saved";
  } catch (const RecordError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The disk is full", 0), 0u) << e.what();
  }
}

TEST(RealFfmpeg, AFolderRemovedWhileWritingIsNoSavedVideo) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no FFmpeg in the application folder";
  EncoderChoice choice(FFMPEG);
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "a recording" : "an export");
    char tmpl[] = "/tmp/pellium-gone-XXXXXX";
    const std::string top = ::mkdtemp(tmpl), folder = top + "/Orvane";
    // The Writer makes the folder; the test itself makes only the one above it.
    Writer w(folder + "/gone.mp4", 160, 96, 30, !live, live, std::nullopt, choice);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(w.put(gradient(160, 96, false), 1, true));
    // Removed once FFmpeg has its file open, which it goes on writing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polled with a limit, so an FFmpeg that never opens the file fails the check below instead of
    // hanging the test.
    while (!std::filesystem::exists(folder + "/gone.mp4") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(folder + "/gone.mp4"));
    std::filesystem::remove_all(folder);
    // The results are not checked: Linux lets FFmpeg go on writing to a file that has lost its
    // name, so puts may succeed and the loss has to be found by close.
    for (int i = 0; i < 30; ++i) w.put(gradient(160, 96, false), 1, true);
    try {
      w.close();
      ADD_FAILURE() << "a video with no file was taken as saved";
    } catch (const RecordError& e) {
      EXPECT_EQ(std::string(e.what()), "The video was not saved: its folder " + folder +
                                           " was removed or renamed while the video was written.");
    }
    std::filesystem::remove_all(top);
  }
}

TEST(RealFfmpeg, AKilledRecordingKeepsTheSecondsWritten) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no FFmpeg in the application folder";
  EncoderChoice choice(FFMPEG);
  char tmpl[] = "/tmp/pellium-killed-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Writer w(dir + "/killed.mp4", 160, 96, 30, true, true, std::nullopt, choice);
  // 150 frames at 30 a second are 5 seconds, the upper bound used at the end.
  for (unsigned i = 0; i < 150; ++i) ASSERT_TRUE(w.put(noise(160, 96, i), 1, true));
  // FFmpeg encodes behind what it was given: wait until it has written
  // some of it, then end it as a crash would.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (w.playable_seconds().value_or(0) < 2.0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // close has to throw, yet what was written before stays playable: no less than the 2 seconds
  // waited for above, and no more than the 5 put, with half a second to spare.
  w.kill();
  EXPECT_THROW(w.close(), RecordError);
  const auto kept = w.playable_seconds();
  ASSERT_TRUE(kept) << "nothing of a killed recording plays";
  EXPECT_GE(*kept, 2.0);
  EXPECT_LE(*kept, 5.0 + 0.5);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellium::recorder
