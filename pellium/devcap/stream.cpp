#include "pellium/devcap/stream.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "pellium/base/numbers.h"
#include "pellium/proccap/live_streams.h"

namespace pellium::devcap {

std::string explain(long long hr) {
  const auto v = static_cast<std::uint32_t>(static_cast<unsigned long long>(hr));
  if (auto words = proccap::_plain_words(v)) return *words;  // the audio layer knows better
  switch (static_cast<HRESULT>(v)) {
    case E_NOTFOUND:
      return "not connected";
    case AUDCLNT_E_DEVICE_INVALIDATED:
    case AUDCLNT_E_RESOURCES_INVALIDATED:
      return "device removed";
    case AUDCLNT_E_DEVICE_IN_USE:
      return "another app is using it in exclusive mode";
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
      return "the sound server is not running";
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
      return "the device refused the audio format";
    default:
      return proccap::_hr(v);
  }
}

OpenedClient _open_client(const std::string& endpoint_id) {
  auto failure = [](HRESULT hr) { return std::runtime_error(explain(hr)); };
  ComPtr<IMMDeviceEnumerator> enumerator;
  try {
    enumerator = _enumerator();
  } catch (const ComError& e) {
    throw failure(e.hr());
  }
  ComPtr<IMMDevice> device;
  if (HRESULT hr = enumerator->GetDevice(endpoint_id.c_str(), device.put()); failed(hr)) throw failure(hr);
  std::uint32_t state = 0;
  if (HRESULT hr = device->GetState(&state); failed(hr)) throw failure(hr);
  if (state != DEVICE_STATE_ACTIVE) throw std::runtime_error("not connected");
  const int flow = _flow(device.get());
  ComPtr<IAudioClient> client;
  if (HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void()); failed(hr))
    throw failure(hr);
  WAVEFORMATEX* raw = nullptr;
  HRESULT hr = client->GetMixFormat(&raw);
  TaskMemPtr<WAVEFORMATEX> mix(raw);  // freed however reading it went
  if (failed(hr)) throw failure(hr);
  if (!mix) throw failure(E_POINTER);
  return OpenedClient{std::move(client), flow, static_cast<int>(mix->nSamplesPerSec), static_cast<int>(mix->nChannels)};
}

AvrtHandle _pro_audio() {
  if (!avrt_available()) return nullptr;
  std::uint32_t task_index = 0;
  return AvSetMmThreadCharacteristicsW("Pro Audio", &task_index);
}

void _revert(AvrtHandle handle) {
  if (handle && avrt_available()) (void)AvRevertMmThreadCharacteristics(handle);
}

// --------------------------------------------------------------- ComTable

void ComTable::remove(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->name == name) {
      Entry e = *it;
      entries_.erase(it);
      if (e.ptr) e.release(e.ptr);
      return;
    }
}

void ComTable::clear() {
  while (!entries_.empty()) {
    Entry e = entries_.back();
    entries_.pop_back();
    if (e.ptr) e.release(e.ptr);
  }
}

// ------------------------------------------------------------- live streams

namespace {

// Every stream whose start() got as far as its thread; never destroyed, so
// the exit handler can still use it.
proccap::LiveStreams<_Stream>& live() {
  static auto* l = new proccap::LiveStreams<_Stream>;
  return *l;
}

void add_live(const std::shared_ptr<_Stream>& s) { live().add(s); }

// Registered when the module is loaded, before any stream can start.
[[maybe_unused]] const bool g_exit_handler = [] {
  live();
  std::atexit(_stop_all);
  return true;
}();

// The run of the calling stream thread (none on other threads).
thread_local void* t_run = nullptr;

}  // namespace

void _stop_all() { live().stop_all(); }

// ------------------------------------------------------------------ runs

// One run of a stream: its thread's flags and events. The thread keeps its
// run; a run that start() gave up on is left to its thread, which then
// closes the events itself.
struct _Stream::Run {
  const _Stream* owner = nullptr;
  HANDLE event = nullptr;  // auto-reset: the device signals it, stop() too
  HANDLE ready = nullptr;  // manual-reset: the open step has ended
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  // Why the open step failed: written before `ready` is signalled, read by
  // start() after it. A loop that fails at once must not pass for this.
  std::optional<std::string> open_error;
  // Guards the three below, and is held while the run writes facts: start()
  // gives a run up only while its open step has not ended, and a run given
  // up writes no facts.
  std::mutex mu;
  bool open_ended = false;
  bool done = false;
  bool abandoned = false;

  void close_events() {
    if (event) CloseHandle(event);
    if (ready) CloseHandle(ready);
    event = ready = nullptr;
  }
  // A stream dropped from inside its own callback is last held by its
  // thread, which no one reaps: its events go with the run.
  ~Run() { close_events(); }
};

_Stream::_Stream(std::string id) : endpoint_id(std::move(id)) {}

_Stream::~_Stream() = default;

bool _Stream::on_own_thread() const { return t_run && static_cast<const Run*>(t_run)->owner == this; }

bool _Stream::running() const {
  std::lock_guard lock(state_mu_);
  return run_ && !run_->stopping.load() && !run_->finished.load();
}

std::optional<std::string> _Stream::error() const {
  std::lock_guard lock(state_mu_);
  return error_;
}

void _Stream::set_error(const Run* run, std::string message) {
  std::lock_guard lock(state_mu_);
  if (run_.get() == run) error_ = std::move(message);  // a run given up on says nothing
}

bool _Stream::_stopping() const {
  if (on_own_thread()) return static_cast<const Run*>(t_run)->stopping.load();
  std::lock_guard lock(state_mu_);
  return !run_ || run_->stopping.load();
}

