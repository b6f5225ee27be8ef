#pragma once
// The component-object ground of the audio layer: result codes, interface
// identifiers, reference-counted interfaces and their smart pointer, the
// apartment a thread joins, task memory, and kernel events with waits.
//
// The capture code is written against the operations, results and call
// orders of Windows' COM and Core Audio; this layer offers those on Linux.
// It is not binary compatible with Windows and declares only what the
// program calls. Everything here dispatches to the current world (world.h):
// a PulseAudio world for real use, a scripted world in tests.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace pellium::coreaudio {

// ---------------------------------------------------------------- results

// A 32-bit result code: negative values are failures, zero and positive
// values success (S_FALSE, AUDCLNT_S_BUFFER_EMPTY).
using HRESULT = std::int32_t;

constexpr HRESULT hresult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresult(0x80004002);
inline constexpr HRESULT E_POINTER = hresult(0x80004003);
inline constexpr HRESULT E_FAIL = hresult(0x80004005);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = hresult(0x8000000E);
inline constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT E_NOTFOUND = hresult(0x80070490);
inline constexpr HRESULT CO_E_NOTINITIALIZED = hresult(0x800401F0);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hresult(0x80010106);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hresult(0x80040154);

// "0x" and the eight upper-case hexadecimal digits of a code's 32 bits.
std::string hresult_text(std::uint32_t bits);

// A failed call, carrying its result code.
class ComError : public std::runtime_error {
 public:
  explicit ComError(HRESULT hr);
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

// ------------------------------------------------------------ identifiers

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::uint8_t data4[8] = {};

  // From the braced text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
  static constexpr Guid parse(const char (&s)[39]);
  std::string text() const;  // the braced, upper-case form
  friend constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.data4[i] != b.data4[i]) return false;
    return true;
  }
};
using IID = Guid;
using CLSID = Guid;

namespace guid_detail {
constexpr unsigned hex(char c) {
  return c >= '0' && c <= '9' ? unsigned(c - '0')
         : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                : throw std::invalid_argument("not a hexadecimal digit in a GUID");
}
constexpr std::uint64_t field(const char* s, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 4 | hex(s[i]);
  return v;
}
}  // namespace guid_detail

constexpr Guid Guid::parse(const char (&s)[39]) {
  using guid_detail::field;
  if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}')
    throw std::invalid_argument("not a braced GUID");
  Guid g;
  g.data1 = static_cast<std::uint32_t>(field(s + 1, 8));
  g.data2 = static_cast<std::uint16_t>(field(s + 10, 4));
  g.data3 = static_cast<std::uint16_t>(field(s + 15, 4));
  g.data4[0] = static_cast<std::uint8_t>(field(s + 20, 2));
  g.data4[1] = static_cast<std::uint8_t>(field(s + 22, 2));
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(field(s + 25 + 2 * i, 2));
  return g;
}

