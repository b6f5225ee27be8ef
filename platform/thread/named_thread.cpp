/*
 * Runs callables on threads that record their full name in thread-local storage, give the system a
 * shortened one and swallow exceptions. NamedThread keeps its thread joinable, while
 * start_detached lets go at once.
 */
#include "platform/thread/named_thread.h"

#include <pthread.h>

namespace pellium {
namespace {

thread_local std::string t_name;

}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= OS_THREAD_NAME_MAX) return std::string(name);
  // name[n] is the first byte cut off: with a two-byte character at bytes 14 and 15, n drops to 14
  // and the whole character goes.
  std::size_t n = OS_THREAD_NAME_MAX;
  // Step back over continuation bytes so the cut never splits a character.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

const std::string& current_thread_name() { return t_name; }

void start_detached(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    t_name = name;
    ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
    // An exception leaving a thread's function would end the process.
    try {
      body();
    } catch (...) {
    }
  }).detach();
}

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  thread_ = std::thread([this, body = std::move(body)] {
    t_name = name_;
    ::pthread_setname_np(::pthread_self(), os_thread_name(name_).c_str());
    try {
      body();
    } catch (...) {
    }
    // Pairs with the acquire load in alive(): whoever reads false also sees what body wrote.
    alive_.store(false, std::memory_order_release);
  });
}

NamedThread::~NamedThread() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // A thread that destroys its own NamedThread cannot join itself.
  if (thread_.joinable()) thread_.detach();
}

void NamedThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace pellium