std::unique_lock<std::mutex> _Stream::_facts_lock() const {
  if (!on_own_thread()) return {};
  auto* run = static_cast<Run*>(t_run);
  std::unique_lock lock(run->mu);
  if (run->abandoned) lock.unlock();
  return lock;
}

HANDLE _Stream::_event() const {
  if (on_own_thread()) return static_cast<const Run*>(t_run)->event;
  std::lock_guard lock(state_mu_);
  return run_ ? run_->event : nullptr;
}

void _Stream::start() {
  if (on_own_thread()) throw std::runtime_error("start() cannot be called from the stream's own thread");
  std::lock_guard lock(lock_);
  if (running()) return;
  _reap();
  if (!_reap_given_up()) {
    // The device still holds the thread of a run given up on: another run
    // would only pile up beside it.
    std::string message = "the device still has not answered the last start";
    std::lock_guard state(state_mu_);
    error_ = message;
    throw std::runtime_error(message);
  }
  {
    std::lock_guard state(state_mu_);
    error_.reset();
  }
  auto run = std::make_shared<Run>();
  run->owner = this;
  run->event = CreateEventW(nullptr, false, false, nullptr);
  if (!run->event) throw std::runtime_error("CreateEvent failed");
  run->ready = CreateEventW(nullptr, true, false, nullptr);
  if (!run->ready) {
    run->close_events();
    throw std::runtime_error("CreateEvent failed");
  }

  auto self = shared_from_this();
  add_live(self);
  {
    std::lock_guard state(state_mu_);
    run_ = run;
  }
  try {
    thread_ = std::make_unique<NamedThread>("devcap-" + name(), [self, run] { self->_run(run); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard state(state_mu_);
      run_.reset();
    }
    run->close_events();
    throw std::runtime_error(std::string("the stream thread could not be started (") + e.what() + ")");
  }

  const auto limit_ms = static_cast<std::uint32_t>(trunc_int(START_TIMEOUT * 1000.0));
  bool answered = WaitForSingleObject(run->ready, limit_ms) == WAIT_OBJECT_0;
  if (!answered) {
    std::lock_guard l(run->mu);
    // An open step that ended just now counts; otherwise the run is given
    // up: it stops as soon as the device lets its thread go, and that
    // thread closes its events.
    answered = run->open_ended;
    if (!answered) {
      run->abandoned = true;
      run->stopping.store(true);
      SetEvent(run->event);
    }
  }
  if (!answered) {
    given_up_ = run;
    given_up_thread_ = std::move(thread_);
    {
      std::lock_guard state(state_mu_);
      run_.reset();
    }
    std::string message =
        "the device did not answer within " + std::to_string(trunc_int(START_TIMEOUT)) + " seconds";
    {
      std::lock_guard state(state_mu_);
      error_ = message;
    }
    throw std::runtime_error(message);
  }
  if (run->open_error) {
    _reap();
    throw std::runtime_error(*run->open_error);
  }
}

void _Stream::stop() {
  if (on_own_thread()) {
    // A thread cannot join itself: it ends after its current step.
    static_cast<Run*>(t_run)->stopping.store(true);
    return;
  }
  std::lock_guard lock(lock_);
  (void)_reap_given_up();
  if (!thread_) return;
  std::shared_ptr<Run> run;
  {
    std::lock_guard state(state_mu_);
    run = run_;
  }
  if (run) {
    run->stopping.store(true);
    if (run->event) SetEvent(run->event);
  }
  _reap();
}

void _Stream::_reap() {
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  std::shared_ptr<Run> run;
  {
    std::lock_guard state(state_mu_);
    run = std::move(run_);
  }
  if (run) run->close_events();
}

bool _Stream::_reap_given_up() {
  if (!given_up_) return true;
  if (!given_up_->finished.load()) return false;
  // It has let go of the device and of every object: what is left of its
  // thread ends at once.
  given_up_thread_->join();
  given_up_thread_.reset();
  given_up_.reset();
  return true;
}

void _Stream::_run(const std::shared_ptr<Run>& run) {
  t_run = run.get();
  const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  AvrtHandle task = _pro_audio();
  {
    ComTable com;
    bool opened = false;
    try {
      _open(com);
      opened = true;
    } catch (const std::exception& e) {
      run->open_error = *e.what() ? std::string(e.what()) : proccap::_kind_name(e);
    } catch (...) {
      run->open_error = "unknown failure";
    }
    if (run->open_error) set_error(run.get(), *run->open_error);
    {
      std::lock_guard l(run->mu);
      run->open_ended = true;
    }
    SetEvent(run->ready);  // after the error is recorded: start() reads it next
    if (opened) {
      try {
        _loop(com);
      } catch (const ComError& e) {
        set_error(run.get(), explain(e.hr()));
      } catch (const std::exception& e) {
        set_error(run.get(), proccap::_kind_name(e) + ": " + e.what());
      } catch (...) {
        set_error(run.get(), "unknown failure");
      }
      if (auto* client = com.get<IAudioClient>("client")) (void)client->Stop();  // a failure here changes nothing
    }
    run->stopping.store(true);
    com.clear();  // every interface of the run goes on this thread, inside the apartment
  }
  _revert(task);
  // Before the apartment is left: a run that lets go of everything no
  // longer holds a new start back.
  run->finished.store(true);
  if (succeeded(joined)) CoUninitialize();
  bool abandoned;
  {
    std::lock_guard l(run->mu);
    run->done = true;
    abandoned = run->abandoned;
  }
  if (abandoned) run->close_events();
  t_run = nullptr;
}

}  // namespace pellium::devcap
