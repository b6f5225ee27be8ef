// The file exporter: real exports checked with ffprobe, clashes with the
// song, cancelling in every phase against a scripted FFmpeg, a failing
// sound run, a worker that outlives the cancel's wait, and export_file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "pellium/export/exporter.h"
#include "platform/files/linux_files.h"
#include "tests/record/media.h"
#include "tests/record/record_fixture.h"
#include "tests/support/services.h"

namespace pellium::exporter {
namespace {

using record::listing;
using record::pump_until;
using record::TempDir;
using record::write_tone;

// A scripted FFmpeg: encoder tests pass; the writer's run and the sound run
// act as the folder's "behave" file says ("write pass|hang", "mux
// pass|hang|loud"); a reading of a file's length finds it long enough.
struct ScriptFfmpeg {
  // The script tells its role from its arguments. "-c:v copy" marks the sound run, an output
  // ending in .mp4 the writer's run, and otherwise the input is just drained. Four arguments with
  // "-i" third ask for a file's length, which is printed to stderr with exit status 1, as FFmpeg
  // does when given no output. The long sleeps and the cats use exec, so a kill reaches them
  // directly and leaves no child of the shell running.
  ScriptFfmpeg() {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(exe) << R"(#!/bin/sh
d=$(dirname "$0"); last=; copy=
if [ $# -eq 4 ] && [ "$3" = "-i" ]; then
  printf "Input #0, mov,mp4, from '%s':\n  Duration: 99:00:00.00, start: 0.000000\n" "$4" >&2; exit 1
fi
for a in "$@"; do [ "$prev" = "-c:v" ] && [ "$a" = copy ] && copy=1; prev=$a; last=$a; done
w=$(awk '$1=="write"{print $2}' "$d/behave" 2>/dev/null); m=$(awk '$1=="mux"{print $2}' "$d/behave" 2>/dev/null)
if [ -n "$copy" ]; then
  echo mux >> "$d/runs"
  case "$m" in
    hang) exec sleep 1000;;
    slow) sleep 0.5; : > "$last"; exit 0;;
    loud) i=0; while [ $i -lt 40 ]; do printf 'line %02d of what went wrong, padded out to fifty chars.\n' $i >&2; i=$((i+1)); done; exit 1;;
    *) : > "$last"; exit 0;;
  esac
fi
case "$last" in
  *.mp4) echo write >> "$d/runs"; [ "$w" = hang ] && exec sleep 1000; exec cat > "$last";;
  *) exec cat > /dev/null;;
esac
)";
    ::chmod(exe.c_str(), 0755);
  }
  // Opening the stream empties the file, so each call replaces the earlier rules. A run without a
  // rule passes, and so does everything when there is no file.
  void behave(const std::string& rules) const { std::ofstream(dir.file("behave")) << rules; }
  TempDir dir;
  // The order of these members matters: exe is built from dir, and choice from exe.
  std::string exe = dir.file("ffmpeg");
  recorder::EncoderChoice choice{exe};
  // The sink callback keeps a pointer to this object, so the ScriptFfmpeg must outlive an exporter
  // that may still call it. The tests declare it first.
  ExportParts parts() {
    ExportParts p;
    p.ffmpeg = exe;
    p.sink = [this](const record::SinkSpec& s) { return record::ffmpeg_sink(s, choice); };
    return p;
  }
};

// The side files the records of exports in progress name.
std::multiset<std::string> part_records() {
  // A multiset, so that two records naming the same side file count as two.
  std::multiset<std::string> names;
  std::error_code ec;
  // With an error code, a folder that does not exist yet reads as empty instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(part_records_folder(), ec)) {
    if (e.path().extension() != ".part") continue;
    std::ifstream in(e.path());
    // A record's whole content is the path of its side file.
    names.insert(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  return names;
}

// Collects what an exporter tells. The handlers hold this object's address, so it must stay where
// it is while the exporter can emit. Where both are locals it is destroyed before the exporter,
// which is sound because the exporter's destructor sends nothing.
struct Signals {
  explicit Signals(FileExporter& ex) {
    QObject::connect(&ex, &FileExporter::progress, &ex, [this](double x) { progress.push_back(x); });
    QObject::connect(&ex, &FileExporter::finished, &ex, [this](const QString& p) { finished.push_back(p.toStdString()); });
    QObject::connect(&ex, &FileExporter::failed, &ex, [this](const QString& m) { failed.push_back(m.toStdString()); });
  }
  bool ended() const { return !finished.empty() || !failed.empty(); }
  std::vector<double> progress;
  std::vector<std::string> finished, failed;
};

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::require_display(); }
  TempDir dir;
  std::string song = dir.file("song.wav");
};

