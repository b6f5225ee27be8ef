// The scripted world itself: capture data, activations, injected faults, the call log and the system's settings.

#include "platform/coreaudio/scripted_world_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/thread/named_thread.h"

namespace pellium::coreaudio {

namespace {

// What the activation made when it is no audio client.
class Plain : public Obj<IAgileObject> {
 public:
  explicit Plain(World_* w) : Obj(w, "IUnknown") {}
};

// Carries the outcome from the completion to the program. complete stores it, and
// GetActivateResult refuses with E_ILLEGAL_METHOD_CALL until then, which is also how an activation
// scripted as never stays.
class Operation : public Obj<IActivateAudioInterfaceAsyncOperation> {
 public:
  explicit Operation(World_* w) : Obj(w, "IActivateAudioInterfaceAsyncOperation") {}
  HRESULT GetActivateResult(HRESULT* result, IUnknown** activated) override {
    auto lk = w_->lock();
    if (!result || !activated) return E_POINTER;
    *activated = nullptr;
    if (HRESULT hr = enter("GetActivateResult"); failed(hr)) return hr;
    if (!done_) return E_ILLEGAL_METHOD_CALL;
    *result = result_;
    // Two results are kept apart: the return value says whether the question could be answered,
    // *result how the activation went. A failed activation thus returns S_OK with a failure in
    // *result and a null interface, and so does a second call after a success, except that *result
    // is then still the success.
    if (made_) *activated = hand_out_unknown(made_);
    made_.reset();  // handed out once
    return S_OK;
  }
  void complete(HRESULT result, std::shared_ptr<ComObject> made) {
    // Takes the lock itself, so the caller must not hold it.
    auto lk = w_->lock();
    done_ = true;
    result_ = result;
    made_ = std::move(made);
  }

