#pragma once
// The session's and the terminal's ways to ask the program to close:
// SIGTERM (a logout, `kill`), SIGINT (Ctrl+C) and SIGHUP (the terminal
// gone). Each becomes the program's own close, run by the event loop on the
// GUI thread, so a recording is completed and the usage report finished as
// when the user quits from the tray. The signal handler itself only writes
// the signal's number into a pipe, which is all a handler may safely do; a
// socket notifier reads the pipe in the event loop. A signal that this
// process inherited as ignored (SIGHUP under nohup, SIGINT in a background
// job) stays ignored. One ExitSignals per process, made and used on the GUI
// thread after the application object.

#include <QObject>
#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace pellium::app {

class ExitSignals {
 public:
  // Catches the three signals from now on; std::system_error when the pipe
  // or a handler cannot be set up.
  ExitSignals();
  // Gives the signals back their earlier actions.
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // What the first of the signals starts, on the GUI thread; a signal that
  // came before this is set starts it at the next pass of the event loop.
  // Signals after the first do nothing: the close already runs and ends
  // within its own limits.
  void on_signal(std::function<void()> act);

 private:
  void _release();
  void _drain();
  void _run();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> act_;
  bool heard_ = false;  // a signal has come
  bool acted_ = false;  // `act_` has run
  struct Kept {
    int number;
    bool caught;
    struct sigaction before;
  };
  Kept kept_[3];
};

}  // namespace pellium::app
