#pragma once
// A child program started without a shell: posix_spawn of an absolute path
// with its arguments as given, each standard stream a pipe or the null
// device. The owner writes the input pipe, reads the output pipes, kills the
// child and waits for its end with or without a limit. SIGPIPE is ignored in
// this process from the first start on (a write into a pipe whose reader has
// ended fails with EPIPE instead of ending the program); the child gets the
// default action back. Each child leads a process group of its own, so
// that the terminal's Ctrl+C and hang-up reach only this program, and is
// killed by the system when the thread that started it ends (with this
// program too, a crash included): no child outlives its starter, so a
// child is started on a thread that lives as long as the child is needed.
//
// Threads: one thread writes the input, one may read each output; kill,
// wait, wait_for and exit_code may be called from any thread at once (a
// kill on one thread ends a wait on another).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellium::process {

class Child {
 public:
  struct Streams {
    bool in = false;   // a pipe to the child's standard input, else the null device
    bool out = false;  // a pipe from its standard output, else the null device
    bool err = false;  // a pipe from its standard error, else the null device
    // A descriptor of the caller's (which keeps it) as the child's standard
    // input, in place of the pipe or the null device: a file the caller has
    // opened and checked, which the child then reads rather than whatever
    // its path names by then.
    int in_from = -1;
  };

  // Starts argv[0] (an absolute path) with argv. A program that cannot be
  // started raises std::system_error with the system's error number; a
  // relative path raises std::invalid_argument.
  Child(const std::vector<std::string>& argv, Streams streams);
  // Kills a child that still runs and reaps it, closing every pipe.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all n bytes to the input pipe: 0, or the errno of the failure
  // (EPIPE once the child has ended; EBADF after close_in).
  int write_all(const void* data, std::size_t n);
  // Closes the input pipe: 0 or the errno of the failure.
  int close_in();
  // Reads up to n bytes of standard output or error: the count, 0 at the
  // end, -errno on a failure.
  long read_out(char* buf, std::size_t n) { return read_fd(out_, buf, n); }
  long read_err(char* buf, std::size_t n) { return read_fd(err_, buf, n); }
  // The output pipes' descriptors, for a caller's own poll (-1: no pipe).
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }

  // SIGKILL; nothing happens once the child has been reaped.
  void kill();
  // The exit code once the child has ended within `limit`, else no value.
  // An exit gives its status; a death by signal n gives -n.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  int wait();
  // The exit code when the child has been reaped, else no value.
  std::optional<int> exit_code() const;

  struct Outcome {
    bool timed_out = false;  // the limit passed and the child was killed
    std::optional<int> code;
    std::string out, err;
    int write_error = 0;  // errno of a failed write of `input` (EPIPE: the child ended first)
  };
  // Writes `input` and closes the input pipe while reading both outputs to
  // their ends, then waits for the end, all within `limit` counted from the
  // call; past it the child is killed. Streams that are not pipes are skipped.
  Outcome exchange(std::string_view input, std::chrono::milliseconds limit);

 private:
  static long read_fd(int fd, char* buf, std::size_t n);
  // Reaps the child without waiting when it has ended; needs mu_.
  void reap_locked();

  mutable std::mutex mu_;  // guards pid_ liveness and code_
  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> code_;
  int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace pellium::process