 private:
  bool done_ = false;
  HRESULT result_ = S_OK;
  std::shared_ptr<ComObject> made_;
};

}  // namespace

// ------------------------------------------------------------ the world

ScriptedWorld::Packet ScriptedWorld::Packet::stereo(std::vector<float> lr) {
  Packet p;
  // Counts left-right pairs, so 960 floats make 480 frames. It has to come before the move, which
  // may leave lr without its size.
  p.frames = static_cast<std::uint32_t>(lr.size() / 2);
  p.floats = std::move(lr);
  return p;
}
ScriptedWorld::Packet ScriptedWorld::Packet::pcm(std::vector<std::int16_t> lr) {
  Packet p;
  p.frames = static_cast<std::uint32_t>(lr.size() / 2);
  p.pcm16 = std::move(lr);
  return p;
}
ScriptedWorld::Packet ScriptedWorld::Packet::silent(std::uint32_t frames) {
  Packet p;
  p.frames = frames;
  p.flags = AUDCLNT_BUFFERFLAGS_SILENT;
  return p;
}
ScriptedWorld::Packet ScriptedWorld::Packet::null(std::uint32_t frames) {
  Packet p;
  p.frames = frames;
  p.null_data = true;
  return p;
}
ScriptedWorld::Packet ScriptedWorld::Packet::empty() {
  Packet p;
  // frames stays 0 while the announced size is 1: the program is told of a packet and then finds
  // nothing in it.
  p.announced = 1;
  return p;
}

// push and the activation must build the same text for packets to reach the client: pid 42 gives
// "loopback:42:include" or "loopback:42:exclude".
std::string ScriptedWorld::loopback_source(std::uint32_t pid, bool exclude) {
  return "loopback:" + std::to_string(pid) + (exclude ? ":exclude" : ":include");
}

// ------------------------------------------------------------- faults, logs

void ScriptedWorld::fail(const std::string& call, HRESULT hr, int skip) {
  auto lk = lock();
  // Entries stay in the order they were added, which decides which one fires when several name the
  // same call. With skip 2, two calls pass and the third fails.
  faults_.push_back(Fault{call, skip, hr, false});
}

void ScriptedWorld::fail_always(const std::string& call, HRESULT hr) {
  auto lk = lock();
  faults_.push_back(Fault{call, 0, hr, true});
}

void ScriptedWorld::stall(const std::string& call, double seconds) {
  auto lk = lock();
  // Rounded rather than cut, so a product that lands just under a whole number of microseconds
  // does not lose one; 0.5 s becomes 500000.
  stalls_.push_back(Stall{call, static_cast<std::int64_t>(std::llround(seconds * 1e6))});
}

void ScriptedWorld::log_calls(bool on) {
  auto lk = lock();
  log_ = on;
}

void ScriptedWorld::log_locked(std::string text) {
  // Turning the log off stops only this list, notes included. Faults, stalls and the thread check
  // go on working.
  if (log_) calls_.push_back(std::move(text));
}

void ScriptedWorld::thread_check_locked(const ComObject* obj, const std::string& call) {
  // Free functions pass a null object, and an object with no references is not checked either. A
  // breach is only recorded; the call itself goes on.
  if (obj && obj->refs() > 0 && obj->owner() != std::this_thread::get_id())
    violations_.push_back(call + " on a thread that does not own the object");
}

// Runs at the start of a scripted call, with the world's lock held. The order matters: the call is
// logged before it can stall, so a test sees a call that is still waiting, and faults are looked
// at after the stall, so one added meanwhile can still hit it.
HRESULT ScriptedWorld::enter_locked(const ComObject* obj, const std::string& call, const std::string& args) {
  log_locked(args.empty() ? call : call + "(" + args + ")");
  thread_check_locked(obj, call);
  auto stalled = std::find_if(stalls_.begin(), stalls_.end(), [&](const Stall& st) { return st.call == call; });
  if (stalled != stalls_.end()) {
    // The caller holds the world's lock: wait on it as its own, and hand it
    // back held.
    const std::int64_t deadline = now_us_ + stalled->us;
    // Erased before the wait: a stall serves one call, and other threads may change stalls_ while
    // this one waits, which would leave the iterator dangling.
    stalls_.erase(stalled);
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    wait_locked(lk, stall_event_, deadline);
    // Gives up ownership without unlocking. Otherwise lk would unlock the mutex here and the
    // caller's own lock would unlock it a second time.
    lk.release();
  }
  HRESULT result = S_OK;
  bool fired = false;
  // One call counts against each entry of its name, but at most one fires. With fail(X, A) and
  // fail(X, B, 1), the first call returns A and takes B's skip from 1 to 0, and the second returns
  // B. With two entries at skip 0, the later one waits for the next call. An earlier fail_always
  // entry fires each time and so hides later ones.
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->call != call) {
      ++it;
      continue;
    }
    if (!fired && it->skip == 0) {
      result = it->hr;
      fired = true;
      if (!it->always) {
        // erase already gives the next entry, so the increment at the end of the loop must be
        // passed over.
        it = faults_.erase(it);
        continue;
      }
    } else if (it->skip > 0) {
      --it->skip;
    }
    ++it;
  }
  return result;
}

std::vector<std::string> ScriptedWorld::calls() const {
  auto lk = lock();
  return calls_;
}

void ScriptedWorld::note(const std::string& text) {
  auto lk = lock();
  log_locked(text);
}

void ScriptedWorld::clear_calls() {
  auto lk = lock();
  calls_.clear();
}

std::vector<ScriptedWorld::ApartmentEnd> ScriptedWorld::apartment_ends() const {
  auto lk = lock();
  return ends_;
}

std::vector<std::string> ScriptedWorld::violations() const {
  auto lk = lock();
  return violations_;
}

std::size_t ScriptedWorld::open_events() const {
  auto lk = lock();
  return open_events_;
}

// ---------------------------------------------------------------- system

void ScriptedWorld::set_build(std::uint32_t build) {
  auto lk = lock();
  build_ = build;
}

