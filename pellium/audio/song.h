#pragma once
// Song files: decoding a whole file into memory (libsndfile first, the
// FFmpeg program of the application folder for everything libsndfile cannot
// take), and the player that reads a decoded song buffer by buffer.
//
// Threads: decode_file runs on any thread and blocks until done (or until
// its cancel test says stop). A FilePlayer's position and play state are
// atomics: the audio callback reads and advances them while the GUI thread
// pauses, rewinds and reads the time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pellium/base/names.h"

namespace pellium::audio {

// A decoded song: frames x channels 32-bit floats, one copy. Its memory is
// mapped straight from the system, so a song that grows while FFmpeg writes
// it is moved by remapping pages, never copied.
class Samples {
 public:
  Samples() = default;
  // Room for `frames` x `channels` floats, zeroed. Sizes whose bytes do not
  // fit in memory's address range throw std::length_error.
  Samples(std::size_t frames, int channels);
  Samples(Samples&& o) noexcept;
  Samples& operator=(Samples&& o) noexcept;
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;
  ~Samples();

  std::size_t frames() const { return frames_; }
  int channels() const { return channels_; }
  const float* data() const { return data_; }
  float* data() { return data_; }
  std::span<const float> span() const { return {data_, frames_ * static_cast<std::size_t>(channels_)}; }
  // Bytes of memory held (whole pages).
  std::size_t mapped_bytes() const { return bytes_; }

  // Grows or shrinks the room to `floats` values (the contents kept), for
  // filling by reading; set_frames then says how many frames are valid.
  void reserve_floats(std::size_t floats);
  void set_frames(std::size_t frames, int channels);

 private:
  float* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t frames_ = 0;
  int channels_ = 0;
};

struct Decoded {
  std::shared_ptr<const Samples> samples;
  int rate = 0;
};

// FFmpeg ended with a non-zero exit status. Its error output names the song
// by its file name, never by the name FFmpeg was given for it.
class FfmpegError : public std::runtime_error {
 public:
  FfmpegError(int status, std::string stderr_text);
  int status() const { return status_; }
  const std::string& stderr_text() const { return stderr_; }

 private:
  int status_;
  std::string stderr_;
};

// The decode was stopped by its cancel test.
class DecodeCancelled : public std::runtime_error {
 public:
  DecodeCancelled() : std::runtime_error("decoding was stopped") {}
};

// The longest song held in memory, in seconds of sound at the song's own
// rate. No decode ever holds more than this many seconds of FFmpeg's output
// (48000 Hz stereo floats, about 4 GB at 3 hours) either.
constexpr double MAX_SONG_SECONDS = 3 * 3600.0;

// What a decode may hold. Only tests make it smaller.
struct DecodeLimits {
  double max_seconds = MAX_SONG_SECONDS;
  // Bytes of samples at most: max_seconds of 48000 Hz stereo floats.
  std::uint64_t max_bytes() const;
};

// The last line of FFmpeg's error output in this program's words (what the
// usual failures mean for a song; any other line without FFmpeg's "[part @
// address]" tags); empty when there is none.
std::string ffmpeg_words(const std::string& stderr_text);

// The folder that holds the running program.
using pellium::app_folder;
// "ffmpeg/ffmpeg" in `folder` (the application folder by default), or none
// when no file is there.
std::optional<std::string> ffmpeg_exe(std::optional<std::string> folder = std::nullopt);

// The arguments FFmpeg is run with to decode `input`, the program first.
// decode_file gives it the file it checked, as FFmpeg's standard input and
// by that name, never the song's path again ("/proc/self/fd/0").
std::vector<std::string> ffmpeg_args(const std::string& ffmpeg, const std::string& input);

// The whole file as (samples, rate): libsndfile's own rate and channels
// (one or two), else FFmpeg's stereo at 48000 Hz. Only a regular file is
// read, and both read the one file checked to be one. Failures, each a runtime_error whose text says in words what is
// wrong with the file (it follows "Could not play <name>:" for the user):
// the file is not there, cannot be read or is no regular file; it is longer
// than the limits allow, or decodes to far more sound than its own length
// says; "this format needs ffmpeg" when libsndfile cannot read it and
// `ffmpeg` is none; FfmpegError; FFmpeg output that is no whole number of
// frames; DecodeCancelled once `cancelled` returns true (FFmpeg is killed).
// `ffmpeg` defaults to ffmpeg_exe().
Decoded decode_file(const std::string& path, const std::function<bool()>& cancelled = {});
Decoded decode_file(const std::string& path, const std::function<bool()>& cancelled,
                    const std::optional<std::string>& ffmpeg, const DecodeLimits& limits = {});

class FilePlayer {
 public:
  FilePlayer(std::shared_ptr<const Samples> data, int sr, std::string title);

  const std::shared_ptr<const Samples> data;
  const int sr;
  const std::string title;
  std::atomic<std::int64_t> pos{0};
  std::atomic<bool> playing{true};

  int channels() const { return data->channels(); }
  std::size_t frames() const { return data->frames(); }
  // (position, length) in seconds.
  std::pair<double, double> seconds() const;

  // Exactly n frames into `out` (n x channels floats): zeros while paused;
  // at the end the rest is zeros, the song pauses and rewinds. A rewind or
  // a jump made meanwhile on another thread is kept. Makes nothing new.
  void read_into(std::size_t n, std::span<float> out);
  std::vector<float> read(std::size_t n);
  // Flips the play state; the new one.
  bool toggle();
  void rewind() { pos.store(0); }
};

}  // namespace pellium::audio