inline constexpr IID IID_IUnknown = Guid::parse("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IAgileObject = Guid::parse("{94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}");

// ------------------------------------------------------------- interfaces

// The root of every interface. An interface pointer handed out by a call
// carries one reference that the receiver owns and gives back with Release.
// Each interface names its identifier (`iid`) and answers `is` for its own
// identifier and those of the interfaces it extends.
struct IUnknown {
  static constexpr const IID& iid = IID_IUnknown;
  static constexpr bool is(const IID& i) { return i == IID_IUnknown; }
  virtual HRESULT QueryInterface(const IID& riid, void** ppv) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// An object that may be called from any thread.
struct IAgileObject : IUnknown {
  static constexpr const IID& iid = IID_IAgileObject;
  static constexpr bool is(const IID& i) { return i == iid || IUnknown::is(i); }
};

// Holds one reference to an interface and gives it back when it goes.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over the reference that `p` carries (the result of a call).
  static ComPtr adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = p_) {
      p_ = nullptr;
      p->Release();
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The out-pointer of a call that hands out a reference.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // QueryInterface for U.
  template <class U>
  HRESULT as(ComPtr<U>& out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(U::iid, out.put_void());
  }

 private:
  T* p_ = nullptr;
};

// --------------------------------------------------------------- objects

// The base of every object a world hands to the program. It counts the
// references the program holds; while that count is above zero the object
// keeps itself alive, and the world may keep it longer through its own
// shared_ptr. The thread that received the first reference owns the object:
// its live objects are counted when it leaves its apartment.
class ComObject : public std::enable_shared_from_this<ComObject> {
 public:
  virtual ~ComObject() = default;
  // The references the program holds.
  std::uint32_t refs() const { return refs_.load(); }
  // The thread that received the first reference (none before).
  std::thread::id owner() const;
  // Called by worlds (through hand_out) when they give the program a
  // reference: the first one makes the calling thread the owner.
  void first_ref();
  // The object as IUnknown (the first interface it offers).
  virtual IUnknown* unknown() = 0;

 protected:
  std::uint32_t add_ref();
  std::uint32_t release();
  // Called on the releasing thread before every Release (checks of worlds).
  virtual void releasing() {}

 private:
  std::atomic<std::uint32_t> refs_{0};
  mutable std::mutex mu_;  // guards self_ and owner_ across the first and last reference
  std::shared_ptr<ComObject> self_;
  std::thread::id owner_;
};

// Gives the program one reference to `obj` as interface I.
template <class I, class O>
I* hand_out(const std::shared_ptr<O>& obj) {
  obj->first_ref();
  return static_cast<I*>(obj.get());
}

// Gives the program one reference to `obj` as IUnknown.
template <class O>
IUnknown* hand_out_unknown(const std::shared_ptr<O>& obj) {
  obj->first_ref();
  return obj->unknown();
}

// Implements IUnknown for an object offering the interfaces Is...
template <class First, class... Is>
class ComImpl : public ComObject, public First, public Is... {
 public:
  IUnknown* unknown() override { return static_cast<First*>(this); }
  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(find<First>(riid, ppv) || (find<Is>(riid, ppv) || ...))) return E_NOINTERFACE;
    add_ref();
    return S_OK;
  }
  std::uint32_t AddRef() override { return add_ref(); }
  std::uint32_t Release() override { return release(); }

 private:
  template <class I>
  bool find(const IID& riid, void** ppv) {
    if (!I::is(riid)) return false;
    *ppv = static_cast<I*>(this);
    return true;
  }
};

// The objects the program holds that the calling thread owns.
std::size_t live_objects_of_this_thread();

// -------------------------------------------------------------- apartment

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 2;

enum APTTYPE { APTTYPE_STA = 0, APTTYPE_MTA = 1 };

// Joins the calling thread to an apartment: S_OK the first time, S_FALSE
// when it already is in one of that model (each success needs its own
// CoUninitialize), RPC_E_CHANGED_MODE when it is in one of the other model.
HRESULT CoInitializeEx(void* reserved, std::uint32_t coinit);
// Leaves the apartment once; the last call ends the thread's membership,
// after which its live objects are counted (world.h).
void CoUninitialize();
// The calling thread's apartment, or CO_E_NOTINITIALIZED.
HRESULT CoGetApartmentType(APTTYPE* type);
// True when the calling thread is in an apartment.
bool in_apartment();

// Task memory: what a call hands out this way the caller frees.
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* p);
// A copy of `s` in task memory, NUL-terminated, in *out; E_OUTOFMEMORY when
// none can be had.
HRESULT dup_text(const std::string& s, char** out);
// Task-memory blocks not yet freed (for leak checks).
std::size_t task_memory_outstanding();

template <class T>
struct TaskMemFree {
  void operator()(T* p) const { CoTaskMemFree(p); }
};
template <class T>
using TaskMemPtr = std::unique_ptr<T, TaskMemFree<T>>;

inline constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr std::uint32_t CLSCTX_ALL = 0x17;

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, std::uint32_t context, const IID& iid,
                         void** ppv);

// ----------------------------------------------------------------- events

// A kernel event; worlds supply the kind (real time or virtual time).
class EventObject {
 public:
  virtual ~EventObject() = default;
  virtual void set() = 0;
  virtual void reset() = 0;
  // WAIT_OBJECT_0 or WAIT_TIMEOUT.
  virtual std::uint32_t wait(std::uint32_t ms) = 0;
};
using HANDLE = EventObject*;

// An event that waits on the real (steady) clock, for worlds whose time is
// the real time; nullptr when it cannot be made.
EventObject* new_steady_event(bool manual_reset, bool initial_state);

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// An event: auto-reset unless manual_reset; nullptr when none can be made.
HANDLE CreateEventW(void* security, bool manual_reset, bool initial_state, const char* name);
bool SetEvent(HANDLE h);
bool ResetEvent(HANDLE h);
std::uint32_t WaitForSingleObject(HANDLE h, std::uint32_t ms);
bool CloseHandle(HANDLE h);

// The world's monotonic clock, in seconds: the clock that waits keep.
double monotonic_now();

}  // namespace pellium::coreaudio
