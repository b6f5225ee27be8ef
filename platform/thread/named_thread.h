#pragma once
// Threads that carry a name. Linux gives a thread name at most 15 bytes, while
// the program's names ("devcap-passthrough", "pellium-analysis") are longer:
// the object keeps the full name and the operating system gets the name cut
// to 15 bytes (at a UTF-8 character boundary).

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace pellium {

// The longest thread name the operating system keeps, in bytes.
inline constexpr std::size_t OS_THREAD_NAME_MAX = 15;

// `name` cut to OS_THREAD_NAME_MAX bytes without splitting a UTF-8 character.
std::string os_thread_name(std::string_view name);

// The full name of the calling thread when a NamedThread runs it, else "".
const std::string& current_thread_name();

// A thread with a name that runs `body` once. It starts when constructed; the
// destructor joins it (a thread that ends with the program is stopped by its
// owner first). A failure escaping `body` is swallowed: the owner learns of
// the end through alive().
// Starts a named background thread that nobody joins: it ends on its own or
// with the process. `body` must hold (by value or shared_ptr) everything it
// touches; a failure escaping it is swallowed.
void start_detached(std::string name, std::function<void()> body);

class NamedThread {
 public:
  NamedThread(std::string name, std::function<void()> body);
  ~NamedThread();
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  const std::string& name() const { return name_; }
  std::thread::id id() const { return thread_.get_id(); }
  // True until `body` has returned. Read from any thread.
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  bool joinable() const { return thread_.joinable(); }
  void join();

 private:
  std::string name_;
  std::atomic<bool> alive_{true};
  std::thread thread_;
};

}  // namespace pellium
