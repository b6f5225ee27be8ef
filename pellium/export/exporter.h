#pragma once
// The offline export of a song file to an MP4 video: the song is decoded on
// a worker, every frame is drawn in an offscreen OpenGL context of the
// export's own, in short timer ticks on the GUI thread, with an analyser and
// a frame maker of its own fed exactly one frame's share of the song, piped
// to FFmpeg by a frame writer that waits instead of dropping, and the song's
// sound is laid under the picture by a second FFmpeg run on a finishing
// worker. Also export_file, the same in one blocking call.
//
// Threads: the exporter is made, started, cancelled and polled on the GUI
// thread (its timer needs that thread's event loop). While the writer's
// queue is full the GUI thread draws nothing and is not woken until the
// writer's thread rings that it took a frame (RoomBell). The decode
// worker and the finishing worker each leave their result in a slot the GUI thread
// reads only after joining them. The finishing worker shares the export's
// `Job` (by shared_ptr, so a worker that outlives a cancel's give-up still
// has it): the cancel's kills and the worker's start of the sound run take
// the job's one mutex, so no sound run starts after a kill.

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pellium/audio/song.h"
#include "pellium/export/parts.h"
#include "pellium/record/live.h"
#include "pellium/recorder/hdrrec.h"
#include "pellium/recorder/record.h"
#include "pellium/settings/settings.h"

class QOpenGLContext;
class QOffscreenSurface;
class QSocketNotifier;

namespace pellium {
class RingAnalyzer;
class FrameMaker;
class RingGL;
class Output;
namespace process {
class Child;
}
}  // namespace pellium

namespace pellium::exporter {

using hdrrec::HdrSpec;
using recorder::RecordError;

// The longest cancel(wait = true) waits for the finishing worker, seconds.
inline constexpr double CANCEL_WAIT = 5.0;
// While the writer's queue is full the drawing waits for the writer's word
// that it took a frame; it looks again on its own after this many ms (a
// writer that cannot tell, or one that failed).
inline constexpr int ROOM_LOOK_MS = 50;

// The real pieces, and the seams tests replace; empty members take the real.
struct ExportParts {
  // audio::decode_file
  std::function<audio::Decoded(const std::string& path, const std::function<bool()>& cancelled)> decode;
  std::function<std::unique_ptr<record::FrameSink>(const record::SinkSpec&)> sink;  // the FFmpeg writer
  std::string ffmpeg;                 // the sound run's program: recorder::FFMPEG
  recorder::Limits limits;            // the sound run's limit: limits.mux plus a tenth of the length
  double cancel_wait = CANCEL_WAIT;
  std::string part_records;  // where a side file in progress is recorded: part_records_folder()
};

// A new settings record: the defaults of every slider and check box, "eq"
// (from the older "bass", "mid" and "treble" when all three are given),
// "tempo_auto" true and "bpm" 120, then every key of `given` as it is, and
// "caption_song" following "caption" unless given.
Settings _full_settings(const Settings* given);

class FileExporter : public QObject {
  Q_OBJECT

 public:
  // std::invalid_argument "FileExporter needs a real width and height" for
  // a zero width or height.
  FileExporter(std::string song_path, std::string out_path, const Settings* settings, double width, double height,
               double fps = 60, bool include_audio = true, std::optional<double> max_seconds = std::nullopt,
               QObject* parent = nullptr, std::optional<HdrSpec> hdr = std::nullopt, ExportParts parts = {});
  ~FileExporter() override;

  // Begins the export and returns at once; only in the phase "idle".
  void start();
  // Cancels in any phase but "idle" and "done" (see the phases' table).
  void cancel(bool wait = false);
  // The destructor cancels a running export too, but sends no signal: its
  // receivers (the window that owns it, say) may be going themselves.
  const std::string& phase() const { return _phase; }

  // ---- Public fields.
  const std::optional<HdrSpec> hdr;
  const std::string song_path;
  const std::string out_path;
  const Settings settings;
  const int width, height;
  const int fps;
  const bool include_audio;
  const std::optional<double> max_seconds;
  const std::string title;
  long long frames_done = 0;
  long long total = 0;
  std::atomic<bool> cancelled{false};
  std::string encoder;
  double render_seconds = 0.0;  // the finishing worker adds to it before the join

  // Rendering state (set by _open).
  int sr = 0;
  double duration = 0.0;
  double _spf = 0.0, _acc = 0.0;
  long long _pos = 0;

 signals:
  void progress(double x);
  void finished(QString path);
  void failed(QString message);

