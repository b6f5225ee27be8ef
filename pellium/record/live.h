#pragma once
// A live recording: what a view shows, drawn a second time at the
// recording's own size from the values of every frame the view draws, on a
// fixed frame clock of its own (pauses cut out, slow encoders given up on
// and counted), piped to FFmpeg by the frame writer; with the song's sound
// tapped beside it, laid on the video's timeline when the recording is
// finished.
//
// Threads: attach, detach, the frame hook and end run on the GUI thread
// (the hook with the view's GL context current). The hook places the frame
// on the recording's clock and hands its values to the recording's own
// drawing thread (draw_thread.h), which draws, converts and reads back the
// picture in a context of its own (egl_place.h) and hands it to the writer;
// the capture objects are made, used and deleted there. Where no such
// context can be made or opened, the hook draws the recording itself, in
// the view's context, and says so in the log once. When the drawing thread is
// DRAW_DEPTH frames behind, the hook waits for room, so that every frame
// the view draws is drawn for the file and the view slows to the pace the
// recording can keep. Only a drawing thread that makes no room within
// DRAW_WAIT_LIMIT has the frame refused: it is counted in `dropped` and its
// slot filled by the next picture, as a frame the writer refuses is.
// `_sent`, `_refused` and `_refusals` are shared with that thread under
// `send_mu_`; `dropped` is the window's, brought up to date from
// `_refusals` on each frame and when the drawing thread ends.
//
// finish may run on any thread, once, after end; while it runs the GUI
// thread may still read error(), seconds(), width, height, saved_as and
// sound_error, which finish sets under the recorder's own small lock
// (`mu_`).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/frames/frames.h"
#include "pellium/record/draw_thread.h"
#include "pellium/record/recording.h"
#include "pellium/record/tap.h"
#include "pellium/recorder/paths.h"
#include "pellium/recorder/glcapture.h"
#include "pellium/recorder/hdrrec.h"
#include "pellium/recorder/record.h"
#include "pellium/recorder/writer.h"

namespace pellium {
class RingGL;
class Output;
}  // namespace pellium

namespace pellium::record {

using recorder::Caption;
using recorder::Captured;
using recorder::Frame;
using recorder::RecordError;
using hdrrec::HdrSpec;

inline constexpr double PAUSE_GAP = 1.0;
inline constexpr double STRETCH_MAX = 0.25;
inline constexpr double BEHIND_MAX = 3.0;
inline constexpr double BEHIND_OK = 0.5;
// The longest end() waits for room for the last picture before dropping it.
inline constexpr double END_PUT_LIMIT = 5.0;
// A failed recording's file is kept when at least this much of it plays.
inline constexpr double KEEP_MIN_SECONDS = 0.5;
// The most frames handed to the drawing thread and not yet drawn, and the
// longest the hook waits for room among them.
inline constexpr std::size_t DRAW_DEPTH = 6;
inline constexpr double DRAW_WAIT_LIMIT = 1.0;
// The longest the first frame waits for the drawing thread's context to
// open; one that does not (or cannot) has the hook draw the recording.
inline constexpr double DRAW_OPEN_LIMIT = 10.0;

// What a recording or an export needs of its frame writer (the FFmpeg
// writer; tests give a fake).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool put(Frame buf, int repeat, bool block) = 0;
  // Waits at most limit_s for room; false when the frame was not queued.
  virtual bool put_within(Frame buf, int repeat, double limit_s) = 0;
  virtual bool room() const = 0;
  virtual long long written() const = 0;
  virtual std::optional<std::string> error() const = 0;
  virtual void close() = 0;
  virtual void abort() noexcept = 0;
  virtual std::string encoder() const = 0;
  // Kills the FFmpeg run at once (a cancelled export); never raises.
  virtual void kill() noexcept = 0;
  // Has `fn` called, on the writer's own thread, each time it takes a frame
  // from the queue (room for one more); fn must be quick and never raise. A
  // writer that cannot tell leaves its callers to look again on their own.
  virtual void on_taken(std::function<void()> fn) { (void)fn; }
  // The seconds of its file that can be played as the file is now (what a
  // failed recording keeps); none when nothing of it plays.
  virtual std::optional<double> playable_seconds() const { return std::nullopt; }
};

struct SinkSpec {
  std::string path;
  int width, height;
  long long fps;
  bool faststart, realtime;
  std::optional<HdrSpec> hdr;
};

// What a recording or an export needs of its frame capture (GLCapture;
// tests give a fake that needs no GL).
class FrameGrab {
 public:
  virtual ~FrameGrab() = default;
  virtual void set_caption(const Caption& cap) = 0;
  virtual Captured capture(const std::function<void(int, int)>& draw, recorder::Tag tag) = 0;
  virtual Captured flush() = 0;
  virtual void del() = 0;
};

// The real pieces, and the seams tests replace; empty members take the real.
struct LiveParts {
  Clock clock;                                                   // monotonic_seconds
  std::function<std::unique_ptr<FrameSink>(const SinkSpec&)> sink;  // the FFmpeg writer
  std::function<std::unique_ptr<FrameGrab>(int w, int h, const std::optional<HdrSpec>&)> grab;  // GLCapture
  std::function<const void*()> context;  // the current GL context (QOpenGLContext)
  // Binds the view's framebuffer and sets the viewport to w x h pixels.
  std::function<void(View& view, int w, int h)> restore;
  // Lays a WAV under the video: recorder::mux_audio.
  std::function<void(const std::string& video, const std::string& wav, const std::string& out,
                     const std::string& encoder, double video_seconds)>
      mux;
  // Where the record draws run, made on the GUI thread with the view's
  // context current: egl_place of that context when empty. One that raises
  // leaves the record draws to the hook.
  std::function<std::unique_ptr<DrawPlace>(View& view)> place;
  // The record draw in the hook itself, on the window's thread in the
  // view's context (`context`, `restore`), as the frame-clock tests drive it.
  bool same_thread = false;
};

