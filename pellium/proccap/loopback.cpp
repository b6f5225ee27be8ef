#include "pellium/proccap/loopback.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "pellium/proccap/activation.h"
#include "pellium/proccap/live_streams.h"
#include "pellium/proccap/proctree.h"

namespace pellium::proccap {

// A flag that threads set, clear and wait on.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    on_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mu_);
    on_ = false;
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return on_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool on_ = false;
};

class ProcessLoopback::Impl : public std::enable_shared_from_this<ProcessLoopback::Impl> {
 public:
  Impl(std::uint32_t pid, bool exclude, MonoCallback on_block, int rate)
      : pid(pid), exclude(exclude), rate(rate), on_block_(share(std::move(on_block))) {}
  // The last owner can be the capture thread itself (the stream dropped from
  // inside a callback): its thread is then done and the event is still open.
  ~Impl() { close_event(); }

  const std::uint32_t pid;
  const bool exclude;
  const int rate;

  // Written by the capture thread, read by any thread without a lock.
  std::atomic<int> sample_rate{0};  // 0: never opened
  std::atomic<int> channels{0};
  std::atomic<bool> is_float{true};
  std::atomic<bool> stopping{false};
  // A capture thread is recorded and has not finished.
  std::atomic<bool> thread_live{false};
  // The capture thread's id, so that a callback's start()/stop() is known.
  std::atomic<std::thread::id> capture_id{};

  bool running() const { return thread_live.load() && !stopping.load(); }

  std::optional<std::string> error() const {
    std::lock_guard lock(error_mu_);
    return error_;
  }
  void set_error(std::optional<std::string> e) {
    std::lock_guard lock(error_mu_);
    error_ = std::move(e);
  }

  template <class T>
  static std::shared_ptr<const T> share(T cb) {
    return cb ? std::make_shared<const T>(std::move(cb)) : nullptr;
  }
  void set_on_block(MonoCallback cb) {
    auto p = share(std::move(cb));
    std::lock_guard lock(cb_mu_);
    on_block_ = std::move(p);
  }
  void set_on_stereo(StereoCallback cb) {
    auto p = share(std::move(cb));
    std::lock_guard lock(cb_mu_);
    on_stereo_ = std::move(p);
  }

  void start();
  void stop();

 private:
  void reap();
  void close_event();
  void run();
  // The open step: its failure, or none once the stream is open.
  std::optional<std::string> open_step(ComPtr<IAudioClient>& client, ComPtr<IAudioCaptureClient>& capture);
  std::pair<ComPtr<IAudioClient>, ComPtr<IAudioCaptureClient>> open();
  void loop(IAudioCaptureClient* capture);
  bool target_alive() const;
  void deliver(PacketCopy& copy);

  std::mutex lock_;  // serialises start() and stop(); never taken on the capture thread
  std::unique_ptr<NamedThread> thread_;
  HANDLE event_ = nullptr;  // made by start() before the thread, closed after it is joined
  Flag ready_;
  // Why the open step failed: written before ready_ is set, read by start()
  // after it. A loop that fails right after a good open must not pass for it.
  std::optional<std::string> open_error_;
  std::optional<double> create_time_;  // written by start() before the thread starts

  mutable std::mutex error_mu_;
  std::optional<std::string> error_;

  std::mutex cb_mu_;  // held only to swap or copy a callback pointer
  std::shared_ptr<const MonoCallback> on_block_;
  std::shared_ptr<const StereoCallback> on_stereo_;
};

// ------------------------------------------------------------ live streams

namespace {

// Every stream whose start() got as far as its thread; never destroyed, so
// the exit handler can still use it.
LiveStreams<ProcessLoopback::Impl>& live() {
  static auto* l = new LiveStreams<ProcessLoopback::Impl>;
  return *l;
}

void add_live(const std::shared_ptr<ProcessLoopback::Impl>& s) { live().add(s); }

// Registered when the module is loaded, before any stream can start.
[[maybe_unused]] const bool g_exit_handler = [] {
  live();
  std::atexit(_stop_all);
  return true;
}();

}  // namespace

void _stop_all() { live().stop_all(); }

// ------------------------------------------------------------ start, stop