void ScriptedWorld::set_mmdevapi_missing(const std::string& reason) {
  auto lk = lock();
  mmdevapi_missing_ = reason;
}

void ScriptedWorld::set_avrt(bool available) {
  auto lk = lock();
  avrt_ = available;
}

std::size_t ScriptedWorld::pro_audio_threads() const {
  auto lk = lock();
  return pro_audio_;
}

bool ScriptedWorld::avrt_available() {
  auto lk = lock();
  return avrt_;
}

AvrtHandle ScriptedWorld::av_set_mm_thread_characteristics(const char* task, std::uint32_t* task_index) {
  auto lk = lock();
  // enter_locked stands first so that the call is logged, and its fault used up, even when the
  // thread classes are not offered.
  if (failed(enter_locked(nullptr, "AvSetMmThreadCharacteristicsW", task ? task : "")) || !avrt_) return nullptr;
  if (task_index) *task_index = 1;
  ++pro_audio_;
  // The handle is a running number, not an address. It starts at 1 because null means failure.
  return reinterpret_cast<AvrtHandle>(++avrt_handles_);
}

bool ScriptedWorld::av_revert_mm_thread_characteristics(AvrtHandle handle) {
  auto lk = lock();
  log_locked("AvRevertMmThreadCharacteristics");
  // The count is unsigned; the test for zero keeps a surplus revert from wrapping it round.
  if (!handle || pro_audio_ == 0) return false;
  --pro_audio_;
  return true;
}

std::uint32_t ScriptedWorld::windows_build() {
  auto lk = lock();
  return build_;
}

void ScriptedWorld::load_mmdevapi() {
  auto lk = lock();
  // Logged directly rather than through enter_locked, so fail and stall have no effect on this
  // name; set_mmdevapi_missing is the way to make it fail.
  log_locked("LoadLibrary(Mmdevapi)");
  if (!mmdevapi_missing_.empty()) throw std::runtime_error(mmdevapi_missing_);
}

HANDLE ScriptedWorld::create_event(bool manual_reset, bool initial_state) {
  auto lk = lock();
  if (failed(enter_locked(nullptr, "CreateEventW"))) return nullptr;
  auto* ev = new Event(this, manual_reset, initial_state);
  // Set together with the increment of open_events_; the two must stay paired for the count of
  // open events to be right.
  ev->counted_ = true;
  ++open_events_;
  return ev;
}

double ScriptedWorld::now() {
  auto lk = lock();
  return static_cast<double>(now_us_) / 1e6;
}

HRESULT ScriptedWorld::apartment_join() {
  auto lk = lock();
  if (HRESULT hr = enter_locked(nullptr, "CoInitializeEx"); failed(hr)) return hr;
  // From here on the clock moves only when this thread waits too. A join that fails has returned
  // before this and leaves the thread out.
  members_.insert(std::this_thread::get_id());
  return S_OK;
}

void ScriptedWorld::apartment_left(std::size_t live) {
  auto lk = lock();
  log_locked("CoUninitialize");
  // Must run on the thread that is leaving, as both its name and its id are taken from the current
  // thread.
  ends_.push_back(ApartmentEnd{current_thread_name(), live});
  members_.erase(std::this_thread::get_id());
  // The clock may have been held up by this thread alone, so its departure has to be announced.
  changed_locked();
}

// ------------------------------------------------------------ activation

void ScriptedWorld::script_activation(Activation a) {
  auto lk = lock();
  activation_scripts_.push_back(a);
}

std::vector<ScriptedWorld::ActivationRecord> ScriptedWorld::activations() const {
  auto lk = lock();
  return activation_records_;
}

