// Song files the program does not control: headers that lie about the
// length, songs longer than the program holds, FFmpeg output without end,
// and paths that are no song file at all (missing, a pipe, a device, a
// folder). Each must end in a sentence about the file, never in a crash, a
// wait without end or memory without bound.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "pellium/audio/song.h"
#include "tests/audio/song_files.h"

namespace pellium::audio {
namespace {

namespace fs = std::filesystem;
using testing::fake_ffmpeg;
using testing::TempDir;
using testing::write_wav;

const std::string TOO_LONG = "it is longer than 3 hours, the longest song Orvane can play";

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected,
// starting at 0.
std::uint32_t ogg_crc(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= std::uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

// One second of a 440 Hz tone as Ogg Opus, 48000 Hz, `channels` channels,
// whose last page says its granule position is `granule`. libsndfile takes
// the song's frame count from that granule.
std::string opus_with_granule(const TempDir& d, const std::string& name, int channels, std::uint64_t granule) {
  const std::string p = d.file(name);
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  EXPECT_TRUE(f) << sf_strerror(nullptr);
  std::vector<float> v(static_cast<std::size_t>(48000 * channels));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * std::sin(float(i / std::size_t(channels)) * 0.0576f);
  sf_writef_float(f, v.data(), 48000);
  sf_close(f);

  std::ifstream in(p, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i + 27 <= b.size(); ++i)
    if (b[i] == 'O' && b[i + 1] == 'g' && b[i + 2] == 'g' && b[i + 3] == 'S') last = i;
  EXPECT_NE(last, std::string::npos);
  if (last == std::string::npos) return p;
  // Page header: granule at 6 (8 bytes, little-endian), checksum at 22,
  // segment count at 26, then the segment table.
  for (int k = 0; k < 8; ++k) b[last + 6 + std::size_t(k)] = static_cast<unsigned char>(granule >> (8 * k));
  std::size_t len = 27 + b[last + 26];
  for (std::size_t s = 0; s < b[last + 26]; ++s) len += b[last + 27 + s];
  for (int k = 0; k < 4; ++k) b[last + 22 + std::size_t(k)] = 0;
  const std::uint32_t crc = ogg_crc(&b[last], len);
  for (int k = 0; k < 4; ++k) b[last + 22 + std::size_t(k)] = static_cast<unsigned char>(crc >> (8 * k));
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                              static_cast<std::streamsize>(b.size()));
  return p;
}

// What a decode ends in: its song, or the text of its failure ("cancelled"
// when it had to be stopped from outside).
struct Outcome {
  std::shared_ptr<const Samples> samples;
  int rate = 0;
  std::string error;
};

// decode_file on a thread of its own, stopped by its cancel test after 20 s,
// and given up (left behind) when even that does not end it: a decode that
// blocks in an open() of a pipe never asks its cancel test.
Outcome decode_within(const std::string& path, const std::optional<std::string>& ffmpeg,
                      const DecodeLimits& limits = {}) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<Outcome>>();
  auto got = done->get_future();
  std::thread([path, ffmpeg, limits, stop, done] {
    Outcome o;
    try {
      Decoded d = decode_file(path, [stop] { return stop->load(); }, ffmpeg, limits);
      o.samples = d.samples;
      o.rate = d.rate;
    } catch (const DecodeCancelled&) {
      o.error = "cancelled";
    } catch (const FfmpegError& e) {
      o.error = std::string("FfmpegError: ") + e.what();
    } catch (const std::exception& e) {
      o.error = e.what();
    }
    done->set_value(std::move(o));
  }).detach();
  if (got.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return got.get();
  stop->store(true);
  if (got.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return got.get();
  return Outcome{nullptr, 0, "still blocked"};
}

std::optional<std::string> real_ffmpeg() {
  auto exe = ffmpeg_exe(PELLIUM_BINARY_DIR);
  EXPECT_TRUE(exe) << "the build lays out ffmpeg/ffmpeg";
  return exe;
}

TEST(SongLimits, AnOggGranuleNeverSizesTheBuffer) {
  TempDir d;
  const std::uint64_t HOUR = 3600ull * 48000;
  struct Case {
    const char* what;
    int channels;
    std::uint64_t granule;
    std::string error;  // "" when the second of sound that is there plays
  } cases[] = {
      // frames x 2 x 4 wraps to a few KB: the old room was 4 KB for 512 KB.
      {"2^61 + 512, stereo", 2, (1ull << 61) + 512, TOO_LONG},
      {"2^61 + 512, mono", 1, (1ull << 61) + 512, TOO_LONG},
      {"2^32", 2, 1ull << 32, TOO_LONG},
      {"2^31", 2, 1ull << 31, TOO_LONG},
      {"one hour for one second", 2, HOUR, ""},
      {"three hours for one second", 1, 3 * HOUR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = opus_with_granule(d, std::string(c.what) + ".opus", c.channels, c.granule);
    const Outcome o = decode_within(p, std::nullopt);
    EXPECT_EQ(o.error, c.error);
    if (c.error.empty() && o.samples) {
      EXPECT_EQ(o.rate, 48000);
      EXPECT_EQ(o.samples->channels(), c.channels);
      // About the second that is really there, in room for about that much.
      EXPECT_NEAR(double(o.samples->frames()), 48000.0, 2000.0);
      EXPECT_LE(o.samples->mapped_bytes(), o.samples->frames() * std::size_t(c.channels) * 4 + 4096);
    }
  }
}

TEST(SongLimits, ThreeHoursIsTheLongestSong) {
  TempDir d;
  const auto ffmpeg = real_ffmpeg();
  // At 1 Hz a few KB are hours of sound; three channels go to FFmpeg, which
  // would make 48000 frames of every one (the old 1 MB file gave 128 GB).
  struct Case {
    int channels, frames;
    std::string error;
  } cases[] = {{1, 10800, ""}, {1, 10801, TOO_LONG}, {3, 20000, TOO_LONG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.frames));
    const std::string p = write_wav(d, std::to_string(c.channels) + "_" + std::to_string(c.frames) + ".wav",
                                    c.channels, c.frames, 1);
    const Outcome o = decode_within(p, ffmpeg);
    EXPECT_EQ(o.error, c.error);
    if (c.error.empty() && o.samples) {
      EXPECT_EQ(o.rate, 1);
      EXPECT_EQ(o.samples->frames(), std::size_t(c.frames));
    }
  }
}

// Header bytes to change: at an offset, a little-endian value of so many
// bytes.
struct Patch {
  int offset, bytes;
  std::uint32_t value;
};

// A second of 48 kHz IMA ADPCM WAV with its header changed by `patches`.
std::string ima_wav(const TempDir& d, const std::string& name, const std::vector<Patch>& patches) {
  const std::string p = d.file(name);
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  EXPECT_TRUE(f) << sf_strerror(nullptr);
  std::vector<float> v(48000 * 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(float(i / 2) * 0.0576f);
  sf_writef_float(f, v.data(), 48000);
  sf_close(f);
  std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
  for (const Patch& p : patches) {
    io.seekp(p.offset);
    for (int k = 0; k < p.bytes; ++k) io.put(static_cast<char>(p.value >> (8 * k)));
  }
  return p;
}

// The most memory the process has held so far, in bytes.
std::uint64_t peak_bytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

// WAV headers libsndfile turns down go to FFmpeg, which turns 1 Hz into
// 48000 frames a second: the length the header gives is checked before,
// so that a few KB cost no memory to refuse (the limit of 10 minutes keeps
// what a missing check costs at about 230 MB; 3 hours made 4 GB).
TEST(SongLimits, AWavHeaderLibsndfileTurnsDownIsRefusedByItsLengthBeforeDecoding) {
  TempDir d;
  const auto ffmpeg = real_ffmpeg();
  DecodeLimits ten_minutes;
  ten_minutes.max_seconds = 600;
  const std::string too_long = "it is longer than 10 minutes, the longest song Orvane can play";
  constexpr int RATE = 24, SAMPLES_PER_BLOCK = 38, BITS = 34;
  struct Case {
    const char* what;
    std::vector<Patch> patches;
    std::string error;
  } cases[] = {
      {"1 Hz, no samples per block", {{RATE, 4, 1}, {SAMPLES_PER_BLOCK, 2, 0}}, too_long},
      {"1 Hz, 3 bits a sample", {{RATE, 4, 1}, {BITS, 2, 3}}, too_long},
      {"1 Hz, a block too long", {{RATE, 4, 1}, {SAMPLES_PER_BLOCK, 2, 65535}}, too_long},
      {"48 kHz, no samples per block: one second", {{SAMPLES_PER_BLOCK, 2, 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = ima_wav(d, "ima.wav", c.patches);
    {
      SF_INFO info{};
      SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
      EXPECT_FALSE(f) << "libsndfile turns the header down";
      if (f) sf_close(f);
    }
    const std::uint64_t before = peak_bytes();
    const Outcome o = decode_within(p, ffmpeg, ten_minutes);
    EXPECT_EQ(o.error, c.error);
    if (c.error.empty() && o.samples) {
      EXPECT_NEAR(double(o.samples->frames()) / o.rate, 1.0, 0.1);
    }
    EXPECT_LT(peak_bytes(), before + (64u << 20)) << "memory grew by " << (peak_bytes() - before) / 1048576 << " MB";
  }
}

TEST(SongLimits, FfmpegOutputStopsAtTheSongsLengthOrTheLimit) {
  TempDir d, app;
  // libsndfile reads the length of a three-channel WAV but leaves the
  // decoding to FFmpeg; a file it cannot read at all has no known length.
  const std::string wav = write_wav(d, "three.wav", 3, 4800);  // 0.1 s
  const std::string xyz = d.file("song.xyz");
  std::ofstream(xyz) << "not a sound file";
  DecodeLimits two_seconds;
  two_seconds.max_seconds = 2;
  struct Case {
    const char* what;
    std::string song, script;
    DecodeLimits limits;
    std::string error;
    std::size_t frames;
  } cases[] = {
      {"the length with its margin", wav, "head -c 38400 /dev/zero", {}, "", 4800},
      {"endless, of a 0.1 s song", wav, "exec cat /dev/zero", {},
       "it gives far more sound than its own length (0.1 s) says, so the file is probably damaged", 0},
      {"endless, no length known", xyz, "exec cat /dev/zero", two_seconds,
       "it is longer than 2 seconds, the longest song Orvane can play", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir app_dir;
    const auto exe = ffmpeg_exe(fake_ffmpeg(app_dir, c.script));
    const Outcome o = decode_within(c.song, exe, c.limits);
    EXPECT_EQ(o.error, c.error);
    if (c.error.empty() && o.samples) {
      EXPECT_EQ(o.samples->frames(), c.frames);
    }
  }
}

TEST(SongLimits, WhatIsNoSongFileIsSaidInWords) {
  TempDir d;
  const auto ffmpeg = real_ffmpeg();
  const std::string fifo = d.file("pipe.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string noise = d.file("noise.mp3");
  fs::create_symlink("/dev/urandom", noise);
  fs::create_directories(d.path / "folder.mp3");
  const std::string NOT_REGULAR = "it is not a regular file (a pipe or a device cannot be played as a song)";
  struct Case {
    std::string path, error;
  } cases[] = {
      {d.file("gone.mp3"), "the file is not there (it may have been moved, renamed or deleted)"},
      {d.file("gone/inside.mp3"), "the file is not there (it may have been moved, renamed or deleted)"},
      {fifo, NOT_REGULAR},
      {noise, NOT_REGULAR},
      {d.file("folder.mp3"), "it is a folder, not a song file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(decode_within(c.path, ffmpeg).error, c.error);
  }
}

TEST(SongLimits, FfmpegReadsTheFileThatWasCheckedNotWhatThePathNamesLater) {
  TempDir d;
  const auto ffmpeg = real_ffmpeg();
  ASSERT_TRUE(ffmpeg);
  const std::string other = write_wav(d, "other.wav", 3, 19200);
  fs::create_symlink("/dev/zero", d.file("zero"));
  struct Case {
    const char* what;
    std::string swap;  // put at the song's path between the check and FFmpeg's start
  } cases[] = {{"another song", other}, {"a link to /dev/zero", d.file("zero")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Three channels: libsndfile checks and measures the file, FFmpeg decodes it.
    const std::string path = write_wav(d, "playing.wav", 3, 4800);  // 0.1 s
    // FFmpeg as started, the path swapped the moment before it runs.
    TempDir app;
    const std::string swap = "cp -P '" + c.swap + "' '" + d.file("swap") + "' && mv -f '" + d.file("swap") + "' '" +
                             path + "'";
    const auto exe = ffmpeg_exe(fake_ffmpeg(app, swap + " && exec '" + *ffmpeg + "' \"$@\""));
    const Outcome o = decode_within(path, exe);
    EXPECT_EQ(o.error, "");
    ASSERT_TRUE(o.samples);
    EXPECT_EQ(o.samples->frames(), 4800u) << "the song checked, 0.1 s";
    EXPECT_EQ(fs::symlink_status(path).type(), fs::symlink_status(c.swap).type()) << "the path was swapped";
  }
}

TEST(SongLimits, SamplesRefuseSizesThatDoNotFit) {
  EXPECT_THROW(Samples(SIZE_MAX / 2, 2), std::length_error);
  EXPECT_THROW(Samples(std::size_t(1) << 62, 1), std::length_error);
  Samples s(1, 2);
  // 2^62 x 4 x 4 bytes wraps to 0, which once fitted in any room.
  EXPECT_THROW(s.set_frames(std::size_t(1) << 62, 4), std::exception);
  EXPECT_THROW(s.set_frames(1025, 1), std::invalid_argument);  // past its one page
  s.set_frames(1024, 1);
  EXPECT_EQ(s.frames(), 1024u);
  EXPECT_THROW(s.reserve_floats(SIZE_MAX / 2), std::length_error);
  EXPECT_EQ(s.frames(), 1024u);
}

}  // namespace
}  // namespace pellium::audio
