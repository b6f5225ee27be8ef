#pragma once
// Values shared across the engine's threads.
//
// LiveRef: a shared owner that a real-time thread (a capture thread, the
// audio library's callback) reads once per block without taking any lock:
// the reader announces itself in a counter, takes the raw pointer and keeps
// it for the block. A writer (always under the engine's lock) swaps the
// pointer and then waits until no reader is left inside a block before it
// lets the old owner go, so an object outlives every block under way. The
// wait is at most one block's work.
//
// Guarded: a value behind a small lock of its own, copied out whole.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pellium::audio {

template <class T>
class LiveRef {
 public:
  class Reader {
   public:
    explicit Reader(const LiveRef& r) : r_(r) {
      r_.readers_.fetch_add(1);
      p_ = r_.raw_.load();
    }
    ~Reader() { r_.readers_.fetch_sub(1); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

   private:
    const LiveRef& r_;
    T* p_;
  };

  LiveRef() = default;
  LiveRef(const LiveRef&) = delete;
  LiveRef& operator=(const LiveRef&) = delete;
  ~LiveRef() { set(nullptr); }

  // The real-time read: no lock, no allocation.
  Reader read() const { return Reader(*this); }

  // The current owner, for threads that may take a small lock.
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return owner_;
  }

  // Replaces the owner; returns the old one, which no block uses any more.
  std::shared_ptr<T> set(std::shared_ptr<T> p) {
    std::lock_guard lock(mu_);
    std::shared_ptr<T> old = std::exchange(owner_, std::move(p));
    raw_.store(owner_.get());
    // A reader that counted itself before the swap may hold the old pointer.
    while (readers_.load() != 0) std::this_thread::yield();
    return old;
  }
  // Takes the owner out, leaving none.
  std::shared_ptr<T> take() { return set(nullptr); }

 private:
  mutable std::atomic<int> readers_{0};
  std::atomic<T*> raw_{nullptr};
  mutable std::mutex mu_;  // writers, and get()
  std::shared_ptr<T> owner_;
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  T load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void store(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

}  // namespace pellium::audio