// Works in three steps: record the parameters under the lock, take a reference to the handler
// without it, then complete as the script says. Errors surface in two places: a scripted or
// injected call failure is returned here, while bad parameters return S_OK and reach the program
// through the operation.
HRESULT ScriptedWorld::activate_audio_interface_async(const char* path, const IID& riid, PROPVARIANT* params,
                                                      IActivateAudioInterfaceCompletionHandler* handler,
                                                      IActivateAudioInterfaceAsyncOperation** operation) {
  Activation script;
  // Type and mode start at -1, which is no valid value, so a call without a usable blob cannot
  // pass for one that asked for type 0 or mode 0.
  ActivationRecord rec{path, riid, 0, 0, -1, 0, -1};
  {
    auto lk = lock();
    HRESULT injected = enter_locked(nullptr, "ActivateAudioInterfaceAsync");
    if (!activation_scripts_.empty()) {
      script = activation_scripts_.front();
      activation_scripts_.pop_front();
    }
    // An injected failure replaces only the call's result. The script at the front has been used
    // up all the same, and its keeps_handler_on_failure still applies.
    if (failed(injected)) script.call_result = injected;
    if (params) {
      rec.vt = params->vt;
      if (params->vt == VT_BLOB) {
        rec.blob_size = params->blob.cbSize;
        // The size is checked before the copy so that a short blob is not read past its end; its
        // size is recorded either way. memcpy also spares the blob from having to be aligned for
        // the structure.
        if (params->blob.pBlobData && params->blob.cbSize >= sizeof(AUDIOCLIENT_ACTIVATION_PARAMS)) {
          AUDIOCLIENT_ACTIVATION_PARAMS ap;
          std::memcpy(&ap, params->blob.pBlobData, sizeof ap);
          rec.type = ap.ActivationType;
          rec.pid = ap.ProcessLoopbackParams.TargetProcessId;
          rec.mode = ap.ProcessLoopbackParams.ProcessLoopbackMode;
        }
      }
    }
    // Recorded before the handler is examined, so refused calls show up in activations too.
    activation_records_.push_back(rec);
  }
  // The system holds the handler while it activates, and calls it from
  // threads of its own: it must be agile.
  ComPtr<IUnknown> held;
  // Calls into the program's handler, hence without the lock: the handler may call the world back.
  // The reference gained here is what later keeps the raw handler pointer alive.
  if (failed(handler->QueryInterface(IID_IAgileObject, held.put_void()))) return E_ILLEGAL_METHOD_CALL;
  if (failed(script.call_result)) {
    if (script.keeps_handler_on_failure) {
      auto lk = lock();
      kept_.push_back(std::move(held));
    }
    return script.call_result;
  }
  bool valid = std::string(path) == VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK && riid == IID_IAudioClient &&
               rec.vt == VT_BLOB && rec.blob_size == sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) &&
               rec.type == AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK && (rec.mode == 0 || rec.mode == 1);
  // Handed out before any completion can start, since with during_call the handler runs before
  // this function returns.
  auto op = std::make_shared<Operation>(this);
  *operation = hand_out<IActivateAudioInterfaceAsyncOperation>(op);
  if (script.when == Activation::never) {
    auto lk = lock();
    kept_.push_back(std::move(held));
    return S_OK;
  }

  // op is held as a shared pointer, so the completion can run even after the program has released
  // the operation. The source is worked out now: pid 42 with mode 1 reads "loopback:42:exclude".
  auto complete = [this, op, handler, held = std::move(held), script, valid,
                   source = loopback_source(rec.pid, rec.mode == 1)]() mutable {
    std::shared_ptr<ComObject> made;
    HRESULT result = valid ? script.result : E_INVALIDARG;
    if (succeeded(result) && !script.null_interface) {
      if (script.not_a_client) {
        made = std::make_shared<Plain>(this);
      } else {
        // The scope ends before op->complete, which takes the same lock.
        auto lk = lock();
        made = std::make_shared<AudioClient>(this, new_client_locked(source, ""));
      }
    }
    // The result must be stored before the handler is told, because the handler may call
    // GetActivateResult from inside ActivateCompleted.
    op->complete(result, std::move(made));
    handler->ActivateCompleted(op.get());
    held.reset();  // the system's last reference to the handler
  };

  if (script.when == Activation::during_call) {
    complete();
  } else {
    auto lk = lock();
    std::int64_t due = now_us_;
    if (script.when == Activation::later) due += static_cast<std::int64_t>(std::llround(script.delay * 1e6));
    // The completion takes the lock itself and so cannot run while it is held here. For
    // before_return, the wait below releases it and needs no virtual time to pass, as the job is
    // due now.
    auto n = post_job_locked(due, std::move(complete));
    // Completed on the system's thread, but before this call returns.
    if (script.when == Activation::before_return) cv_.wait(lk, [&] { return jobs_done_ >= n; });
  }
  return S_OK;
}