TEST_F(ExportTest, RealExportsHaveTheirFramesRatesAndSound) {
  write_tone(song, 2.0);
  struct Case {
    const char* file;
    std::optional<HdrSpec> hdr;
    const char* transfer;
  };
  for (const Case& c : {Case{"export-tone.mp4", std::nullopt, "bt709"},
                        Case{"export-tone-hdr10.mp4", HdrSpec::standard(), "smpte2084"}}) {
    SCOPED_TRACE(c.file);
    const std::string out = record::test_out(c.file);
    // An output left by an earlier run could pass for this one's.
    std::filesystem::remove(out);
    FileExporter ex(song, out, nullptr, 320, 240, 30, true, std::nullopt, nullptr, c.hdr);
    Signals sig(ex);
    ex.start();
    // While the picture-only side file may exist, a record names it, for a
    // start after a kill to remove it; the end removes the record.
    const std::string part = recorder::side_file(out, ".video-part.mp4");
    bool recorded = false;
    ASSERT_TRUE(pump_until([&] {
      // Looked up at every poll and remembered, because the record is gone again by the end. One
      // sighting is enough.
      recorded = recorded || part_records().count(part) == 1;
      return sig.ended();
    }, 120));
    EXPECT_TRUE(recorded);
    EXPECT_EQ(part_records().count(part), 0u);
    ASSERT_EQ(sig.failed, std::vector<std::string>{});
    EXPECT_EQ(sig.finished, std::vector<std::string>{out});
    EXPECT_EQ(sig.progress.back(), 1.0);
    // The first value has no predecessor and the last is the jump to 1.0, so both are left out.
    // The values between move by at least 0.002 and stop at 0.97, which keeps the rest for
    // finishing the file.
    for (std::size_t i = 1; i + 1 < sig.progress.size(); ++i) {
      EXPECT_GE(sig.progress[i] - sig.progress[i - 1], 0.002);
      EXPECT_LE(sig.progress[i], 0.97);
    }
    EXPECT_EQ(ex.phase(), "done");
    auto v = record::stream_of(out, "video"), a = record::stream_of(out, "audio");
    // 2 seconds at 30 frames a second.
    EXPECT_EQ(v["nb_read_frames"], "60");
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(v["color_transfer"], c.transfer);
    if (c.hdr) {
      EXPECT_EQ(v["color_primaries"], "bt2020");
    }
    EXPECT_EQ(a["codec_name"], "aac");
    // AAC stores sound in whole blocks, so the length need not match to the sample.
    EXPECT_NEAR(std::stod(a["duration"]), 2.0, 0.05);
    EXPECT_FALSE(record::exists(record::side_file(out, ".video-part.mp4")));
  }
}