void ProcessLoopback::Impl::start() {
  if (std::this_thread::get_id() == capture_id.load())
    throw std::runtime_error("ProcessLoopback.start() cannot be called from on_block");
  if (rate < MIN_RATE || rate > MAX_RATE)
    throw std::runtime_error("sample rate " + std::to_string(rate) + " Hz is outside " + std::to_string(MIN_RATE) +
                             "-" + std::to_string(MAX_RATE) + " Hz");
  std::lock_guard lock(lock_);
  if (running()) return;
  reap();
  std::uint32_t build = windows_build();
  if (build < MIN_BUILD)
    throw std::runtime_error("per-app capture needs audio layer build " + std::to_string(MIN_BUILD) +
                             " or later (this is " + std::to_string(build) + ")");
  if (!exclude) {
    create_time_ = process_started(pid);
    if (!create_time_) throw std::runtime_error("process " + std::to_string(pid) + " is not running");
  }
  set_error(std::nullopt);
  open_error_.reset();
  stopping.store(false);
  ready_.clear();
  event_ = CreateEventW(nullptr, false, false, nullptr);
  if (!event_) throw std::runtime_error("CreateEvent failed");

  add_live(shared_from_this());
  thread_live.store(true);
  try {
    // The thread keeps the stream alive: its owner may drop it from inside a callback.
    thread_ = std::make_unique<NamedThread>("proccap-" + std::to_string(pid),
                                            [self = shared_from_this()] { self->run(); });
  } catch (const std::system_error& e) {
    thread_live.store(false);
    close_event();
    throw std::runtime_error(std::string("the capture thread could not be started (") + e.what() + ")");
  }
  ready_.wait();
  if (auto e = open_error_) {
    thread_->join();
    thread_.reset();
    thread_live.store(false);
    capture_id.store(std::thread::id{});
    close_event();
    throw std::runtime_error(*e);
  }
}

void ProcessLoopback::Impl::stop() {
  if (std::this_thread::get_id() == capture_id.load()) {
    // A thread cannot join itself: it ends once the callback returns.
    stopping.store(true);
    return;
  }
  std::lock_guard lock(lock_);
  if (!thread_) return;
  stopping.store(true);
  if (event_) SetEvent(event_);
  reap();
}

void ProcessLoopback::Impl::reap() {
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  thread_live.store(false);
  capture_id.store(std::thread::id{});
  close_event();
}

void ProcessLoopback::Impl::close_event() {
  if (event_) {
    CloseHandle(event_);
    event_ = nullptr;
  }
}

// ------------------------------------------------------------ the thread

void ProcessLoopback::Impl::run() {
  capture_id.store(std::this_thread::get_id());
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
    open_error_ = open_step(client, capture);
    if (open_error_) set_error(*open_error_);
    ready_.set();
    if (!open_error_) {
      try {
        loop(capture.get());
      } catch (const std::exception& e) {
        set_error("capture failed (" + _kind_name(e) + ": " + e.what() + ")");
        stopping.store(true);
      } catch (...) {
        set_error("capture failed (unknown failure)");
        stopping.store(true);
      }
      (void)client->Stop();  // a failure here changes nothing
    }
    // Every object of the stream goes on this thread, before it leaves the apartment.
    capture.reset();
    client.reset();
  }
  if (succeeded(hr)) CoUninitialize();
  thread_live.store(false);
}

std::optional<std::string> ProcessLoopback::Impl::open_step(ComPtr<IAudioClient>& client,
                                                            ComPtr<IAudioCaptureClient>& capture) {
  try {
    std::tie(client, capture) = open();
    return std::nullopt;
  } catch (const std::exception& e) {
    return *e.what() ? std::string(e.what()) : _kind_name(e);
  } catch (...) {
    return "unknown failure";
  }
}

std::pair<ComPtr<IAudioClient>, ComPtr<IAudioCaptureClient>> ProcessLoopback::Impl::open() {
  std::string refused;
  for (bool use_float : FORMATS) {
    ComPtr<IAudioClient> client;
    try {
      client = _activate_client(pid, exclude);
    } catch (const ComError& e) {
      throw std::runtime_error("process loopback activation failed (" + _hr(e.hr()) + ")");
    }
    WAVEFORMATEX format = _make_format(rate, use_float);
    HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, FLAGS, BUFFER_HNS, 0, &format, nullptr);
    if (failed(hr)) {
      if (!refused.empty()) refused += ", ";
      refused += std::string(use_float ? "float" : "pcm16") + " " + _hr(hr);
      continue;
    }
    ComPtr<IAudioCaptureClient> capture;
    if (failed(hr = client->SetEventHandle(event_)) ||
        failed(hr = client->GetService(IID_IAudioCaptureClient, capture.put_void())) || failed(hr = client->Start()))
      throw std::runtime_error("process loopback start failed (" + _hr(hr) + ")");
    is_float.store(use_float);
    sample_rate.store(rate);
    channels.store(2);
    return {std::move(client), std::move(capture)};
  }
  throw std::runtime_error("process loopback Initialize failed: " + refused);
}

