#pragma once
// The frame writer: raw video frames ("yuv420p", or "p010le" for HDR10) go
// through a bounded queue to a thread that pipes them into one FFmpeg run,
// which makes one MP4 file. Any failure on the way becomes one message for
// the user, raised as RecordError by close (a failure to start is raised by
// the constructor). Also the low-disk message and sound muxing, which lays a
// WAV's sound under a finished video.
//
// Threads: put, room and on_taken from the drawing thread, abort from any
// thread, close from any thread (also while abort runs on another); written() and
// error() from any thread. The writer's own threads: "Orvane video writer"
// (the only one that writes to FFmpeg and counts `written`) and the reader
// of FFmpeg's error output. The destructor of a writer that was neither
// closed nor aborted aborts it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellium/recorder/encoders.h"
#include "pellium/recorder/hdrrec.h"

namespace pellium::process {
class Child;
}

namespace pellium::recorder {

inline constexpr int QUEUE_MAX = 64;
inline constexpr long long QUEUE_BYTES = 400000000;
inline constexpr std::uint64_t LOW_DISK = 67108864;

using Frame = std::vector<std::uint8_t>;

// Frames the queue holds for frames of frame_bytes at fps.
long long queue_capacity(long long frame_bytes, long long fps);

// The full-disk message for the folder that holds path when it has less than
// LOW_DISK bytes free, else no value.
std::optional<std::string> _disk_message(const std::string& path);
// The message for a folder that holds path and cannot be written (which
// folder, and why), else no value.
std::optional<std::string> _folder_message(const std::string& path);
// Why FFmpeg could not write path, when the place says it: the folder cannot
// be written, or else the disk is nearly full; no value otherwise. A folder
// that cannot be written is named first, whatever space its disk has left.
std::optional<std::string> _place_message(const std::string& path);

// Why the video FFmpeg made at `path` is not a playable file of `want`
// seconds, for the user (the file or its folder went away, the disk is
// full, FFmpeg reads less or nothing of it); no value when it is one.
// `ffmpeg_errors`: what FFmpeg said while making it.
std::optional<std::string> _unsaved_message(const std::string& ff, const std::string& path, double want,
                                            const std::string& ffmpeg_errors);

// How FFmpeg ended, as the messages show it: "ffmpeg exit code n" for an
// exit, "ffmpeg was killed by signal n, SIGNAME" for a death by signal n (the
// child class gives -n), and that FFmpeg still runs for no value.
std::string ffmpeg_end_text(std::optional<int> code);

// FFmpeg's command line for a writer.
Args writer_args(const std::string& ff, const std::string& encoder, const std::string& path, int w, int h,
                 long long fps, bool faststart, bool realtime, const std::optional<hdrrec::HdrSpec>& hdr);

class Writer {
 public:
  Writer(std::string path, int w, int h, long long fps, bool faststart = true, bool realtime = false,
         std::optional<hdrrec::HdrSpec> hdr = std::nullopt, EncoderChoice& choice = EncoderChoice::program());
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues one frame of frame_bytes bytes to appear `repeat` times. With
  // block, waits for room; without, false when the queue is full. False,
  // queuing nothing, after an error, close or abort.
  bool put(Frame buf, int repeat = 1, bool block = false);
  // As put with block, but waits at most `limit` for room.
  bool put_within(Frame buf, int repeat, std::chrono::milliseconds limit);
  bool room() const;
  // Has fn called on the writer's thread after each frame it takes from the
  // queue (so a drawer waiting for room needs not ask again and again); fn
  // must be quick and never raise.
  void on_taken(std::function<void()> fn);
  // Finishes the file; RecordError with the recorded message when anything
  // failed (again at every later call). The file counts as finished only
  // when it is there and FFmpeg reads it as long as the frames written.
  void close();
  // The seconds FFmpeg can play of the file as it is now (after a failed
  // close: what is kept of it), none when there is no playable file.
  std::optional<double> playable_seconds() const;
  // Kills FFmpeg, drops queued frames and deletes the file; never raises.
  void abort() noexcept;
  // Kills FFmpeg and nothing else (a cancelled export: close then fails).
  void kill() noexcept;

  long long written() const { return written_.load(); }
  std::optional<std::string> error() const;
  long long capacity() const { return capacity_; }

  const std::string path;
  const int w, h;
  const long long fps;
  const std::optional<hdrrec::HdrSpec> hdr;
  const long long frame_bytes;
  const std::string encoder;

 private:
  struct Item {
    std::optional<Frame> frame;  // none: the end marker
    int repeat = 0;
  };
  void run();
  void drain();
  std::string explain(std::optional<int> err_no, const std::string& what, std::optional<int> code);
  void set_error(const std::string& msg);  // keeps the first; nothing after abort
  bool push(Item item, bool block, std::chrono::steady_clock::time_point until);
  bool wait_run_done(std::chrono::steady_clock::time_point until);
  // After FFmpeg ended well: why the file is not what was written, if so.
  std::optional<std::string> check_file();

  Limits limits_;
  long long capacity_;
  std::string ff_;
  std::unique_ptr<process::Child> proc_;

  mutable std::mutex mu_;  // the queue, error, the flags and the ring of error lines
  std::condition_variable changed_;
  std::deque<Item> q_;
  std::optional<std::string> error_;
  bool aborted_ = false, closed_ = false, run_done_ = false, drain_done_ = false;
  std::deque<std::string> err_;
  std::function<void()> on_taken_;
  std::atomic<long long> written_{0};

  std::thread drain_t_, t_;
};

// Lays the first audio stream of wav_path under the first video stream of
// video_path (copied, not encoded again) into out_path; RecordError when
// FFmpeg is missing, fails or does not finish within limits.mux plus a tenth
// of video_seconds; the start failure itself (std::system_error) when
// FFmpeg cannot be started.
void mux_audio(const std::string& video_path, const std::string& wav_path, const std::string& out_path,
               const std::string& encoder = {}, double video_seconds = 0.0, const std::string& ffmpeg = FFMPEG,
               Limits limits = {});
Args mux_args(const std::string& ff, const std::string& video_path, const std::string& wav_path,
              const std::string& out_path, const std::string& encoder);

}  // namespace pellium::recorder
