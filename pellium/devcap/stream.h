#pragma once
// The common base of the two device streams, DeviceCapture (capture.h) and
// Passthrough (passthrough.h). Each is one shared-mode stream owned by one
// thread of its own, "devcap-" and the stream kind's name. That thread
// joins the multithreaded apartment, asks the scheduler for "Pro Audio",
// opens the stream, runs it, and releases every COM object of the run before
// it leaves the apartment: every COM object is made, used and released on
// that one thread. start() returns once the stream is open, or raises
// std::runtime_error with the reason in plain words; stop() ends it; a
// stream that ends by itself (device unplugged or disabled, audio service
// restarted) turns `running` false and says why in `error`.
//
// A device that does not answer while it opens does not hold start()
// forever: after START_TIMEOUT seconds start() gives the run up and raises;
// the run's thread ends on its own once the device lets it go. Until then
// start() refuses to open the same stream again, so retries against a hung
// device do not pile up threads, and the given-up run writes none of the
// stream's facts when it opens late.
//
// Streams are shared objects (std::make_shared): the thread keeps its stream
// alive while it runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellium/devcap/endpoints.h"

namespace pellium::devcap {

// How long start() waits for a device to open, in seconds.
inline constexpr double START_TIMEOUT = 10.0;

// Plain words for the failures a user can meet ("device removed", "not
// connected", ...); any other code as "0x" and eight upper-case hex digits.
// Takes the code signed or unsigned; never fails.
std::string explain(long long hr);

// A new, uninitialised audio client of an endpoint, with the endpoint's
// data flow and its mix format's rate and channel count. On a thread in the
// apartment that will use the client. Raises std::runtime_error in plain
// words: "not connected" for an endpoint that is unknown or not active.
struct OpenedClient {
  ComPtr<IAudioClient> client;
  int flow;
  int rate;
  int channels;
};
OpenedClient _open_client(const std::string& endpoint_id);

// The calling thread's "Pro Audio" registration, or nullptr; and its undoing
// (nullptr does nothing).
AvrtHandle _pro_audio();
void _revert(AvrtHandle handle);

// The interfaces a run keeps, by name ("client", "capture", "render",
// "adj"). Emptying it (or its end) releases them, the last kept first.
class ComTable {
 public:
  ComTable() = default;
  ComTable(const ComTable&) = delete;
  ComTable& operator=(const ComTable&) = delete;
  ~ComTable() { clear(); }

  // Keeps `p` (which may be empty) under `name`, replacing what was there.
  template <class I>
  void put(std::string name, ComPtr<I> p) {
    remove(name);
    I* raw = p.detach();
    entries_.push_back(Entry{std::move(name), &I::iid, raw, [](void* q) { static_cast<I*>(q)->Release(); }});
  }
  // What is kept under `name` as I, or nullptr (none, or another interface).
  template <class I>
  I* get(std::string_view name) const {
    for (const auto& e : entries_)
      if (e.name == name && *e.iid == I::iid) return static_cast<I*>(e.ptr);
    return nullptr;
  }
  void clear();

 private:
  struct Entry {
    std::string name;
    const IID* iid;
    void* ptr;
    void (*release)(void*);
  };
  void remove(std::string_view name);
  std::vector<Entry> entries_;
};

class _Stream : public std::enable_shared_from_this<_Stream> {
 public:
  explicit _Stream(std::string endpoint_id);
  virtual ~_Stream();
  _Stream(const _Stream&) = delete;
  _Stream& operator=(const _Stream&) = delete;

  // The endpoint id as the system gives it, fixed for the stream's life.
  const std::string endpoint_id;
  // The stream kind's short name: "stream" here, "capture", "passthrough".
  virtual std::string name() const { return "stream"; }

  // The thread runs and no stop has been asked for: true from the moment
  // start() launches it (also while it still opens), false once a stop is
  // asked for or the run has ended.
  bool running() const;
  // Why the last run failed to open or ended by itself; none after a stop.
  std::optional<std::string> error() const;

  // Opens the stream on a new thread and returns once it is open; on a
  // running stream returns at once; on an ended one opens anew.
  void start();
  // Ends the stream and releases everything; any number of times, before
  // start() too. On the stream's own thread it only asks for the stop.
  void stop();

 protected:
  // On the stream's thread, in its apartment: open and start the stream,
  // handing _event() to SetEventHandle and keeping its interfaces in `com`
  // ("client" among them); raise with the plain reason on failure.
  virtual void _open(ComTable& com) = 0;
  // On the stream's thread: run until _stopping() (then return), or raise
  // (a failed COM call as ComError, keeping its code).
  virtual void _loop(ComTable& com) = 0;
  // The run's stop flag and its event, read on the stream's thread.
  bool _stopping() const;
  HANDLE _event() const;
  // On the stream's thread: `write` sets facts of the stream (rates, mode,
  // buffer sizes); it runs unless start() has given this run up.
  template <class Write>
  void _publish(Write&& write) {
    std::unique_lock lock = _facts_lock();
    if (lock.owns_lock()) write();
  }

 private:
  struct Run;
  void _run(const std::shared_ptr<Run>& run);
  void _reap();
  // Joins the thread of a run given up on once it has let go of everything;
  // false while it still holds on.
  bool _reap_given_up();
  void set_error(const Run* run, std::string message);
  bool on_own_thread() const;
  // Held while a run writes facts; not owned when the run was given up.
  std::unique_lock<std::mutex> _facts_lock() const;

  std::mutex lock_;  // serialises start() and stop() from other threads; never taken on the stream's thread
  std::unique_ptr<NamedThread> thread_;
  mutable std::mutex state_mu_;  // guards run_ and error_, read by any thread
  std::shared_ptr<Run> run_;
  std::optional<std::string> error_;
  // The last run start() gave up on and its thread, kept until the thread
  // has let go of the device; start() and stop() alone use them, under lock_.
  std::shared_ptr<Run> given_up_;
  std::unique_ptr<NamedThread> given_up_thread_;
};

// Stops every started stream that still exists; failures of one are
// ignored. Runs once at normal program exit.
void _stop_all();

}  // namespace pellium::devcap