// ---------------------------------------------------------- capture data

void ScriptedWorld::push(const std::string& source, std::vector<Packet> packets, double delay) {
  auto lk = lock();
  std::int64_t due = now_us_ + static_cast<std::int64_t>(std::llround(delay * 1e6));
  auto& q = sources_[source];
  // The queue keeps push order and is not sorted by due time. A packet pushed with delay 0 behind
  // one with delay 1 becomes available only after the first has been taken.
  for (auto& p : packets) q.push_back(Queued{due, std::move(p)});
  // The range excludes its start and includes its end, so (now - 1, now] picks out just what
  // became ready at this microsecond.
  if (due <= now_us_) signal_ready_locked(now_us_ - 1, now_us_);
  changed_locked();
}

std::size_t ScriptedWorld::queued(const std::string& source) const {
  auto lk = lock();
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.size();
}

std::vector<ScriptedWorld::ClientRecord> ScriptedWorld::clients() const {
  auto lk = lock();
  std::vector<ClientRecord> out;
  // Clients stay in the list after the program lets go of them, so an index here fits
  // played_samples for the whole test.
  for (const auto& c : clients_) out.push_back(c->rec);
  return out;
}

std::vector<float> ScriptedWorld::played_samples(std::size_t index) const {
  auto lk = lock();
  if (index >= clients_.size()) throw std::out_of_range("no audio client " + std::to_string(index));
  return clients_[index]->kept;
}

void ScriptedWorld::keep_played(std::size_t frames) {
  auto lk = lock();
  keep_played_ = frames;
}

void ScriptedWorld::feed(const std::string& endpoint_id, Sample sample) {
  auto lk = lock();
  if (!endpoint_locked(endpoint_id)) throw std::invalid_argument("no endpoint " + endpoint_id);
  // Replaces the whole state, so a second feed for the same endpoint starts again from frame 0.
  // The update that follows lets it start at once if a client is already running.
  feeds_[endpoint_id] = FeedState{std::move(sample)};
  update_feeds_locked();
  changed_locked();
}

std::shared_ptr<ScriptedWorld::ClientState> ScriptedWorld::new_client_locked(std::string source,
                                                                             std::string endpoint_id) {
  auto st = std::make_shared<ClientState>();
  st->source = std::move(source);
  st->endpoint_id = std::move(endpoint_id);
  // Copied from st->source because the parameter has been moved from by now.
  st->rec.source = st->source;
  clients_.push_back(st);
  return st;
}

ScriptedWorld::Packet* ScriptedWorld::ready_packet_locked(const std::string& source) {
  auto it = sources_.find(source);
  // Looks at the front packet only. The pointer stays good when more packets are pushed, but not
  // after pop_packet_locked or discard_locked.
  if (it == sources_.end() || it->second.empty() || it->second.front().due > now_us_) return nullptr;
  return &it->second.front().packet;
}

void ScriptedWorld::pop_packet_locked(const std::string& source) {
  auto it = sources_.find(source);
  // Does not look at the due time: the caller should have got the packet from ready_packet_locked
  // first. An empty or unknown source is left alone.
  if (it != sources_.end() && !it->second.empty()) it->second.pop_front();
}

// Drops packets that are not due yet along with the ready ones.
void ScriptedWorld::discard_locked(const std::string& source) { sources_.erase(source); }

}  // namespace pellium::coreaudio
