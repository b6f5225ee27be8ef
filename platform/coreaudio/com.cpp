/*
 * Backs the COM-style calls with a little process state and passes the rest to the current world.
 * Program references are counted per object, and a process-wide table counts the held objects per
 * owning thread. A thread joins with CoInitializeEx before it creates objects; its last
 * CoUninitialize reports what that table still holds for it to the world it joined. Event calls go
 * through the handle's virtual methods, so the world that made an event decides what its waits
 * mean.
 */
#include "platform/coreaudio/com.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/coreaudio/world.h"

namespace pellium::coreaudio {

std::string hresult_text(std::uint32_t bits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(bits));
  return buf;
}

ComError::ComError(HRESULT hr)
    : std::runtime_error("call failed (" + hresult_text(static_cast<std::uint32_t>(hr)) + ")"), hr_(hr) {}

std::string Guid::text() const {
  // The text takes 38 characters and the terminating NUL, 39 bytes in all.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(data1),
                data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return buf;
}

// ------------------------------------------------------------ live objects

namespace {

struct LiveCounts {
  std::mutex mu;
  std::unordered_map<std::thread::id, std::size_t> by_thread;
};
LiveCounts& live_counts() {
  static auto* counts = new LiveCounts;  // outlives every object, also at exit
  return *counts;
}

}  // namespace

std::thread::id ComObject::owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

// Acts on every step of the count from 0 to 1, not just once per object: one handed out again
// after its last release gets the calling thread as its new owner. Locks are taken in the order
// mu_, then the table's, as in release().
void ComObject::first_ref() {
  std::lock_guard lock(mu_);
  if (refs_.fetch_add(1) == 0) {
    // This self-reference keeps the object alive for the program even if the world drops its own
    // shared_ptr.
    self_ = shared_from_this();
    owner_ = std::this_thread::get_id();
    auto& lc = live_counts();
    std::lock_guard l2(lc.mu);
    ++lc.by_thread[owner_];
  }
}

// Takes no lock because the caller already holds a reference, so the count cannot be leaving zero
// here.
std::uint32_t ComObject::add_ref() { return refs_.fetch_add(1) + 1; }

std::uint32_t ComObject::release() {
  releasing();
  // Declared outside the locked block on purpose: destroying the object while the guard still held
  // mu_, its own member, would unlock a dead mutex.
  std::shared_ptr<ComObject> last;  // dropped after the lock, possibly ending this object
  std::uint32_t left;
  {
    std::lock_guard lock(mu_);
    std::uint32_t before = refs_.load();
    if (before == 0) return 0;  // a release too many: ignore rather than free twice
    left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
      auto& lc = live_counts();
      std::lock_guard l2(lc.mu);
      auto it = lc.by_thread.find(owner_);
      // The count comes off the owner's entry, whichever thread releases last. Entries that reach
      // zero are erased, so ended threads do not pile up in the table.
      if (it != lc.by_thread.end() && it->second > 0 && --it->second == 0) lc.by_thread.erase(it);
      last = std::move(self_);
    }
  }
  return left;
}

std::size_t live_objects_of_this_thread() {
  auto& lc = live_counts();
  std::lock_guard lock(lc.mu);
  auto it = lc.by_thread.find(std::this_thread::get_id());
  return it == lc.by_thread.end() ? 0 : it->second;
}

// -------------------------------------------------------------- apartment

namespace {

struct Apartment {
  int count = 0;
  APTTYPE type = APTTYPE_MTA;
  std::shared_ptr<World> world;  // the world the thread joined
};
thread_local Apartment t_apartment;

}  // namespace

