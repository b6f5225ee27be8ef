#include "platform/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (streams.in_from >= 0) posix_spawn_file_actions_adddup2(&fa, streams.in_from, 0);
  else if (streams.in) posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (streams.out) posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (streams.err) posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of its own: Ctrl+C in the terminal reaches this program,
  // which ends its children in its own time (an encoder completes its file),
  // not the children behind its back.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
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