TEST_F(ExportTest, OutputThatIsTheSongIsRefusedAfterStartReturns) {
  // The folder must exist for the path "sub/../song.wav" to resolve.
  std::filesystem::create_directories(dir.path / "sub");
  write_tone(song, 0.2);
  ::link(song.c_str(), dir.file("hard.mp4").c_str());
  std::filesystem::create_symlink(song, dir.path / "soft.mp4");
  write_tone(dir.file("X.video-part.mp4"), 0.2);
  const auto before = listing(dir.path);
  struct Case {
    std::string song, out;
  };
  // Four ways to reach the song: a hard link, a symbolic link, a path with dots, and a song that
  // bears the name of the output's side file. In the last, X.mp4 itself is free, but writing the
  // picture to X.video-part.mp4 would destroy the song.
  for (const Case& c : {Case{song, dir.file("hard.mp4")}, Case{song, dir.file("soft.mp4")},
                        Case{song, dir.file("sub/../song.wav")}, Case{dir.file("X.video-part.mp4"), dir.file("X.mp4")}}) {
    SCOPED_TRACE(c.out);
    FileExporter ex(c.song, c.out, nullptr, 320, 240, 30, false);
    Signals sig(ex);
    ex.start();
    // The refusal comes through the event loop, so a caller still inside start() is not called
    // back.
    EXPECT_TRUE(sig.failed.empty()) << "not from inside start";
    ASSERT_TRUE(pump_until([&] { return sig.ended(); }, 5));
    EXPECT_EQ(sig.failed,
              std::vector<std::string>{"The video cannot be saved over the song it is made from. Choose another file name."});
    ex.cancel();
    EXPECT_EQ(sig.failed.size(), 1u) << "a cancel after the end does nothing";
  }
  EXPECT_EQ(listing(dir.path), before);
}

TEST_F(ExportTest, CancelInEveryPhaseLeavesTheFolderAsItWas) {
  write_tone(song, 1.0);
  ScriptFfmpeg ff;
  // The script, its rules and its log of runs live in the ScriptFfmpeg's own folder, so this
  // listing covers only the song and what the export adds.
  const auto before = listing(dir.path);
  const std::string out = dir.file("out.mp4");
  {
    SCOPED_TRACE("decode");
    ExportParts p = ff.parts();
    // Atomic because the decode callback runs on a worker thread while the test polls from its
    // own.
    std::atomic<bool> asked{false};
    p.decode = [&](const std::string& path, const std::function<bool()>& cancelled) {
      asked = true;
      while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Returns a decoded song even though the cancel has come, so a late result must not revive
      // the export.
      return audio::decode_file(path, {});
    };
    FileExporter ex(song, out, nullptr, 320, 240, 30, true, std::nullopt, nullptr, std::nullopt, p);
    Signals sig(ex);
    ex.start();
    ASSERT_TRUE(pump_until([&] { return asked.load(); }, 10));
    ex.cancel();
    // Checked without running the event loop: while decoding, cancel() itself reports the end.
    EXPECT_EQ(sig.failed, std::vector<std::string>{"Export cancelled."}) << "at once";
    EXPECT_EQ(ex.phase(), "done");
  }
  {
    SCOPED_TRACE("render, from a progress handler");
    FileExporter ex(song, out, nullptr, 320, 240, 30, true, std::nullopt, nullptr, std::nullopt, ff.parts());
    Signals sig(ex);
    // Connected after Signals, and Qt calls handlers in the order of connection, so the progress
    // value is recorded before the cancel. Exactly one value must then be in the list.
    QObject::connect(&ex, &FileExporter::progress, &ex, [&](double) { ex.cancel(); });
    ex.start();
    ASSERT_TRUE(pump_until([&] { return sig.ended(); }, 30));
    EXPECT_EQ(sig.failed, std::vector<std::string>{"Export cancelled."});
    EXPECT_EQ(sig.progress.size(), 1u);
    EXPECT_LT(ex.frames_done, ex.total) << "no frame after the cancel";
  }
  // A hanging writer and a hanging sound run, each cancelled with and without waiting. Without
  // waiting, the signal comes later through the event loop. With waiting, cancel() returns when
  // the work has ended and sends no signal.
  for (bool wait : {false, true}) {
    for (const char* rules : {"write hang\n", "mux hang\n"}) {
      SCOPED_TRACE(std::string("finish, ") + rules + (wait ? " waiting" : ""));
      ff.behave(rules);
      FileExporter ex(song, out, nullptr, 320, 240, 30, true, std::nullopt, nullptr, std::nullopt, ff.parts());
      Signals sig(ex);
      ex.start();
      ASSERT_TRUE(pump_until([&] { return ex.phase() == "finish"; }, 30));
      if (std::string(rules) == "mux hang\n") {
        // The phase turns to "finish" before the sound run starts. Waiting for its process makes
        // the cancel stop a running one, not merely prevent a start. The worker shares mux_proc,
        // hence the lock.
        ASSERT_TRUE(pump_until([&] { std::lock_guard l(ex.job()->mu); return ex.job()->mux_proc != nullptr; }, 30));
      }
      ex.cancel(wait);
      if (wait) {
        EXPECT_EQ(ex.phase(), "done");
        // The loop runs for 0.2 seconds so that a signal still queued would be delivered and seen.
        EXPECT_FALSE(pump_until([&] { return sig.ended(); }, 0.2)) << "no signal after a waited cancel";
      } else {
        EXPECT_TRUE(sig.failed.empty()) << "only once the worker has ended";
        ASSERT_TRUE(pump_until([&] { return sig.ended(); }, 30));
        EXPECT_EQ(sig.failed, std::vector<std::string>{"Export cancelled."});
      }
      EXPECT_TRUE(sig.finished.empty());
    }
  }
  EXPECT_EQ(listing(dir.path), before);
}

