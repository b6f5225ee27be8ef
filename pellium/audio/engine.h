#pragma once
// The audio engine: the one sound source the program listens to (a program
// and its children, every program but this one, an audio device, or a song
// file it plays itself), the capture streams opened for it, and one steady
// mono feed for the ring analyser; play-through of a device's sound to an
// output; the status line; the hooks of the stem separator.
//
// Threads:
//  - the GUI thread: open, close, set_passthrough, status, pass_status,
//    toggle_pause, restart, set_stems, set_shadow, stem_delay;
//  - "pellium-analysis" gathers queued blocks and feeds the analyser;
//  - "pellium-attach", the source watcher, wakes once a second, and when
//    an attach that waited for quick source changes to settle is due;
//  - "pellium-split", the split thread, idle here (no method splits);
//  - capture threads and PortAudio's callback thread hand blocks in
//    (_push, _push_stereo, the song callback): they never wait and never
//    take a lock of the engine.
// `_lock` (re-entrant) is held by source changes, play-through changes and
// each watcher pass for their whole run. Values read by other threads are
// atomics, values behind small locks of their own (Guarded), or shared
// owners the real-time threads read without a lock (LiveRef).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pellium/audio/batch.h"
#include "pellium/audio/output.h"
#include "pellium/audio/queue.h"
#include "pellium/audio/shared.h"
#include "pellium/audio/song.h"
#include "pellium/audio/source.h"
#include "pellium/audio/tap.h"
#include "pellium/base/clock.h"
#include "pellium/devcap/endpoints.h"
#include "pellium/devcap/frame.h"
#include "pellium/dsp/stems.h"
#include "pellium/proccap/apps.h"
#include "pellium/stems/stems.h"
#include "platform/thread/named_thread.h"

namespace pellium {
class RingAnalyzer;
namespace devcap {
class Passthrough;
}
}  // namespace pellium

namespace pellium::audio {

// What the engine asks of the analyser. RingLink serves a RingAnalyzer;
// tests put a spy in its place.
class AnalysisSink {
 public:
  virtual ~AnalysisSink() = default;
  virtual void feed(std::span<const float> mono) = 0;
  virtual void reset_stream(double sr) = 0;
};

class RingLink : public AnalysisSink {
 public:
  explicit RingLink(RingAnalyzer& an) : an_(an) {}
  void feed(std::span<const float> mono) override;
  void reset_stream(double sr) override;

 private:
  RingAnalyzer& an_;
};

// The running capture of a program or a device.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual bool running() const = 0;
  virtual std::optional<std::string> error() const = 0;
  virtual std::optional<int> rate() const = 0;
  virtual void stop() = 0;
};

// The newest analysis or split error and when it happened.
struct ErrorNote {
  std::string text;
  double at = 0.0;
};

// The capture components, each made on the first call from whichever
// thread comes first; nothing of them runs before. The first call also
// makes sure their streams stop at program exit.
struct ProcCapComponent {
  std::function<std::vector<proccap::AudioAppEntry>()> list_audio_apps;
};
struct DevCapComponent {
  std::function<std::vector<devcap::DeviceEntry>(int)> list_devices;
};
const ProcCapComponent& _pc();
const DevCapComponent& _dc();

// A change of source that comes sooner than this many seconds after the
// one before (after the end of its attach, when it attached) waits, as the ones after it do, until the choices have
// settled for that long: a user running the arrow keys over the source
// list starts a capture for the first and the last source alone, and
// never has the sound server create streams faster than it can.
inline constexpr double CHANGE_SETTLE = 0.05;

class AudioEngine {
 public:
  struct Options {
    Clock clock;                 // monotonic seconds (the real clock when empty)
    bool start_threads = true;   // false: tests run the threads' steps themselves
    // Where "ffmpeg/ffmpeg" is looked for: the application folder when none.
    std::optional<std::string> app_folder;
  };
  struct OutputChoice {
    std::optional<std::string> id;
    std::string note;
    bool operator==(const OutputChoice&) const = default;
  };

  explicit AudioEngine(RingAnalyzer& an);
  AudioEngine(RingAnalyzer& an, Options options);
  AudioEngine(AnalysisSink& an, Options options);
  // Closes, and ends the threads.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // ---- Operations.
  void open(const Source& source);
  void open(const Json& list) { open(Source::from_json(list)); }
  void close();
  std::string status() const;
  void set_status(std::string text) { _status.store(std::move(text)); }
  std::string pass_status() const;
  static std::vector<proccap::AudioAppEntry> apps();
  void set_passthrough(const std::string& choice);
  void open_decoded(const std::string& path, std::shared_ptr<const Samples> samples, int rate);
  std::optional<bool> toggle_pause();
  bool restart();
  double stem_delay() const;
  void set_stems(std::optional<std::string> method = std::nullopt, std::optional<stems::Picks> picks = std::nullopt);
  void set_shadow(std::string method);

