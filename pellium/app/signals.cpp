/*
 * Carries a signal from the handler to `act_` through a pipe: the handler writes a byte, the
 * notifier wakes the event loop, _drain empties the pipe and _run makes the call. `heard_` and
 * `acted_` let the signal and on_signal come in either order, with one run at most.
 */
#include "pellium/app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QtGlobal>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>

namespace pellium::app {

namespace {

// The pipe's writing end, the one thing the handler can reach: a handler
// gets no pointer of its own.
std::atomic<int> g_write_fd{-1};

extern "C" void on_exit_signal(int number) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = static_cast<char>(number);
    // A full pipe already holds a signal that has not been read: this one
    // adds nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals() {
  int fds[2];
  // Non-blocking, so the handler can't stall on a full pipe and the loop in _drain ends on an
  // empty one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_write_fd.store(write_fd_);
  const int numbers[3] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    Kept& k = kept_[i];
    k.number = numbers[i];
    k.caught = false;
    if (::sigaction(k.number, nullptr, &k.before) != 0) continue;
    if (k.before.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(k.number, &sa, nullptr) != 0) {
      // Kept first, because the calls in _release may overwrite errno.
      const int err = errno;
      _release();
      throw std::system_error(err, std::generic_category(), "sigaction");
    }
    k.caught = true;
  }
  notifier_ = std::make_unique<QSocketNotifier>(read_fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
    _drain();
    heard_ = true;
    _run();
  });
}

ExitSignals::~ExitSignals() { _release(); }

// The order matters: the old actions come back before the pipe closes, and the notifier goes
// before the descriptor it watches.
void ExitSignals::_release() {
  for (Kept& k : kept_)
    if (k.caught) {
      ::sigaction(k.number, &k.before, nullptr);
      k.caught = false;
    }
  g_write_fd.store(-1);
  notifier_.reset();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

void ExitSignals::on_signal(std::function<void()> act) {
  act_ = std::move(act);
  if (heard_ && !acted_)
    QTimer::singleShot(0, notifier_.get(), [this] { _run(); });
}

void ExitSignals::_drain() {
  char buf[64];
  while (::read(read_fd_, buf, sizeof buf) > 0) {
  }
}

void ExitSignals::_run() {
  if (acted_ || !act_) return;
  // Set before the call, so a signal read while `act_` runs an event loop of its own can't start
  // it again.
  acted_ = true;
  try {
    act_();
  } catch (const std::exception& e) {
    qWarning("closing on a signal: %s", e.what());
  } catch (...) {
    qWarning("closing on a signal: an unknown error");
  }
}

}  // namespace pellium::app