// The destructor cancels as the window's shutdown would, but tells no one:
// whoever listens may be going too (the window that owns the exporter).
TEST_F(ExportTest, DestroyingARunningExportCancelsItWithoutASignal) {
  write_tone(song, 1.0);
  ScriptFfmpeg ff;
  const auto before = listing(dir.path);
  for (const char* phase : {"decode", "render"}) {
    SCOPED_TRACE(phase);
    ExportParts p = ff.parts();
    if (std::string(phase) == "decode")
      p.decode = [](const std::string&, const std::function<bool()>& cancelled) -> audio::Decoded {
        while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw audio::DecodeCancelled();
      };
    // Held by pointer so that the test chooses the moment of destruction.
    auto ex = std::make_unique<FileExporter>(song, dir.file("out.mp4"), nullptr, 320, 240, 30, true, std::nullopt,
                                             nullptr, std::nullopt, p);
    std::vector<std::string> told;
    // A listener apart from the exporter, connected directly, so an emit from inside the
    // destructor would be noted at once.
    QObject listener;
    QObject::connect(ex.get(), &FileExporter::failed, &listener, [&](const QString& m) { told.push_back(m.toStdString()); });
    QObject::connect(ex.get(), &FileExporter::finished, &listener, [&](const QString&) { told.push_back("finished"); });
    ex->start();
    // For "render" at least one frame must be done, so that the writer is at work when the
    // exporter goes.
    ASSERT_TRUE(pump_until([&] { return ex->phase() == phase && (ex->phase() == "decode" || ex->frames_done > 0); }, 10));
    ex.reset();
    EXPECT_TRUE(told.empty());
  }
  EXPECT_EQ(listing(dir.path), before) << "nothing left behind";
}

TEST_F(ExportTest, FailedSoundRunLeavesNoFileAndEndsWithFfmpegsLastWords) {
  write_tone(song, 0.5);
  ScriptFfmpeg ff;
  ff.behave("mux loud\n");
  const auto before = listing(dir.path);
  FileExporter ex(song, dir.file("out.mp4"), nullptr, 320, 240, 30, true, std::nullopt, nullptr, std::nullopt,
                  ff.parts());
  Signals sig(ex);
  ex.start();
  ASSERT_TRUE(pump_until([&] { return sig.ended(); }, 30));
  ASSERT_EQ(sig.failed.size(), 1u);
  const std::string& m = sig.failed[0];
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(m.rfind("Adding the sound to the video failed:\n", 0), 0u);
  const std::string tail = m.substr(std::string("Adding the sound to the video failed:\n").size());
  // The script prints 40 lines of 55 characters with their line ends, 2200 in all. Only the last
  // 1200 are kept, so the message begins in the middle of a line.
  EXPECT_EQ(tail.size(), 1200u);
  // The text ends with the full stop, so the final line break was removed before the cut to 1200.
  EXPECT_EQ(tail.substr(tail.size() - 26), "padded out to fifty chars.") << tail;
  EXPECT_EQ(listing(dir.path), before);
}