HRESULT CoInitializeEx(void* reserved, std::uint32_t coinit) {
  if (reserved) return E_INVALIDARG;
  APTTYPE type = coinit & COINIT_APARTMENTTHREADED ? APTTYPE_STA : APTTYPE_MTA;
  auto& a = t_apartment;
  if (a.count > 0) {
    // A refused call leaves the count alone, so it must not be paired with a CoUninitialize.
    if (a.type != type) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  auto w = world();
  HRESULT hr = w->apartment_join();
  if (failed(hr)) return hr;
  a.count = 1;
  a.type = type;
  a.world = std::move(w);
  return S_OK;
}

// Two successful joins make the count 2: the first call here lowers it to 1 and returns, the
// second reaches 0 and tells the world.
void CoUninitialize() {
  auto& a = t_apartment;
  if (a.count == 0) return;
  if (--a.count > 0) return;
  // The stored world is told, not the current one, so join and leave reach the same world.
  auto w = std::move(a.world);
  w->apartment_left(live_objects_of_this_thread());
}

HRESULT CoGetApartmentType(APTTYPE* type) {
  if (!type) return E_INVALIDARG;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  *type = t_apartment.type;
  return S_OK;
}

bool in_apartment() { return t_apartment.count > 0; }

// ------------------------------------------------------------ task memory

namespace {
std::atomic<std::size_t> g_task_blocks{0};
}

void* CoTaskMemAlloc(std::size_t bytes) {
  // A request for zero bytes still gets a block of its own, so null means failure alone.
  void* p = std::malloc(bytes ? bytes : 1);
  if (p) ++g_task_blocks;
  return p;
}

void CoTaskMemFree(void* p) {
  if (!p) return;
  --g_task_blocks;
  std::free(p);
}

// On failure *out is left untouched.
HRESULT dup_text(const std::string& s, char** out) {
  char* p = static_cast<char*>(CoTaskMemAlloc(s.size() + 1));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.c_str(), s.size() + 1);
  *out = p;
  return S_OK;
}

std::size_t task_memory_outstanding() { return g_task_blocks.load(); }

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, std::uint32_t context, const IID& iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return hresult(0x80040110);  // CLASS_E_NOAGGREGATION
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (!in_apartment()) return CO_E_NOTINITIALIZED;
  return world()->create_instance(clsid, iid, ppv);
}

// ----------------------------------------------------------------- events

HANDLE CreateEventW(void* security, bool manual_reset, bool initial_state, const char* name) {
  (void)security;
  (void)name;  // named events are not offered: the program makes none
  return world()->create_event(manual_reset, initial_state);
}

bool SetEvent(HANDLE h) {
  if (!h) return false;
  h->set();
  return true;
}

bool ResetEvent(HANDLE h) {
  if (!h) return false;
  h->reset();
  return true;
}

std::uint32_t WaitForSingleObject(HANDLE h, std::uint32_t ms) { return h ? h->wait(ms) : WAIT_FAILED; }

bool CloseHandle(HANDLE h) {
  if (!h) return false;
  delete h;
  return true;
}

double monotonic_now() { return world()->now(); }

namespace {

class SteadyEvent : public EventObject {
 public:
  SteadyEvent(bool manual, bool initial) : manual_(manual), on_(initial) {}
  void set() override {
    std::lock_guard lock(mu_);
    on_ = true;
    cv_.notify_all();
  }
  void reset() override {
    std::lock_guard lock(mu_);
    on_ = false;
  }
  // The state is tested before sleeping, so a wait of 0 ms merely polls, and a set() made before
  // the wait is not lost.
  std::uint32_t wait(std::uint32_t ms) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return on_; };
    if (ms == INFINITE)
      cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), ready))
      return WAIT_TIMEOUT;
    // Cleared under the same lock that saw it set: with two waiters on an auto-reset event, one
    // set() wakes both, but the first to get the lock takes the signal and the other waits on.
    if (!manual_) on_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const bool manual_;
  bool on_;
};

}  // namespace

EventObject* new_steady_event(bool manual_reset, bool initial_state) {
  return new (std::nothrow) SteadyEvent(manual_reset, initial_state);
}

}  // namespace pellium::coreaudio