bool ProcessLoopback::Impl::target_alive() const {
  auto now = process_started(pid);
  return now && create_time_ && *now == *create_time_;
}

void ProcessLoopback::Impl::deliver(PacketCopy& copy) {
  std::shared_ptr<const StereoCallback> stereo_cb;
  std::shared_ptr<const MonoCallback> mono_cb;
  {
    std::lock_guard lock(cb_mu_);
    stereo_cb = on_stereo_;
    mono_cb = on_block_;
  }
  try {
    if (stereo_cb)
      (*stereo_cb)(copy.take_stereo());
    else if (mono_cb)
      (*mono_cb)(copy.mono());
  } catch (...) {
    // A receiver's failure does not end the capture.
  }
}

void ProcessLoopback::Impl::loop(IAudioCaptureClient* capture) {
  HANDLE ev = event_;
  double last = monotonic_now();
  const bool use_float = is_float.load();
  while (!stopping.load()) {
    (void)WaitForSingleObject(ev, 100);  // a time-out counts as a wake, so the quiet check still runs
    if (stopping.load()) break;
    bool heard = false;
    HRESULT bad = S_OK;
    while (!stopping.load()) {
      std::uint32_t next = 0;
      if (HRESULT hr = capture->GetNextPacketSize(&next); failed(hr)) {
        bad = hr;
        break;
      }
      if (next == 0) break;
      std::uint8_t* data = nullptr;
      std::uint32_t frames = 0, flags = 0;
      std::uint64_t device_position = 0, qpc_position = 0;
      if (HRESULT hr = capture->GetBuffer(&data, &frames, &flags, &device_position, &qpc_position); failed(hr)) {
        bad = hr;
        break;
      }
      if (frames == 0) {
        if (HRESULT hr = capture->ReleaseBuffer(0); failed(hr)) bad = hr;
        break;
      }
      PacketCopy copy(data, frames, flags, use_float);
      heard = heard || copy.audible();
      // The packet goes back before any callback runs.
      if (HRESULT hr = capture->ReleaseBuffer(frames); failed(hr)) {
        bad = hr;
        break;
      }
      deliver(copy);
    }
    if (failed(bad)) {
      set_error(!exclude && !target_alive() ? std::string("process ended")
                                            : _plain_words(bad).value_or("capture failed (" + _hr(bad) + ")"));
      break;
    }
    double now = monotonic_now();
    if (heard) {
      last = now;
    } else if (now - last > QUIET_CHECK) {
      // Windows ends no process-loopback stream when its target quits: it
      // sends silence, or nothing. Look at the process list instead.
      last = now;
      if (!exclude && !target_alive()) {
        set_error("process ended");
        break;
      }
    }
  }
  stopping.store(true);
}

// ------------------------------------------------------------ the facade

ProcessLoopback::ProcessLoopback(std::uint32_t pid, bool exclude, MonoCallback on_block, int rate)
    : impl_(std::make_shared<Impl>(pid, exclude, std::move(on_block), rate)) {}

ProcessLoopback::~ProcessLoopback() {
  try {
    impl_->stop();
  } catch (...) {
  }
}

std::uint32_t ProcessLoopback::pid() const { return impl_->pid; }
bool ProcessLoopback::exclude() const { return impl_->exclude; }
int ProcessLoopback::rate() const { return impl_->rate; }
std::optional<int> ProcessLoopback::sample_rate() const {
  int r = impl_->sample_rate.load();
  return r ? std::optional<int>(r) : std::nullopt;
}
std::optional<int> ProcessLoopback::channels() const {
  int c = impl_->channels.load();
  return c ? std::optional<int>(c) : std::nullopt;
}
bool ProcessLoopback::is_float() const { return impl_->is_float.load(); }
std::optional<std::string> ProcessLoopback::error() const { return impl_->error(); }
bool ProcessLoopback::running() const { return impl_->running(); }
void ProcessLoopback::set_on_block(MonoCallback cb) { impl_->set_on_block(std::move(cb)); }
void ProcessLoopback::set_on_stereo(StereoCallback cb) { impl_->set_on_stereo(std::move(cb)); }
void ProcessLoopback::start() { impl_->start(); }
void ProcessLoopback::stop() { impl_->stop(); }

}  // namespace pellium::proccap