// A file world whose first look at the picture file after the sound run
// is held until the test lets it go (at most 60 s), so the cancel's wait
// gives up while the worker is in it however slowly the machine runs.
class SlowFiles : public files::LinuxFiles {
 public:
  int stat(const std::string& path, files::Stat* out) override {
    // The path is tested first, so a look at another file leaves the trap armed. The exchange
    // disarms it in one step, so only one look is held and later ones pass.
    if (path.ends_with(".video-part.mp4") && armed.exchange(false)) {
      inside = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!released && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return LinuxFiles::stat(path, out);
  }
  // The test sets armed and released, and the worker thread sets inside.
  std::atomic<bool> armed{false}, inside{false}, released{false};
};

TEST_F(ExportTest, WorkerOutlivingTheCancelsWaitDeletesWhatItMade) {
  write_tone(song, 0.5);
  ScriptFfmpeg ff;
  auto slow = std::make_shared<SlowFiles>();
  files::set_world(slow);
  // Puts the usual file world back even when an ASSERT leaves the test early. It is declared
  // before the exporter and so destroyed after it.
  struct Back {
    ~Back() { files::set_world(nullptr); }
  } back;
  // The half second of the slow sound run leaves time to arm the trap before the worker looks at
  // the picture file.
  ff.behave("mux slow\n");
  const auto before = listing(dir.path);
  ExportParts p = ff.parts();
  // Shortens the wait to 0.2 seconds, far below the 60 for which the worker can be held.
  p.cancel_wait = 0.2;
  auto ex = std::make_unique<FileExporter>(song, dir.file("out.mp4"), nullptr, 320, 240, 30, true, std::nullopt,
                                           nullptr, std::nullopt, p);
  Signals sig(*ex);
  ex->start();
  ASSERT_TRUE(pump_until([&] { return ex->phase() == "finish"; }, 30));
  // Armed only in the finish phase, so an earlier look at the picture file cannot spring the trap.
  slow->armed = true;
  ASSERT_TRUE(pump_until([&] { return slow->inside.load(); }, 30));
  // The job is shared with the worker and outlives the exporter, so its done flag can be read
  // after the reset below.
  const auto job = ex->job();
  ex->cancel(true);
  EXPECT_FALSE(job->done.load()) << "the wait gave up";
  // The worker is still inside stat() here. From now on it must manage with the job alone.
  ex.reset();
  slow->released = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!job->done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(job->done.load());
  EXPECT_FALSE(sig.ended());
  // Read as soon as done is true, so the worker must delete its files before it sets the flag.
  EXPECT_EQ(listing(dir.path), before);
}

TEST_F(ExportTest, ExportFileAnswersAndLimits) {
  write_tone(song, 12.0);
  const auto before = listing(dir.path);
  try {
    // export_file blocks and reports a cancel as a RecordError, where FileExporter would send
    // failed.
    export_file(song, dir.file("no.mp4"), Settings(), 320, 240, 30, true, [](double) { return false; });
    ADD_FAILURE() << "a false answer cancels";
  } catch (const RecordError& e) {
    EXPECT_STREQ(e.what(), "Export cancelled.");
  }
  EXPECT_EQ(listing(dir.path), before);
  try {
    export_file(song, song, Settings(), 320, 240);
    ADD_FAILURE() << "onto the song itself";
  } catch (const RecordError& e) {
    EXPECT_STREQ(e.what(), "The video cannot be saved over the song it is made from. Choose another file name.");
  }
  EXPECT_THROW(export_file(song, dir.file("zero.mp4"), Settings(), 0, 240), std::invalid_argument);
  int calls = 0;
  const std::string out = record::test_out("export-10s.mp4");
  // The 12 second song is cut to 10, and 10 seconds at 60 frames a second make 600 frames. An
  // empty answer from the callback means go on; only false cancels.
  EXPECT_EQ(export_file(song, out, Settings(), 320, 240, 60, true,
                        [&](double) -> std::optional<bool> {
                          ++calls;
                          return std::nullopt;
                        },
                        10.0),
            out);
  EXPECT_GT(calls, 10);
  auto v = record::stream_of(out, "video"), a = record::stream_of(out, "audio");
  EXPECT_EQ(v["nb_read_frames"], "600");
  EXPECT_NEAR(std::stod(a["duration"]), 10.0, 0.05);
}

}  // namespace
}  // namespace pellium::exporter
