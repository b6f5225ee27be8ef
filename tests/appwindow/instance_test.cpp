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
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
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
  const QString cache = tmp.filePath(QStringLiteral("home/.cache"));
  vars.set("XDG_CACHE_HOME", QFile::encodeName(cache));
  // Where the name goes when the usual folder is refused: the user's own,
  // in the cache folder.
  const QString fallback = cache + QStringLiteral("/orvane-") + QString::number(me);
  const mode_t mask = ::umask(0077);  // a mask that would take more than 0700 from a new folder's mode
  for (const auto& c : cases) {
    std::filesystem::remove_all(at.toStdString());
    std::filesystem::remove_all(QFile::encodeName(tmp.filePath("real")).toStdString());
    c.make();
    EXPECT_EQ(private_folder(own, me), c.taken) << c.what;
    QString note;
    const auto name = instance_name(&note);
    ASSERT_TRUE(name.has_value()) << c.what;
    EXPECT_EQ(*name, (c.taken ? own : fallback) + QStringLiteral("/Pellium.Ring.Zuve.v3.2.0.ada")) << c.what;
    EXPECT_EQ(note.isEmpty(), c.taken) << c.what << ": the window is told when the name moved";
    EXPECT_EQ(note.contains(own), !c.taken) << qUtf8Printable(note);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(c.taken ? own : fallback), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
  }
  ::umask(mask);
  // A squatter's folder is never used, not even to find a running copy.
  std::filesystem::remove_all(at.toStdString());
  ::mkdir(at, 0777);
  ::chown(at, NOBODY, NOBODY);
  ::chmod(at, 0777);
  EXPECT_EQ(instance_name(), fallback + QStringLiteral("/Pellium.Ring.Zuve.v3.2.0.ada"));
  // Nor a cache folder others may write into: the program then runs
  // without the rule, and says so.
  std::filesystem::remove_all(QFile::encodeName(cache).toStdString());
  QDir().mkpath(cache);
  ::chmod(QFile::encodeName(cache), 0777);
  QString note;
  EXPECT_FALSE(instance_name(&note));
  EXPECT_FALSE(note.isEmpty());
}

// A name another user could take first (a runtime folder others may write
// into, or "orvane-<uid>" made by another user): every start finds the
// first copy under the private name instead, and only where the name moved
// is the window told. Each row checks two starts: the first listens, the
// second hands over to it.
TEST(Instance, ANameAnotherUserCouldTakeMovesToAPrivateOneThatEveryStartFinds) {
  QTemporaryDir tmp;
  const uid_t me = ::geteuid();
  const QString runtime = tmp.filePath(QStringLiteral("run"));
  const QString cache = tmp.filePath(QStringLiteral("cache"));
  const QString fallback = cache + QStringLiteral("/orvane-") + QString::number(me);
  struct Case {
    const char* what;
    mode_t runtime_mode;
    bool moved;
  } cases[] = {
      {"a runtime folder of the user's alone", 0700, false},
      {"readable by others", 0755, false},
      {"its group may write", 0770, true},
      {"every user may write", 0777, true},
      {"every user may write, sticky", 01777, true},
  };
  Vars vars;
  vars.set("USERNAME", "ada");
  vars.set("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
  vars.set("XDG_CACHE_HOME", QFile::encodeName(cache));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(QFile::encodeName(runtime).toStdString());
    std::filesystem::remove_all(QFile::encodeName(cache).toStdString());
    ASSERT_EQ(::mkdir(QFile::encodeName(runtime), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(runtime), c.runtime_mode), 0);
    QString note;
    const auto first = instance_name(&note);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (c.moved ? fallback : runtime) + QStringLiteral("/Pellium.Ring.Zuve.v3.2.0.ada"));
    EXPECT_EQ(!note.isEmpty(), c.moved) << qUtf8Printable(note);
    auto server = listen_instance(*first);
    ASSERT_TRUE(server->isListening());
    int calls = 0;
    server->on_call = [&] { ++calls; };
    // The next start looks in the same place, and finds this copy.
    const auto second = instance_name();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(hand_over_served(*second));
    EXPECT_TRUE(pump_until([&] { return calls == 1; }, 5.0));
  }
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

