// The single-instance socket against peers the program does not control:
// a folder someone else made, a listener or caller of another user, and
// callers that flood, say nothing or never leave.
#include "pellium/app/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace pellium::app {
namespace {

constexpr uid_t NOBODY = 65534;

// The address of a local socket at `path`.
sockaddr_un address(const QString& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(path);
  std::memcpy(addr.sun_path, p.constData(), std::min(sizeof addr.sun_path - 1, static_cast<std::size_t>(p.size())));
  return addr;
}

// Runs the event loop until `done` or `seconds` have passed.
bool pump_until(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A hand-over on a thread of its own while this one serves.
bool hand_over_served(const QString& name) {
  std::atomic<int> result{-1};
  std::thread t([&] { result = hand_over(name) ? 1 : 0; });
  pump_until([&] { return result >= 0; }, 10.0);
  t.join();
  return result == 1;
}

// A child process that runs `body` (system calls only: the parent has
// threads) and ends with its result.
// A child that ends with the test, however the test ends: a test that dies
// leaves no caller behind to hold the run open.
pid_t child(const std::function<int()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::_exit(body());
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool become_nobody() { return ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0; }

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user"

class Vars {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    if (value)
      qputenv(name, value);
    else
      qunsetenv(name);
  }
  ~Vars() {
    for (const auto& [k, v] : saved_)
      if (v)
        qputenv(k.c_str(), *v);
      else
        qunsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<QByteArray>> saved_;
};

TEST(Instance, WithoutARuntimeFolderTheSocketLiesInAFolderOfTheUsersOwn) {
  REQUIRE_ROOT();
  QTemporaryDir tmp;
  const uid_t me = ::geteuid();
  const QString own = tmp.filePath(QStringLiteral("orvane-") + QString::number(me));
  struct Case {
    const char* what;
    std::function<void()> make;  // what lies at the folder's place before
    bool taken;
  };
  const QByteArray at = QFile::encodeName(own);
  const Case cases[] = {
      {"missing: made", [] {}, true},
      {"ours, 0700", [&] { ::mkdir(at, 0700); }, true},
      {"ours, 0755", [&] { ::mkdir(at, 0700); ::chmod(at, 0755); }, false},
      {"ours, 0770", [&] { ::mkdir(at, 0700); ::chmod(at, 0770); }, false},
      {"another user's, 0700", [&] { ::mkdir(at, 0700); ::chown(at, NOBODY, NOBODY); }, false},
      {"a link to a folder of ours", [&] {
         ::mkdir(QFile::encodeName(tmp.filePath("real")), 0700);
         ::symlink(QFile::encodeName(tmp.filePath("real")), at);
       }, false},
      {"a file", [&] { ::close(::open(at, O_CREAT | O_WRONLY, 0600)); }, false},
  };
  Vars vars;
  vars.set("XDG_RUNTIME_DIR", nullptr);
  vars.set("TMPDIR", QFile::encodeName(tmp.path()));
  vars.set("USERNAME", "ada");
  const mode_t mask = ::umask(0077);  // a mask that would take more than 0700 from a new folder's mode
  for (const auto& c : cases) {
    std::filesystem::remove_all(at.toStdString());
    std::filesystem::remove_all(QFile::encodeName(tmp.filePath("real")).toStdString());
    c.make();
    EXPECT_EQ(private_folder(own, me), c.taken) << c.what;
    const auto name = instance_name();
    EXPECT_EQ(name.has_value(), c.taken) << c.what;
    if (name) {
      EXPECT_EQ(*name, own + QStringLiteral("/Pellium.Ring.Zuve.v3.2.0.ada"));
      struct stat st {};
      ASSERT_EQ(::lstat(at, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    }
  }
  ::umask(mask);
  // A squatter's folder is never used, not even to find a running copy.
  std::filesystem::remove_all(at.toStdString());
  ::mkdir(at, 0777);
  ::chown(at, NOBODY, NOBODY);
  ::chmod(at, 0777);
  EXPECT_FALSE(instance_name());
}

TEST(Instance, APeerOfAnotherUserIsNeitherObeyedNorToldOfAStart) {
  REQUIRE_ROOT();
  QTemporaryDir tmp;
  ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()), 0777), 0);  // the other user may enter and bind here

  // Its call: the server reads nothing of it and closes it.
  const QString name = tmp.filePath(QStringLiteral("ours"));
  InstanceServer server;
  int calls = 0;
  server.on_call = [&] { ++calls; };
  ASSERT_TRUE(server.start(name));
  ASSERT_EQ(::chmod(QFile::encodeName(name), 0777), 0);  // as if the system let it connect
  const sockaddr_un ours = address(name);
  const pid_t caller = child([&] {
    if (!become_nobody()) return 2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ours), sizeof ours) != 0) return 3;
    if (::send(fd, "show", 4, MSG_NOSIGNAL) != 4) return 4;
    pollfd p{fd, POLLIN, 0};
    char c;
    // Closed by the server, well before three seconds: the end of the stream
    // (or a reset, as what it was sent was never read).
    if (::poll(&p, 1, 3000) != 1) return 5;
    const ssize_t n = ::read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 6;
  });
  std::atomic<int> code{-1};
  std::thread wait_caller([&] { code = exit_code(caller); });
  pump_until([&] { return code >= 0; }, 10.0);
  wait_caller.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(calls, 0) << "another user's call is not obeyed";
  EXPECT_TRUE(hand_over_served(name));
  EXPECT_TRUE(pump_until([&] { return calls == 1; }, 5.0)) << "this user's is";

  // Its server: a start does not hand over to it and sends it nothing.
  const QString theirs = tmp.filePath(QStringLiteral("theirs"));
  const sockaddr_un where = address(theirs);
  int ready[2], heard[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(heard), 0);
  const pid_t squatter = child([&] {
    if (!become_nobody()) return 2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 4) != 0) return 3;
    ::chmod(where.sun_path, 0777);
    if (::write(ready[1], "r", 1) != 1) return 4;
    const int c = ::accept(fd, nullptr, nullptr);
    pollfd p{c, POLLIN, 0};
    char buf[16];
    const ssize_t n = ::poll(&p, 1, 1500) == 1 ? ::read(c, buf, sizeof buf) : 0;
    return ::write(heard[1], buf, n > 0 ? static_cast<std::size_t>(n) : 0) >= 0 && ::write(heard[1], "|", 1) == 1 ? 0 : 5;
  });
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  EXPECT_FALSE(hand_over(theirs)) << "another user's server is no running copy";
  std::string got;
  char c;
  while (::read(heard[0], &c, 1) == 1 && c != '|') got += c;
  EXPECT_EQ(got, "") << "it heard nothing";
  EXPECT_EQ(exit_code(squatter), 0);
  for (int fd : {ready[0], ready[1], heard[0], heard[1]}) ::close(fd);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The soft limit of open descriptors for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = std::min(soft, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(Instance, AServerFedGarbageAndThousandsOfIdleCallersStillAnswersASecondStart) {
  DescriptorLimit desktop(1024);  // a desktop session's usual limit: fewer than the callers
  QTemporaryDir tmp;
  const QString name = tmp.filePath(QStringLiteral("instance"));
  InstanceServer server;
  int calls = 0;
  server.on_call = [&] { ++calls; };
  ASSERT_TRUE(server.start(name));
  const int before = open_descriptors();
  constexpr int IDLE = 2000;
  const sockaddr_un where = address(name);
  std::vector<int> fds(IDLE + 1, -1);
  std::vector<char> garbage(1 << 20, '\x7f');
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t flood = child([&] {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    for (int& fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return 2;
      // A full backlog says "try again" until the server takes some.
      int tries = 0;
      while (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        if (errno != EAGAIN || ++tries > 20000) return 3;
        ::usleep(500);
      }
    }
    // The last floods: a megabyte as fast as the server lets it.
    for (std::size_t sent = 0, idle = 0; sent < garbage.size() && idle < 2000;) {
      const ssize_t n = ::send(fds.back(), garbage.data() + sent, garbage.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n), idle = 0;
      else if (n < 0 && errno != EAGAIN) break;  // closed by the server
      else ++idle, ::usleep(500);
    }
    if (::write(ready[1], "r", 1) != 1) return 4;
    for (;;) ::pause();  // the others stay open and say nothing
  });
  ASSERT_GT(flood, 0);
  ::close(ready[1]);  // the flood's end, should it end, is the pipe's
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_TRUE(pump_until([&] { return ::poll(&p, 1, 0) == 1; }, 60.0));
  char r = 0;
  EXPECT_EQ(::read(ready[0], &r, 1), 1) << "every caller got through: the server kept listening (the flood ended "
                                         << "with " << exit_code(flood) << ")";
  EXPECT_TRUE(server.isListening());
  EXPECT_LE(server.open_connections(), OPEN_MAX);
  EXPECT_LE(open_descriptors(), before + static_cast<int>(OPEN_MAX) + 4) << "descriptors stay bounded";
  const int flood_calls = calls;
  EXPECT_TRUE(hand_over_served(name)) << "a second start still hands over";
  EXPECT_TRUE(pump_until([&] { return calls == flood_calls + 1; }, 5.0));
  // Silent callers are closed after a short time.
  EXPECT_TRUE(pump_until([&] { return server.open_connections() == 0; }, 3.0 * MESSAGE_WAIT_MS / 1000.0));
  ::kill(flood, SIGKILL);
  exit_code(flood);
  ::close(ready[0]);
}

TEST(Instance, AtTheDescriptorLimitTheServerKeepsListening) {
  QTemporaryDir tmp;
  const QString name = tmp.filePath(QStringLiteral("instance"));
  InstanceServer server;
  int calls = 0;
  server.on_call = [&] { ++calls; };
  ASSERT_TRUE(server.start(name));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A handful of descriptors left: fewer than the callers below.
  DescriptorLimit low(static_cast<rlim_t>(open_descriptors() + 4));
  const sockaddr_un where = address(name);
  // Callers, in processes of their own with descriptors enough.
  auto unlimited = [] {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  };
  // Callers that connect and never leave nor say anything.
  const pid_t flood = child([&] {
    unlimited();
    for (int i = 0; i < 40; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return 2;
      int tries = 0;
      while (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        if (errno != EAGAIN || ++tries > 20000) return 3;
        ::usleep(500);
      }
    }
    if (::write(ready[1], "r", 1) != 1) return 4;
    for (;;) ::pause();
  });
  ASSERT_GT(flood, 0);
  pollfd p{ready[0], POLLIN, 0};
  EXPECT_TRUE(pump_until([&] { return ::poll(&p, 1, 0) == 1; }, 30.0)) << "every caller got through";
  pump_until([] { return false; }, 0.3);
  EXPECT_TRUE(server.isListening());
  EXPECT_TRUE(QFile::exists(name)) << "the socket is still there for the next start";
  // A second start, while the silent callers are still there: it is heard.
  const int before = calls;
  const pid_t second = child([&] {
    unlimited();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return 2;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) return 3;
    if (::write(fd, SHOW, 4) != 4) return 4;
    char c;
    return ::read(fd, &c, 1) == 0 ? 0 : 5;  // the server closes it once the message came
  });
  ASSERT_GT(second, 0);
  EXPECT_TRUE(pump_until([&] { return calls > before; }, 10.0)) << "the second start was heard";
  int status = -1;
  EXPECT_TRUE(pump_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 10.0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it was answered: " << status;
  ::kill(flood, SIGKILL);
  exit_code(flood);
  EXPECT_TRUE(server.isListening());
  for (int fd : ready) ::close(fd);
}

}  // namespace
}  // namespace pellium::app