  // ---- Fields, in the order the constructor sets them.
  AnalysisSink& an;
 private:
  BlockPool _pool;  // before the queues: their blocks go back to it
 public:
  BlockQueue q;
  BlockQueue sq;
  stems::Router stems;
  StemLevels levels;
  Guarded<std::string> stem_method{std::string(stems::OFF)};
  Guarded<std::string> shadow{std::string(stems::OFF)};
  Guarded<std::optional<Source>> source;
  Guarded<std::string> _status{std::string("No source")};
  std::shared_ptr<const ErrorNote> _error;  // std::atomic_load / std::atomic_store only
  std::atomic<double> _heard{0.0};
  std::atomic<bool> _listening{false};
  LiveRef<FilePlayer> file;
  LiveRef<AudioTap> tap;
  struct Song {
    std::string path;
    Decoded decoded;
  };
  std::optional<Song> _song;  // _lock
  Guarded<std::shared_ptr<CaptureStream>> cap;
  std::unique_ptr<PaInstance> _pa;  // _lock; from the first song until close()
  std::unique_ptr<PaOutput> _stream;  // _lock
  std::atomic<bool> _alive{true};
  std::recursive_mutex _lock;
  double _want_retry = 0.0;  // _lock
  // When the source last changed (_lock), and when the attach that waits
  // for a quick succession of changes to settle is due (0.0: none). Set
  // under _lock; the watcher reads it without it to know how long to sleep.
  double _last_change = -std::numeric_limits<double>::infinity();
  std::atomic<double> _attach_due{0.0};
  Guarded<std::string> passthrough{std::string(PASS_AUTO)};
  Guarded<std::optional<std::string>> last_real;
  LiveRef<devcap::Passthrough> pt;
  Guarded<std::string> _pt_note;
  Guarded<std::string> _pt_status;
  double _pt_retry = 0.0;  // _lock
  // Set by open and the attach (_lock).
  struct Keep {
    std::int64_t pos;
    bool playing;
  };
  std::optional<Keep> _keep;
  std::uint32_t cap_pid = 0;
  std::optional<double> cap_started;

  // ---- Internal operations (public for the tests).
  void _close();
  void _push(Block&& block);
  void _push_stereo(pellium::StereoBlock&& st);
  void _push_split(Block&& st);
  void _stream_rate(double rate);
  void _attach();
  void _attach_device();
  void _open_file(const std::string& path);
  // Opens and starts the song's output stream, starting PortAudio when needed.
  void _open_output(int channels, int rate);
  OutputChoice _resolve_output(const std::optional<std::vector<devcap::DeviceEntry>>& outputs = std::nullopt);
  void _start_pass(std::optional<std::string> target = std::nullopt, std::string note = {});
  void _stop_pass();
  void _watch_pass();
  void _choose_split();
  // One watcher pass (after its sleep; while an attach waits for quick
  // changes of source to settle, that attach once due and nothing else),
  // one analysis round (a first block waited for up to `first_wait`
  // seconds), one split round.
  void _watch_once();
  bool _analysis_step(double first_wait = FIRST_WAIT);
  void _analyse(std::vector<Block>& batch);
  bool _split_step(double first_wait = FIRST_WAIT);
  // The song callback's work for one buffer of n frames into `out`.
  void _play(float* out, unsigned long n);
  double now() const { return clock_(); }
  void set_error(std::string text);
  // Song playback is silent (MUTE unless a test says otherwise).
  std::atomic<bool> _mute{MUTE};

 private:
  AudioEngine(AnalysisSink* an, std::unique_ptr<AnalysisSink> own, Options options);
  void _worker();
  void _split_worker();
  void _watch();
  void _note_heard(std::span<const float> mono);
  std::string label() const { return source_label(source.load()); }
  static int pa_callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                         PaStreamCallbackFlags flags, void* user);

  std::unique_ptr<AnalysisSink> own_link_;
  Clock clock_;
  std::optional<std::string> app_folder_;
  TakeBlock take_;
  std::vector<Block> batch_;       // analysis thread
  std::vector<float> joined_, mixed_;  // analysis thread
  std::vector<Block> split_batch_;     // split thread
  std::vector<float> split_joined_;    // split thread
  std::atomic<int> _channels{2};       // of the song stream
  std::atomic<int> _rate{48000};       // of the song stream
  std::mutex wake_mu_;
  std::condition_variable wake_;  // ends the watcher's sleep at close
  // Last, so that they end first.
  std::unique_ptr<NamedThread> analysis_, split_, attach_;
};

}  // namespace pellium::audio