// What the process holds open, one target a line, for a failure's message.
std::string open_targets() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    out += e.path().filename().string() + " -> " + (ec ? std::string("?") : target.string()) + "\n";
  }
  return out;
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

// Callers, in processes of their own with descriptors enough.
void unlimited() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A process of `n` callers at `where` that connect and never leave nor say
// anything; it writes a byte to `ready` once every one is through.
pid_t silent_callers(const sockaddr_un& where, int n, int ready) {
  return child([&] {
    unlimited();
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return 2;
      int tries = 0;
      while (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        if (errno != EAGAIN || ++tries > 20000) return 3;
        ::usleep(500);
      }
    }
    if (::write(ready, "r", 1) != 1) return 4;
    for (;;) ::pause();
  });
}

// At a limit of 48 descriptors, with the program's own files open, callers
// that fill the server never take the descriptors the program needs: a
// thread with an event loop (whose wake-up takes one, and whose failure
// ends the process in GLib) starts after the server is full, and more
// files still open.
TEST(Instance, AtALimitOf48DescriptorsAFullServerLeavesTheProgramRoom) {
  QTemporaryDir tmp;
  const QString name = tmp.filePath(QStringLiteral("instance"));
  constexpr rlim_t LIMIT = 48;
  // The program's own descriptors (a window, its sound and GL, logs): a
  // score, as a running copy has.
  // Earlier cases of a whole-program run leave Qt's pooled threads idle,
  // each with the wake-up descriptor of its event dispatcher, until they
  // expire; they are ended first, as a program that just started has none.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<int> own;
  while (open_descriptors() < 20) own.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_LE(open_descriptors(), 28) << "the test process holds more than a program would:\n" << open_targets();
  // Earlier cases of a whole-program run may leave a few more open: what the
  // full server takes is counted from here.
  const int before = open_descriptors();
  DescriptorLimit low(LIMIT);
  InstanceServer server;
  int calls = 0;
  server.on_call = [&] { ++calls; };
  ASSERT_TRUE(server.start(name));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const sockaddr_un where = address(name);
  const pid_t flood = silent_callers(where, 40, ready[1]);
  ASSERT_GT(flood, 0);
  pollfd p{ready[0], POLLIN, 0};
  EXPECT_TRUE(pump_until([&] { return ::poll(&p, 1, 0) == 1; }, 30.0)) << "every caller got through";
  EXPECT_TRUE(pump_until([&] { return server.open_connections() == connections_max(); }, 10.0)) << "it is full";
  EXPECT_GE(calls, 1);
  EXPECT_LE(connections_max(), LIMIT / 8);
  EXPECT_LE(open_descriptors() - before, static_cast<int>(LIMIT) - 20 - 16)
      << "a program of 20 descriptors keeps 16 of the limit beside the full server";
  // A thread with an event loop of its own, started now.
  std::atomic<bool> ran{false};
  std::unique_ptr<QThread> thread(QThread::create([&] {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    ran = true;
  }));
  thread->start();
  EXPECT_TRUE(pump_until([&] { return thread->isFinished(); }, 10.0));
  thread->wait();
  EXPECT_TRUE(ran);
  // And a file, a pipe to a child, a socket: each still opens.
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipe_fds[2] = {-1, -1};
  EXPECT_GE(file, 0);
  EXPECT_EQ(::pipe(pipe_fds), 0);
  for (int fd : {file, pipe_fds[0], pipe_fds[1]})
    if (fd >= 0) ::close(fd);
  EXPECT_TRUE(server.isListening());
  ::kill(flood, SIGKILL);
  exit_code(flood);
  for (int fd : ready) ::close(fd);
  for (int fd : own) ::close(fd);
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
  // Callers that connect and never leave nor say anything.
  const pid_t flood = silent_callers(where, 40, ready[1]);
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
