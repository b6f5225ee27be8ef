// Song files: decoding by libsndfile and by FFmpeg (the real one for what
// libsndfile refuses, a scripted stand-in for its failures), the player's
// reading, and the playback callback's work for one buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "pellium/audio/song.h"
#include "platform/process/child.h"
#include "tests/audio/fixture.h"
#include "tests/audio/song_files.h"

namespace pellium::audio {
namespace {

namespace fs = std::filesystem;
using testing::EngineTest;
using testing::fake_ffmpeg;
using testing::TempDir;
using testing::write_wav;

std::string read_text(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(DecodeFile, LibsndfileKeepsRateAndChannels) {
  TempDir d;
  struct Case {
    int channels, frames, rate;
  } cases[] = {{1, 100, 44100}, {2, 1000, 48000}, {2, 0, 22050}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const auto p = write_wav(d, "s" + std::to_string(c.channels) + std::to_string(c.frames) + ".wav", c.channels,
                             c.frames, c.rate);
    Decoded got = decode_file(p, {}, std::nullopt);
    EXPECT_EQ(got.rate, c.rate);
    EXPECT_EQ(got.samples->channels(), c.channels);
    ASSERT_EQ(got.samples->frames(), std::size_t(c.frames));
    if (c.frames > 0) {
      EXPECT_EQ(got.samples->data()[0], 0.001f);
      EXPECT_EQ(got.samples->data()[std::size_t(c.frames * c.channels - 1)], float(c.frames) / 1000.0f * c.channels);
    }
  }
}

TEST(DecodeFile, ThreeChannelsGoToTheRealFfmpeg) {
  TempDir d;
  const auto p = write_wav(d, "three.wav", 3, 4800);
  EXPECT_THROW(
      {
        try {
          decode_file(p, {}, std::nullopt);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "this format needs ffmpeg");
          throw;
        }
      },
      std::runtime_error);
  const auto ffmpeg = ffmpeg_exe(PELLIUM_BINARY_DIR);
  ASSERT_TRUE(ffmpeg) << "the build lays out ffmpeg/ffmpeg";
  Decoded got = decode_file(p, {}, ffmpeg);
  EXPECT_EQ(got.rate, 48000);
  EXPECT_EQ(got.samples->channels(), 2);
  EXPECT_EQ(got.samples->frames(), 4800u);
  // The bytes went straight into the song: no more room held than whole pages need.
  EXPECT_LE(got.samples->mapped_bytes(), 4800u * 8 + 4096);
}

TEST(DecodeFile, FfmpegOutcomes) {
  TempDir d;
  const std::string song = d.file("song.xyz");
  std::ofstream(song) << "not a sound file";
  const std::string args = d.file("args");
  struct Case {
    const char* what;
    std::string script;
    std::size_t frames;  // when it succeeds
    std::string error;   // "" for success
  } cases[] = {
      {"K frames", "{ echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > " + args + "; head -c 8000 /dev/zero",
       1000, ""},
      {"nothing", ": > /dev/null", 0, ""},
      // What FFmpeg reads is the very file libsndfile turned down, 16 bytes:
      // two stereo frames.
      {"reads the checked file", "timeout 5 cat /proc/self/fd/0", 2, ""},
      {"exit 1 with its error text", "echo 'Invalid data found' >&2; exit 1", 0,
       "ffmpeg failed with exit status 1: Invalid data found"},
      {"its error names the song", "echo \"$5: Invalid data found\" >&2; exit 1", 0,
       "ffmpeg failed with exit status 1: song.xyz: Invalid data found"},
      {"killed", "kill -9 $$", 0, "ffmpeg failed with exit status 137"},
      {"odd byte count", "head -c 13 /dev/zero", 0,
       "ffmpeg gave 13 bytes of sound, which is not a whole number of stereo frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir app;
    const auto exe = ffmpeg_exe(fake_ffmpeg(app, c.script));
    ASSERT_TRUE(exe);
    try {
      Decoded got = decode_file(song, {}, exe);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(got.rate, 48000);
      EXPECT_EQ(got.samples->channels(), 2);
      EXPECT_EQ(got.samples->frames(), c.frames);
      if (c.frames == 1000) {
        // Exactly the program, then its arguments in order: the song is the
        // file checked, given as FFmpeg's standard input.
        const std::string input = "/proc/self/fd/0";
        std::string want;
        for (const auto& a : ffmpeg_args(*exe, input)) want += a + "\n";
        EXPECT_EQ(read_text(args), want);
        EXPECT_EQ(ffmpeg_args(*exe, input), (std::vector<std::string>{*exe, "-nostdin", "-v", "error", "-i", input, "-f", "f32le",
                                                                       "-ac", "2", "-ar", "48000", "-"}));
      }
    } catch (const FfmpegError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.status(), c.error.find("137") != std::string::npos ? 137 : 1);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_FALSE(ffmpeg_exe(d.path.string()));  // no ffmpeg/ffmpeg there
}

// This process's children that still run (every thread's).
std::vector<std::string> running_children() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "children");
    for (std::string pid; f >> pid;) {
      std::ifstream cmd("/proc/" + pid + "/cmdline");
      std::string line;
      std::getline(cmd, line, '\0');
      out.push_back(pid + " " + line);
    }
  }
  return out;
}

// `bytes` and then the file FFmpeg makes of a tone or silence.
std::string made_song(const TempDir& d, const std::string& name, const std::string& bytes, const std::string& source,
                      double seconds, const std::vector<std::string>& format) {
  const auto ff = ffmpeg_exe(PELLIUM_BINARY_DIR);
  EXPECT_TRUE(ff);
  const std::string plain = d.file("plain-" + name);
  std::vector<std::string> args{*ff, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source,
                                "-t", std::to_string(seconds), "-c:a", "aac"};
  args.insert(args.end(), format.begin(), format.end());
  args.push_back(plain);
  process::Child make(args, {false, false, true});
  const auto o = make.exchange({}, std::chrono::seconds(120));
  EXPECT_EQ(o.code, 0) << o.err;
  std::ifstream in(plain, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(d.file(name), std::ios::binary) << bytes << body;
  return d.file(name);
}

TEST(DecodeFile, TheRealFfmpegNeverTakesTheSongAsKeys) {
  // FFmpeg reads keys from its standard input unless told not to, and the
  // song is its standard input: "q" quits, "c" waits for a command line
  // that a song without a line end never completes. Every song must come
  // out whole, or as a clear error, and no FFmpeg may outlive its decode.
  const auto ff = ffmpeg_exe(PELLIUM_BINARY_DIR);
  ASSERT_TRUE(ff) << "the build lays out ffmpeg/ffmpeg";
  TempDir d;
  const std::vector<std::string> adts{"-f", "adts"}, m4a{"-movflags", "+faststart", "-f", "mp4"};
  const std::string tone = "sine=f=440:r=44100", quiet = "anullsrc=r=44100:cl=stereo";
  const std::string half_m4a = made_song(d, "whole.m4a", "", tone, 20, m4a);
  {
    std::ifstream in(half_m4a, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(d.file("half.m4a"), std::ios::binary) << body.substr(0, body.size() / 2);
  }
  struct Case {
    const char* what;
    std::string path;
    double seconds;     // the sound it holds
    std::string error;  // a text the error must hold; empty: the whole song
  } cases[] = {
      {"q in front of a 20 s AAC", made_song(d, "q.aac", "q", tone, 20, adts), 20, ""},
      {"c in front of a small AAC without line ends", made_song(d, "c.aac", "c", quiet, 2, adts), 2, ""},
      {"the first half of a 20 s M4A", d.file("half.m4a"), 0, "so it is probably damaged or cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t0 = std::chrono::steady_clock::now();
    // A decode still running after a minute is stopped, for the test to go on.
    auto stuck = [&] { return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60); };
    try {
      const Decoded got = decode_file(c.path, stuck, ff);
      EXPECT_EQ(c.error, "") << "decoded to " << got.samples->frames() / 48000.0 << " s";
      EXPECT_NEAR(static_cast<double>(got.samples->frames()) / got.rate, c.seconds, 0.2);
    } catch (const DecodeCancelled&) {
      ADD_FAILURE() << "the decode never ended";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(c.error, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(running_children(), std::vector<std::string>{});
  }
}

TEST(DecodeFile, ACancelEndsFfmpeg) {
  TempDir d, app;
  const std::string song = d.file("song.xyz");
  std::ofstream(song) << "not a sound file";
  const auto exe = ffmpeg_exe(fake_ffmpeg(app, "exec sleep 30"));
  int asked = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(decode_file(song, [&] { return ++asked > 2; }, exe), DecodeCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(EngineTest, AnFfmpegFailureIsTheOpenText) {
  TempDir d, app;
  const std::string song = d.file("My Song.ogg");
  std::ofstream(song) << "not a sound file";
  engine.reset();
  engine = std::make_unique<AudioEngine>(
      spy, testing::by_hand(clock, fake_ffmpeg(app, "echo 'Invalid data found' >&2; exit 1")));
  engine->open(Source::file(song));
  EXPECT_EQ(engine->status(), "Could not open My Song: ffmpeg failed with exit status 1: Invalid data found");
  EXPECT_FALSE(engine->file.get());
  engine.reset();
  engine = std::make_unique<AudioEngine>(spy, testing::by_hand(clock, d.path.string()));
  engine->open(Source::file(song));
  EXPECT_EQ(engine->status(), "Could not open My Song: this format needs ffmpeg");
}

TEST_F(EngineTest, CloseStopsADecodeUnderWay) {
  TempDir d, app;
  const std::string song = d.file("long.ogg");
  std::ofstream(song) << "not a sound file";
  const std::string started = d.file("started");
  engine.reset();
  engine = std::make_unique<AudioEngine>(spy, testing::by_hand(clock, fake_ffmpeg(app, "touch " + started + "; exec sleep 30")));
  std::thread opener([&] { engine->open(Source::file(song)); });
  const auto t0 = std::chrono::steady_clock::now();
  while (!fs::exists(started) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started));
  engine->close();  // waits for the engine's lock, which the decode holds
  opener.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(engine->status(), "Could not open long: decoding was stopped");
  EXPECT_FALSE(engine->file.get());
}

std::shared_ptr<const Samples> samples(std::vector<float> v, int channels) {
  auto s = std::make_shared<Samples>(v.size() / std::size_t(channels), channels);
  std::copy(v.begin(), v.end(), s->data());
  return s;
}

TEST(FilePlayer, ReadTable) {
  // Three stereo frames.
  const auto data = samples({1, -1, 2, -2, 3, -3}, 2);
  struct Step {
    std::function<void(FilePlayer&)> before;
    std::size_t n;
    std::vector<float> out;
    std::int64_t pos;
    bool playing;
  };
  const std::vector<Step> steps = {
      {nullptr, 2, {1, -1, 2, -2}, 2, true},
      {nullptr, 2, {3, -3, 0, 0}, 0, false},  // the end: silent tail, paused at the start
      {nullptr, 1, {0, 0}, 0, false},          // paused: zeros, position kept
      {[](FilePlayer& p) { p.toggle(); }, 3, {1, -1, 2, -2, 3, -3}, 3, true},
      {nullptr, 1, {0, 0}, 0, false},  // a whole number of buffers: the next one ends it
      {[](FilePlayer& p) { p.pos.store(2); }, 1, {0, 0}, 2, false},
      {[](FilePlayer& p) { p.rewind(); }, 0, {}, 0, false},  // a rewind while paused stays paused
      {[](FilePlayer& p) { p.toggle(); p.pos.store(7); }, 1, {0, 0}, 0, false},  // beyond the end
  };
  FilePlayer p(data, 4, "t");
  EXPECT_EQ(p.seconds(), (std::pair<double, double>{0.0, 0.75}));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].before) steps[i].before(p);
    EXPECT_EQ(p.read(steps[i].n), steps[i].out);
    EXPECT_EQ(p.pos.load(), steps[i].pos);
    EXPECT_EQ(p.playing.load(), steps[i].playing);
  }
  FilePlayer m(samples({0.5f, 0.25f}, 1), 8000, "mono");
  EXPECT_EQ(m.read(3), (std::vector<float>{0.5f, 0.25f, 0.0f}));
}

// A recording's tap that keeps what it was given.
struct TapDouble : AudioTap {
  std::vector<std::vector<float>> blocks;
  std::vector<int> channels, rates;
  int breaks = 0;
  bool fail = false;
  void write(std::span<const float> s, int ch, int rate) override {
    blocks.emplace_back(s.begin(), s.end());
    channels.push_back(ch);
    rates.push_back(rate);
    if (fail) throw std::runtime_error("disk full");
  }
  void break_run() override { ++breaks; }
};

TEST_F(EngineTest, TheCallbackFeedsTheAnalyserAndTheTapBeforeMuting) {
  auto tap = std::make_shared<TapDouble>();
  engine->tap.set(tap);
  engine->_mute.store(true);
  auto player = std::make_shared<FilePlayer>(samples({0.5f, 0.25f, -0.5f, 0.0f, 1.0f, 1.0f}, 2), 44100, "s");
  engine->file.set(player);
  std::vector<float> out(4, 9.0f);
  engine->_play(out.data(), 2);
  EXPECT_EQ(out, (std::vector<float>(4, 0.0f)));  // muted
  ASSERT_EQ(tap->blocks.size(), 1u);
  EXPECT_EQ(tap->blocks[0], (std::vector<float>{0.5f, 0.25f, -0.5f, 0.0f}));
  EXPECT_EQ(tap->channels[0], 2);
  EXPECT_EQ(tap->rates[0], 44100);
  auto b = engine->q.get_nowait();
  ASSERT_TRUE(b);
  EXPECT_EQ(std::vector<float>(b->samples().begin(), b->samples().end()), (std::vector<float>{0.375f, -0.25f}));

  // The buffer in which the song ends is played but not analysed; a failing
  // tap changes nothing.
  engine->_mute.store(false);
  tap->fail = true;
  engine->_play(out.data(), 2);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f}));
  b = engine->q.get_nowait();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->frames(), 0u);
  // Paused: the tap still gets the silence, the analyser an empty block.
  engine->_play(out.data(), 2);
  EXPECT_EQ(tap->blocks.back(), (std::vector<float>(4, 0.0f)));
  EXPECT_EQ(engine->q.get_nowait()->frames(), 0u);

  // A mono song goes to the analyser unchanged.
  engine->file.set(std::make_shared<FilePlayer>(samples({0.5f, -0.25f}, 1), 8000, "m"));
  std::vector<float> mono_out(2);
  engine->_play(mono_out.data(), 2);
  EXPECT_EQ(mono_out, (std::vector<float>{0.5f, -0.25f}));
  b = engine->q.get_nowait();
  ASSERT_TRUE(b);
  EXPECT_EQ(std::vector<float>(b->samples().begin(), b->samples().end()), (std::vector<float>{0.5f, -0.25f}));
}

TEST_F(EngineTest, PlayControlsWithoutASong) {
  EXPECT_EQ(engine->toggle_pause(), std::nullopt);
  EXPECT_FALSE(engine->restart());
  engine->file.set(std::make_shared<FilePlayer>(samples({1, 2}, 1), 2, "x"));
  EXPECT_EQ(engine->toggle_pause(), false);
  EXPECT_TRUE(engine->restart());
  EXPECT_EQ(engine->toggle_pause(), true);
}

}  // namespace
}  // namespace pellium::audio