// A side file of a video: its path less the extension, then `ending`.
using recorder::side_file;

// The path made absolute: every path handed to FFmpeg is, so that a file
// named like "concat:..." is never read as one of FFmpeg's protocols.
std::string absolute(const std::string& path);

// The real pieces of LiveParts.
std::unique_ptr<FrameSink> ffmpeg_sink(const SinkSpec& want);
// The same with the encoder choice of another FFmpeg (tests).
std::unique_ptr<FrameSink> ffmpeg_sink(const SinkSpec& want, recorder::EncoderChoice& choice);
std::unique_ptr<FrameGrab> gl_grab(int w, int h, const std::optional<HdrSpec>& hdr);

// Draws f once more with the ring drawing gl (the recording's own, or the
// view's when the hook draws itself) at w x h into the bound
// framebuffer, first resetting what the window's painter may have left
// (scissor, depth, stencil, colour mask, blend equation, the axis texture
// on unit 1 with unit 0 active again). Opaque always.
void _draw_again(RingGL& gl, const FrameValues& f, int w, int h, const Output* out = nullptr);

class LiveRecorder : public Recording {
 public:
  using CaptionFn = std::function<Caption()>;

  LiveRecorder(std::string path, double width, double height, double fps = 60, CaptionFn caption = {},
               std::optional<HdrSpec> hdr = std::nullopt, std::shared_ptr<AudioTap> audio = nullptr,
               LiveParts parts = {});
  ~LiveRecorder() override;
  LiveRecorder(const LiveRecorder&) = delete;
  LiveRecorder& operator=(const LiveRecorder&) = delete;

  // ---- The shell's Recording.
  // RecordError "This recording has already been stopped." after end; the
  // writer's RecordError when FFmpeg or an encoder cannot start.
  void attach(View& view) override;
  void stop_drawing() override { end(); }
  double fps() const override { return static_cast<double>(fps_); }
  bool hdr() const override { return hdr_spec.has_value(); }
  bool tapped() const override { return audio != nullptr; }
  double seconds() const override;
  // Completes the file after end and gives the path the video really has
  // (`path`, or saved_as); when the video is lost, raises RecordError with
  // error()'s message. Call once.
  std::string finish() override;

  void detach(View& view);
  // end, then finish; none when the video is lost (error() says why). On an
  // ended recording: none after an error, else saved_as or path.
  std::optional<std::string> stop();
  void end();
  // finish's result without raising: the path, or none.
  std::optional<std::string> finish_file();

  long long frames_written() const;
  std::optional<std::string> error() const;
  bool recording() const;
  int rate() const { return fps_; }

  // The after-frame hook (public for the tests).
  void _hook(View& view, const FrameValues& f);
  std::shared_ptr<const Output> _look(View& view) const;
  void _send(Frame buf, long long end, bool block = false);
  void _release(View& view);
  // Hands the frame's values to the drawing thread (started on the first);
  // false when no drawing thread can be had, and the hook draws from now on.
  bool _hand_over(View& view, const FrameValues& f, const Caption& cap, long long start);
  // Whether the record draws run in the hook (`same_thread`, or no place
  // of their own could be made).
  bool _draws_in_hook() const { return parts_.same_thread || _in_hook; }
  // The drawing thread's part of a frame: draws f with its ring drawing,
  // converts and reads it back, and sends the previous picture up to start.
  void _draw_job(DrawPlace& place, const FrameValues& f, const Output* look, const Caption& cap, long long start);

  // ---- Members, in the order they are set.
  const std::string path;
  const std::shared_ptr<AudioTap> audio;
  const std::string _video_path;
  Segments segments;
  std::function<double()> audio_delay;
  std::optional<std::string> saved_as;     // mu_ once finishing
  std::optional<std::string> sound_error;  // mu_ once finishing
  const std::optional<HdrSpec> hdr_spec;
 private:
  int fps_;
 public:
  int width, height;
  CaptionFn caption;
  long long dropped = 0;
  double left_out = 0.0;
  bool _waiting = false;
  double _wait_seen = 0.0;
  bool _refused = false;  // send_mu_
  std::unique_ptr<FrameSink> _writer;
  View* _view = nullptr;
  std::unique_ptr<FrameGrab> _cap;
  const void* _ctx = nullptr;
  std::optional<double> _t0;
  double _last_shown = 0.0;
  long long _base = 0;
  long long _timeline = 0;
  long long _sent = 0;  // send_mu_
  bool _stopped = false;

  // Thread-safe reads of what finish sets.
  std::optional<std::string> saved_path() const;
  std::optional<std::string> sound_problem() const;

 private:
  std::optional<std::string> _add_audio();
  void _drop_audio();
  // After a failure: keeps the part of the video that plays, under `path`
  // where it can, and says so in the error; removes a file that does not.
  void _keep_playable();
  void set_error(std::string msg);

  LiveParts parts_;
  mutable std::mutex mu_;  // _error, saved_as, sound_error
  mutable std::optional<std::string> _error;
  mutable std::mutex send_mu_;  // _sent, _refused, _refusals
  long long _refusals = 0;      // frames refused since `dropped` last took them
  // Set on the GUI thread before any drawing thread is started, and then
  // never while one runs.
  bool _in_hook = false;
  // Last, so that it stops before the members its jobs use go.
  std::unique_ptr<DrawThread> _draw;
  // Set once the drawing thread's context has opened: only a failure after
  // that stops the recording (read on the drawing thread).
  std::atomic<bool> _draw_open{false};
};

}  // namespace pellium::record