 public:
  // ---- Steps (public for the tests).
  std::optional<std::string> _path_clash() const;
  // The decode worker's body, run here on the calling thread.
  void _decode();
  void _poll_decode();
  void _open(const audio::Samples& samples, int rate);
  void _tick();
  void _render_some();
  // The writer took a frame: drawing goes on at once.
  void _room();
  void _emit_progress(double x);
  void _poll_finish();
  void _fail(const std::string& msg);
  void _free_gl();
  void _cleanup(bool remove_output);

  // What the workers share with the exporter; each holds it by shared_ptr,
  // so a worker that outlives the exporter's wait still has it.
  struct Job {
    std::atomic<bool> cancelled{false};
    std::mutex mu;  // mux_proc, ours, abandoned, done; held by a cancel's kills
    std::shared_ptr<process::Child> mux_proc;
    std::set<std::string> ours;
    bool abandoned = false;  // the exporter stopped waiting: the worker deletes what it made
    std::atomic<bool> done{false};
    // The finishing worker's results, written before `done`.
    std::optional<std::string> finish_error;
    double close_seconds = 0.0;
    // The decode worker's result slot, written before `decoded_done`.
    std::optional<audio::Decoded> decoded;
    std::optional<std::string> decode_error;
    std::atomic<bool> decoded_done{false};
    // The record of the side file while it may exist: dropped by the
    // exporter's clean-up, or by a worker it stopped waiting for once that
    // has removed what it made (mu).
    std::unique_ptr<PartClaim> part;
  };
  struct FinishPlan {
    std::shared_ptr<record::FrameSink> writer;
    std::string video_path, out_path, song_path, encoder, ffmpeg;
    double duration = 0.0;
    bool include_audio = true;
    recorder::Limits limits;
  };
  // The finishing worker's body (Job's results; never raises).
  static void _finish(const std::shared_ptr<Job>& job, const FinishPlan& plan);
  // The finishing worker's command line for the sound run.
  static std::vector<std::string> _mux_args(const FinishPlan& plan, const std::string& ff);
  const std::shared_ptr<Job>& job() const { return _job; }

  // How the writer's thread tells the exporter that its full queue has room
  // again: armed by the GUI thread before it stops drawing for want of room,
  // rung once by the writer's thread, which counts one on an eventfd that
  // the GUI thread's event loop watches. Only the descriptor passes between
  // the threads; the bell owns it and closes it when the last holder (the
  // exporter or the writer's callback) lets go.
  struct RoomBell {
    RoomBell();
    ~RoomBell();
    RoomBell(const RoomBell&) = delete;
    RoomBell& operator=(const RoomBell&) = delete;
    void ring() noexcept;
    // Takes what was rung (the GUI thread, when the descriptor is readable).
    void clear() noexcept;
    int fd = -1;  // -1: no eventfd; the drawing then only looks on its own
    std::atomic<bool> armed{false};
  };

 private:
  ExportParts parts_;
  QTimer _timer;
  std::string _phase = "idle";
  std::unique_ptr<QOpenGLContext> _ctx;
  std::unique_ptr<QOffscreenSurface> _surf;
  std::unique_ptr<RingGL> _gl;
  std::unique_ptr<record::FrameGrab> _cap;
  std::shared_ptr<record::FrameSink> _writer;
  std::shared_ptr<Job> _job;
  std::shared_ptr<RoomBell> _bell;
  std::unique_ptr<QSocketNotifier> _bell_note;
  std::thread _finisher, _decoder;
  std::optional<std::string> _video_path;
  double _last_emit = -1.0;
  bool _quiet = false;  // set by the destructor: a cancel then sends nothing
  std::vector<float> _mono;
  std::unique_ptr<RingAnalyzer> _an;
  std::unique_ptr<FrameMaker> _frames;
  std::shared_ptr<const Output> _look;
};

// Renders song_path to out_path in one call on the GUI thread (a local event
// loop runs meanwhile; a QGuiApplication is made when the process has none).
// Gives the path written; RecordError with the exporter's message when the
// export fails or is cancelled: `progress` is told the share done, and an
// answer of false cancels (none or true goes on).
std::string export_file(const std::string& song_path, const std::string& out_path, const Settings& settings,
                        double width, double height, double fps = 60, bool include_audio = true,
                        std::function<std::optional<bool>(double)> progress = {},
                        std::optional<double> max_seconds = std::nullopt, std::optional<HdrSpec> hdr = std::nullopt,
                        ExportParts parts = {});

}  // namespace pellium::exporter
