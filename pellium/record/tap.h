#pragma once
// The sound tap of a live recording: the song the engine plays is kept in a
// raw file beside the video (stereo 32-bit floats at one internal rate),
// with the wall time at which every block arrived, so that the recording's
// end can lay the sound on the video's own timeline (wav_for).
//
// Threads: `write` runs on the audio library's callback thread and must not
// wait: it reads the clock and copies the block into a ring made once at
// construction (no lock, no allocation); a full ring drops the block, which
// leaves a gap in time and moves no sound. The tap's own thread
// ("pellium-tap") takes blocks from the ring in order and does the rest
// (channels, resampling, runs, the log, the file write) under `_lock`.
// `break_run` may come from any thread: it raises a counter that every block
// carries, so the break keeps its place among the blocks. `close` (any
// thread) lets the tap thread drain the ring first, then closes the file.
// `_clocks` and `wav_for` run after `close`, on the finishing thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pellium/audio/tap.h"
#include "pellium/base/clock.h"

namespace pellium::record {

// One stretch of a live video: (first frame, wall time shown at that frame).
using Segment = std::pair<long long, double>;
using Segments = std::vector<Segment>;

// A block as written to the raw file.
struct BlockRecord {
  long long first;  // its first sample frame in the raw file
  double t;         // wall time when the engine handed it over
  long long count;  // sample frames, at the internal rate
};

// Sample s of the run [k0, k1) played at wall time (s - a) / rate.
struct RunClock {
  long long k0, k1;
  double a, rate;
};

class AudioTap : public audio::AudioTap {
 public:
  static constexpr double GAP = 0.25;
  static constexpr double CHUNK = 0.5;
  // The ring: this many blocks of at most SLOT_FRAMES frames each (a
  // longer block takes several slots); about 2.7 s of 1024-frame blocks.
  static constexpr std::size_t SLOTS = 128;
  static constexpr std::size_t SLOT_FRAMES = 4096;
  // A WAV whose RIFF size would pass this is written as RF64.
  static constexpr std::uint64_t RIFF_LIMIT = 0xFFFFFFFFull;

  // Bytes out: 0, or the errno of a failed write (tests inject failures).
  using WriteFn = std::function<int(int fd, const void* data, std::size_t n)>;

  // Creates or empties the raw file; std::system_error when it cannot.
  explicit AudioTap(std::string path, Clock clock = monotonic_seconds, WriteFn write = {});
  ~AudioTap() override;
  AudioTap(const AudioTap&) = delete;
  AudioTap& operator=(const AudioTap&) = delete;

  // The engine's side (see the header comment). `samples` holds frames x
  // `channels` floats; one channel is doubled, more keep their first two.
  void write(std::span<const float> samples, int channels, int rate) override;
  void break_run() override;
  // Drains the ring, stops the tap thread and closes the raw file; later
  // calls do nothing. A failure to close raises std::system_error.
  void close();

  // Blocks the tap thread has taken in, and waits (at most limit_s) until it
  // has taken every block handed over so far (tests and benchmarks).
  bool settle(double limit_s = 5.0);

  // One run clock per run, in run order; after close.
  std::vector<RunClock> _clocks() const;
  // The WAV for a video of total_frames at fps whose stretches are
  // `segments`; false (no file) when there is nothing to write. Closes the
  // tap first. Past riff_limit it writes RF64.
  bool wav_for(const Segments& segments, long long total_frames, double fps, const std::string& out_path);

  const std::string path;
  // Fields of the log, guarded by _lock while the tap is open.
  std::optional<int> sr;
  long long samples = 0;
  std::vector<BlockRecord> _log;
  std::vector<std::size_t> _runs;
  std::optional<double> _last;
  double _carry = 0.0;
  std::optional<int> _in_sr;
  std::atomic<bool> closed{false};
  // Blocks the ring had no room for, and the first failure of a file write.
  std::atomic<long long> dropped{0};
  std::optional<std::string> write_error;  // _lock
  std::uint64_t riff_limit = RIFF_LIMIT;
  mutable std::mutex _lock;

  // Converts a two-channel block from rate `in` to the internal rate,
  // carrying the fraction of a frame in _carry (needs _lock).
  std::vector<float> _resample(std::span<const float> stereo, int in);

 private:
  struct Slot;
  void run();
  void take(Slot& s);

  Clock clock_;
  WriteFn write_;
  int fd_ = -1;
  std::unique_ptr<Slot[]> ring_;
  std::atomic<std::uint64_t> head_{0};  // slots handed over (the engine's side)
  std::atomic<std::uint64_t> tail_{0};  // slots taken (the tap thread's side)
  std::atomic<std::uint64_t> breaks_{0};
  std::atomic<bool> lost_{false};  // a block was dropped: the next starts a run
  std::uint64_t seen_breaks_ = 0;  // tap thread
  std::atomic<bool> stop_{false};
  std::mutex close_mu_;  // one close at a time
  std::thread t_;
};

// The header of a 16-bit stereo PCM WAV of `frames` frames at sr: the
// canonical 44 bytes, or RF64 with its ds64 chunk when the RIFF size would
// pass riff_limit (FFmpeg reads both).
std::string wav_header(long long frames, int sr, std::uint64_t riff_limit = AudioTap::RIFF_LIMIT);

}  // namespace pellium::record
