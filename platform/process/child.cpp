#include "platform/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace pellium::process {

namespace {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int code_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
  return -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
};

void make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  p.r = fds[0];
  p.w = fds[1];
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, Streams streams) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    throw std::invalid_argument("a child program needs an absolute path");
  ignore_sigpipe();
  Pipe in, out, err;
  if (streams.in && streams.in_from < 0) {
    make_pipe(in);
    // A larger pipe lets the child take whole video frames per read instead
    // of 64 KiB at a time; the system may refuse, which only costs speed.
    ::fcntl(in.w, F_SETPIPE_SZ, 1 << 20);
  }
  if (streams.out) make_pipe(out);
  if (streams.err) make_pipe(err);

  // Everything the child does between fork and exec is a plain system call
  // (this program has other threads, whose locks the child's copy may hold).
  const int in_fd = streams.in_from >= 0 ? streams.in_from : streams.in ? in.r : -1;
  const int out_fd = streams.out ? out.w : -1;
  const int err_fd = streams.err ? err.w : -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Pipe report;  // the exec's failure, as the child's errno; closed by a good exec
  make_pipe(report);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), argv[0]);
  if (pid == 0) {
    auto fail = [&](int e) {
      while (::write(report.w, &e, sizeof e) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    // The child ends with the thread that started it, however this program
    // ends (a crash or SIGKILL included). A starter gone before the request
    // took effect has left the child to another parent: it ends itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    // A process group of its own: Ctrl+C in the terminal reaches this
    // program, which ends its children in its own time (an encoder completes
    // its file), not the children behind its back.
    if (::setpgid(0, 0) != 0) fail(errno);
    auto place = [&](int from, int to, int null_flags) {
      if (from < 0) {
        from = ::open("/dev/null", null_flags | O_CLOEXEC);
        if (from < 0) fail(errno);
      }
      if (from == to) {
        if (::fcntl(to, F_SETFD, 0) != 0) fail(errno);
      } else if (::dup2(from, to) < 0) {
        fail(errno);
      }
    };
    place(in_fd, 0, O_RDONLY);
    place(out_fd, 1, O_WRONLY);
    place(err_fd, 2, O_WRONLY);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0].c_str(), args.data(), environ);
    fail(errno);
  }
  close_fd(report.w);
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report.r, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_errno, std::generic_category(), argv[0]);
  }
  pid_ = pid;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::swap(in_, in.w);
  std::swap(out_, out.r);
  std::swap(err_, err.r);
}

Child::~Child() {
  kill();
  wait();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
}

int Child::write_all(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = ::write(in_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

int Child::close_in() {
  if (in_ < 0) return EBADF;
  const int fd = in_;
  in_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

long Child::read_fd(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return static_cast<long>(k);
    if (errno != EINTR) return -errno;
  }
}

void Child::reap_locked() {
  if (code_) return;
  int ws = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &ws, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) code_ = code_of(ws);
  else if (r < 0) code_ = -1;  // not our child any more: nothing left to wait for
}

void Child::kill() {
  std::lock_guard lock(mu_);
  reap_locked();
  if (!code_) ::kill(pid_, SIGKILL);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      reap_locked();
      if (code_) return code_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The pid file descriptor becomes readable when the child ends; without
    // one (old kernels) the loop looks again every 10 ms.
    const int slice = static_cast<int>(std::min<long long>(left.count(), pidfd_ >= 0 ? 1000 : 10));
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      ::usleep(static_cast<useconds_t>(slice) * 1000);
    }
  }
}

int Child::wait() {
  for (;;)
    if (auto c = wait_for(std::chrono::hours(24))) return *c;
}

std::optional<int> Child::exit_code() const {
  std::lock_guard lock(mu_);
  return code_;
}

Child::Outcome Child::exchange(std::string_view input, std::chrono::milliseconds limit) {
  Outcome o;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  if (in_ >= 0 && input.empty()) close_in();
  while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      break;
    }
    pollfd fds[3] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (in_ >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t k = ::write(in_, input.data() + sent, input.size() - sent);
      if (k > 0) sent += static_cast<std::size_t>(k);
      else if (k < 0 && errno != EAGAIN && errno != EINTR) o.write_error = errno;
      if (o.write_error || sent == input.size()) close_in();
    }
    char buf[65536];
    for (auto [fd, text] : {std::pair{&out_, &o.out}, std::pair{&err_, &o.err}}) {
      const pollfd& p = fd == &out_ ? fds[1] : fds[2];
      if (*fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const long k = read_fd(*fd, buf, sizeof buf);
      if (k > 0) text->append(buf, static_cast<std::size_t>(k));
      else close_fd(*fd);
    }
  }
  if (!o.timed_out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    o.code = wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!o.code) o.timed_out = true;
  }
  if (o.timed_out) {
    kill();
    wait();
    o.code.reset();
  }
  return o;
}

}  // namespace pellium::process
