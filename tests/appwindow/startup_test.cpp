/*
 * Exercises how the program starts and ends: close signals, switches, the per-user socket over
 * which a second launch reaches the first, the self-check report and the window itself. Some tests
 * call the functions inside this process. Others launch the built binary with an edited
 * environment and judge it by exit code, output, files and what xdotool finds on the display.
 * Environment variables and signal actions belong to the whole test process, so tests that change
 * them put them back. Launched copies get folders of their own, which keeps their sockets and
 * settings apart from other runs.
 */
#include "pellium/app/startup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "pellium/app/selfcheck.h"
#include "pellium/app/signals.h"
#include "pellium/app/store.h"
#include "platform/desktop/desktop.h"
#include "tests/appwindow/fixture.h"
#include "tests/nowplaying/mpris_player.h"
#include "tests/support/services.h"

namespace pellium::app {
namespace {

const QString PROGRAM = QStringLiteral(PELLIUM_BINARY_DIR "/Pellium");

// Sets or clears environment variables for one scope.
class Env {
 public:
  void set(const char* name, const char* value) {
    // Only the first change of a name records the original. A second change, such as USERNAME to
    // "ada" and then cleared, must not save "ada" as the value to restore.
    if (!saved_.count(name))
      saved_[name] = std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt;
    // Null unsets the variable while "" sets it to empty, and the developer mode table below needs
    // both.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // An empty optional means the variable did not exist before, so it is removed rather than set to
  // "".
  ~Env() {
    for (const auto& [k, v] : saved_)
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
  }

 private:
  // Values are copied into strings because a later setenv may invalidate the pointer getenv
  // returned.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Walks one guard through its life (signal before the listener, first call, later signals,
// restore), then a second guard built while SIGHUP is ignored.
TEST(ExitSignals, TheFirstCloseSignalActsOnceInTheEventLoopAndIgnoredOnesStayIgnored) {
  int calls = 0;
  {
    ExitSignals exits;
    // A signal before anyone listens is kept for the listener.
    ASSERT_EQ(::raise(SIGINT), 0);
    // The event loop runs here with no listener set, so the pending SIGINT must survive this wait
    // to be counted below.
    QTest::qWait(50);
    EXPECT_EQ(calls, 0);
    exits.on_signal([&] { ++calls; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
    // The guard must still be catching these signals: with the default action the first raise
    // would end the test process.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ASSERT_EQ(::raise(sig), 0);
    QTest::qWait(100);
    EXPECT_EQ(calls, 1) << "later signals while the close runs do nothing";
  }
  // A null new action makes sigaction only read the current one, here after the guard's destructor
  // has run.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the earlier action is back";

  // Started under nohup: the hang-up stays ignored, the others close.
  ::signal(SIGHUP, SIG_IGN);
  {
    ExitSignals exits;
    // The counter still holds 1 from the first guard, and the lambda captures this same variable.
    calls = 0;
    exits.on_signal([&] { ++calls; });
    ASSERT_EQ(::raise(SIGHUP), 0);
    QTest::qWait(100);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
  }
  // The guard must neither catch SIGHUP nor reset it to the default when it goes. The test then
  // restores the default itself, so later tests and their child processes do not inherit the
  // ignored signal.
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::signal(SIGHUP, SIG_DFL);
}

// Each row gives an argument list and an ORVANE_DEV value, then the two answers and the list left
// once the developer switch is removed.
TEST(Startup, TheSwitchesAndDeveloperMode) {
  struct Case {
    std::vector<std::string> args;
    const char* orvane_dev;  // nullptr: unset
    bool selfcheck, dev;
    std::vector<std::string> handed_on;
  };
  // Switches match whole words, so "--devx" is not "--dev". The first argument is the program's
  // name and never counts, even when it reads "--selfcheck". A non-empty ORVANE_DEV turns
  // developer mode on, "0" included, while an empty one does not. Both copies of a repeated
  // "--dev" are dropped, and the other arguments keep their order.
  const Case cases[] = {
      {{"Pellium"}, nullptr, false, false, {"Pellium"}},
      {{"Pellium", "--dev", "-x", "--dev"}, nullptr, false, true, {"Pellium", "-x"}},
      {{"Pellium", "--devx"}, nullptr, false, false, {"Pellium", "--devx"}},
      {{"Pellium"}, "0", false, true, {"Pellium"}},
      {{"Pellium"}, "", false, false, {"Pellium"}},
      {{"--selfcheck"}, nullptr, false, false, {"--selfcheck"}},
      {{"Pellium", "--dev", "--selfcheck", "out.json"}, nullptr, true, true, {"Pellium", "--selfcheck", "out.json"}},
  };
  for (const auto& c : cases) {
    // Scoped to one row, so the variable is back to its original before the next row starts.
    Env env;
    env.set("ORVANE_DEV", c.orvane_dev);
    EXPECT_EQ(has_switch(c.args, "--selfcheck"), c.selfcheck);
    EXPECT_EQ(dev_mode(c.args), c.dev);
    EXPECT_EQ(without_dev(c.args), c.handed_on);
  }
}

// The name is a full socket path: a folder, a fixed part and the user's name. The folder is the
// runtime folder when one is set, otherwise one under TMPDIR that carries the effective user id.
TEST(Startup, TheInstanceNameIsTheUsers) {
  Env env;
  QTemporaryDir tmp;
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("TMPDIR", tmp.path().toUtf8().constData());
  // With both variables set USERNAME wins. Clearing it falls back to USER, and clearing that too
  // gives the fixed word "user".
  env.set("USERNAME", "ada");
  env.set("USER", "bob");
  const QString own = tmp.path() + QStringLiteral("/orvane-") + QString::number(::geteuid()) + QStringLiteral("/");
  EXPECT_EQ(instance_name(), own + QStringLiteral("Pellium.Ring.Zuve.v3.2.0.ada"));
  env.set("USERNAME", nullptr);
  EXPECT_EQ(instance_name(), own + QStringLiteral("Pellium.Ring.Zuve.v3.2.0.bob"));
  env.set("USER", nullptr);
  EXPECT_EQ(instance_name(), own + QStringLiteral("Pellium.Ring.Zuve.v3.2.0.user"));
  // A runtime folder of the user's alone (a temporary folder is made 0700).
  QTemporaryDir runtime;
  env.set("XDG_RUNTIME_DIR", runtime.path().toUtf8().constData());
  EXPECT_EQ(instance_name(), runtime.path() + QStringLiteral("/Pellium.Ring.Zuve.v3.2.0.user"));
}

// Takes one socket path through three states: no file, a file nobody listens on, and a live server
// that a second listener and a hand-over both meet.
TEST(Startup, AStaleSocketIsReplacedButALiveServerIsKept) {
  QTemporaryDir dir;
  const QString name = dir.filePath(QStringLiteral("instance"));
  EXPECT_FALSE(hand_over(name)) << "nobody listens";
  {
    // A socket file left by a copy that died: bound, never unlinked.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the address supplies the end of the string, since the copy below leaves out the
    // terminator. The path must therefore be shorter than sun_path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(name);
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // Binding creates the file, and closing the descriptor does not remove it. What remains is a
    // path that exists but refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(name));
  }
  // Listening on the leftover path must succeed, which takes removing the dead file first.
  auto live = listen_instance(name);
  ASSERT_TRUE(live->isListening());
  EXPECT_TRUE(QFileInfo(name).exists());
  auto second = listen_instance(name);
  EXPECT_FALSE(second->isListening()) << "a running copy's socket is not taken over";
  int calls = 0;
  // The callback is set only after the second listener has probed the socket, so a connection that
  // came in earlier must still be reported to it.
  live->on_call = [&] { ++calls; };
  EXPECT_TRUE(hand_over(name));
  // The second copy's probe came first, then the hand-over: each calls.
  EXPECT_TRUE(QTest::qWaitFor([&] { return calls == 2; }, 2000));
}

// Runs the program, waiting at most `ms`; its exit code, stdout.
struct Ran {
  // Stays -1 unless the program ended by itself, so a crash or a timeout cannot pass for a real
  // exit code.
  int code = -1;
  QByteArray out;
  // Start to end in milliseconds. It stays 0 after a timeout, so a time limit means something only
  // together with a check of the code.
  qint64 ms = 0;
};
// Blocks without running the test's event loop. An empty `cwd` leaves the program in the test's
// own folder.
Ran run(const QStringList& args, const QProcessEnvironment& env, const QString& cwd = {}, int ms = 30000) {
  QProcess p;
  p.setProcessEnvironment(env);
  if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
  QElapsedTimer t;
  t.start();
  p.start(PROGRAM, args);
  Ran r;
  // Also false when the program could not be started. Either way the caller gets the default
  // result, with code -1 and no output.
  if (!p.waitForFinished(ms)) {
    p.kill();
    p.waitForFinished(5000);
    return r;
  }
  r.ms = t.elapsed();
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput();
  return r;
}

// Takes the display settings away so that the self-check has to work without a window system.
QProcessEnvironment headless() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  return env;
}

// Compares whole strings because the exact bytes count: CRLF line ends, one space of indent per
// level and no line break after the last brace.
TEST(SelfCheck, TheReportsBytes) {
  EXPECT_EQ(selfcheck_report(true, "2 media session(s)"),
            "{\r\n \"version\": \"3.2.0\",\r\n \"compiled\": false,\r\n \"media_controls\": {\r\n  \"ok\": true,\r\n"
            "  \"info\": \"2 media session(s)\"\r\n }\r\n}");
  // Characters beyond ASCII are escaped as UTF-16 units. U+1F3B5 less 0x10000 is 0xF3B5, whose
  // upper bits 0x3C give d83c and whose lower ten bits 0x3B5 give dfb5.
  EXPECT_EQ(selfcheck_report(false, "Err: caf\u00e9 \U0001F3B5"),
            "{\r\n \"version\": \"3.2.0\",\r\n \"compiled\": false,\r\n \"media_controls\": {\r\n  \"ok\": false,\r\n"
            "  \"info\": \"Err: caf\\u00e9 \\ud83c\\udfb5\"\r\n }\r\n}");
}

TEST(SelfCheck, TheProgramOnABusOfItsOwnAndWithoutOne) {
  // Our own two players on a bus of their own: nobody else's can join.
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  testing::PlayerState state;
  state.title = "Song";
  // Both players share one state and differ only in their names, so a count of two shows that
  // players are counted and not titles.
  testing::MprisPlayer one(bus.address(), "one", state), two(bus.address(), "two", state);
  ASSERT_TRUE(one.on_bus() && two.on_bus());
  QProcessEnvironment env = headless();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(bus.address()));
  const Ran with_players = run({QStringLiteral("--selfcheck")}, env);
  EXPECT_EQ(with_players.code, 0);
  // Standard output carries the report and one more line break, which the file form below does not
  // have.
  EXPECT_EQ(with_players.out.toStdString(), selfcheck_report(true, "2 media session(s)") + "\r\n");

  QTemporaryDir empty;
  QProcessEnvironment nobus = headless();
  nobus.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  // D-Bus clients may fall back to a socket named "bus" in the runtime folder. An empty folder
  // keeps the desktop's real session bus out of reach.
  nobus.insert(QStringLiteral("XDG_RUNTIME_DIR"), empty.path());
  const Ran r = run({QStringLiteral("--selfcheck")}, nobus);
  EXPECT_EQ(r.code, 1);
  const Json report = parse_json(r.out.toStdString());
  EXPECT_EQ(report.at("media_controls").at("ok"), Json(false));
  // Searching backwards from position 0 matches only at the start, so this fixes the error's name
  // and leaves the message after it open.
  EXPECT_EQ(report.at("media_controls").at("info").as_text().rfind("org.freedesktop.DBus.Error.NoServer: ", 0), 0u);
}

// Each run here lacks a bus, so the code is 1 even where the report is written.
TEST(SelfCheck, ToAFileTheSwitchAfterItIsTheNameAndUnwritableIsOne) {
  QTemporaryDir dir;
  QProcessEnvironment env = headless();
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
  const QString file = dir.filePath(QStringLiteral("report.json"));
  const Ran to_file = run({QStringLiteral("--dev"), QStringLiteral("--selfcheck"), file}, env);
  EXPECT_EQ(to_file.code, 1);
  EXPECT_TRUE(to_file.out.isEmpty());
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray written = f.readAll();
  EXPECT_TRUE(written.endsWith("}")) << "no final line break";
  // The report has eight lines, hence seven breaks between them.
  EXPECT_EQ(written.count("\r\n"), 7);
  // The argument after "--selfcheck" is taken as the file name even if it looks like a switch. The
  // run starts in `dir`, so the relative name "--dev" lands there.
  const Ran dev = run({QStringLiteral("--selfcheck"), QStringLiteral("--dev")}, env, dir.path());
  EXPECT_EQ(dev.code, 1);
  EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("--dev"))));
  const Ran bad = run({QStringLiteral("--selfcheck"), dir.filePath(QStringLiteral("no/such/folder/r.json"))}, env);
  EXPECT_EQ(bad.code, 1);
}

// Whether a visible window of that name is on the display, of the process
// `pid` (other test programs show main windows of the same name meanwhile).
// xdotool takes a window that meets any one of the conditions unless told
// --all: the floating picture, of the same process, would count.
bool visible_window(const QString& name, qint64 pid) {
  QProcess x;
  // xdotool reads the name as a regular expression, and the anchors keep out windows whose longer
  // title merely contains it.
  x.start(QStringLiteral("xdotool"),
          {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
           QString::number(pid), QStringLiteral("--name"), QStringLiteral("^") + name + QStringLiteral("$")});
  x.waitForFinished(5000);
  // xdotool prints an id for each match, so blank output means no such window. It is also what a
  // failed xdotool leaves, which callers see as "not visible".
  return !x.readAllStandardOutput().trimmed().isEmpty();
}

// Starts one copy, hides its main window by floating the picture, then launches a second copy.
// That one must end quickly with code 0 and make the first show its window again.
TEST(DesktopStartup, ASecondLaunchHandsOverAndEnds) {
  PELLIUM_REQUIRE(testing::require_display);
  QTemporaryDir appdata, runtime;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("APPDATA"), appdata.path());
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
  // The picture floats only where a compositing manager runs.
  QProcess compositor;
  compositor.start(QStringLiteral("xcompmgr"), {});
  ASSERT_TRUE(compositor.waitForStarted(5000));
  // A started process is not yet a working compositor, so the test waits until the display reports
  // one before it launches the program.
  ASSERT_TRUE(QTest::qWaitFor([] { return desktop::X11Desktop().composited(); }, 10000));
  // A failed ASSERT leaves the test at once, so stopping the compositor is left to a destructor.
  // It is declared after the process it refers to and therefore runs before that process object is
  // destroyed.
  struct Stop {
    QProcess& p;
    ~Stop() {
      p.terminate();
      if (!p.waitForFinished(5000)) p.kill();
      p.waitForFinished(5000);
    }
  } stop_compositor{compositor};
  QProcess first;
  first.setProcessEnvironment(env);
  first.start(PROGRAM, {});
  ASSERT_TRUE(first.waitForStarted(5000));
  const QString title = QStringLiteral("Orvane v3.2.0");
  const qint64 pid = first.processId();
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible_window(title, pid); }, 20000)) << "the first copy's window";
  // Float its picture with its own shortcut. Other test programs open
  // windows on the same display and may take the focus between the focus
  // and the key, so the key is sent again (at most three times) until it
  // lands. The window is found by its process: a search by name alone finds
  // the other programs' main windows too, and would send them the key.
  bool floated = false;
  for (int attempt = 0; attempt < 3 && !floated; ++attempt) {
    QProcess key;
    // One xdotool command line does three steps: find the window, focus it and wait until the
    // focus has arrived, then send the key.
    key.start(QStringLiteral("xdotool"),
              {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(pid),
               QStringLiteral("--name"), title, QStringLiteral("windowfocus"), QStringLiteral("--sync"), QStringLiteral("key"),
               QStringLiteral("ctrl+shift+l")});
    key.waitForFinished(15000);
    // The main window goes away when the picture floats, so its absence is the sign that the key
    // landed.
    floated = QTest::qWaitFor([&] { return !visible_window(title, pid); }, 15000);
  }

  // The same environment gives the same runtime folder and user name, and so the same socket as
  // the first copy.
  const Ran second = run({}, env, {}, 10000);
  EXPECT_EQ(second.code, 0);
  EXPECT_LT(second.ms, 2500) << "about a second at most";
  EXPECT_TRUE(QTest::qWaitFor([&] { return visible_window(title, pid); }, 15000)) << "the first copy's window returned";
  // Without this the check above would prove little, as a window that never went away also counts
  // as returned.
  EXPECT_TRUE(floated) << "the picture floated before the second launch";
  first.terminate();
  if (!first.waitForFinished(5000)) {
    first.kill();
    first.waitForFinished(5000);
  }
}

// A child process under another user id listens on the names this user might try. The program must
// open its own window and connect to neither socket.
TEST(DesktopStartup, WithoutARuntimeFolderAnotherUsersSocketGetsNoStart) {
  PELLIUM_REQUIRE(testing::require_display);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  QTemporaryDir tmp, appdata;
  const QByteArray shared = QFile::encodeName(tmp.path());
  ASSERT_EQ(::chmod(shared, 01777), 0);  // a shared temporary folder
  // Matches the folder that instance_name() builds from TMPDIR and the effective user id when no
  // runtime folder is set.
  const QByteArray own = shared + "/orvane-" + QByteArray::number(::geteuid());
  // Another user bound the name first: in the shared folder itself, and in
  // a folder of the name this user's would have, made before it.
  const std::vector<QByteArray> names{shared + "/Pellium.Ring.Zuve.v3.2.0.ada", own + "/Pellium.Ring.Zuve.v3.2.0.ada"};
  // Two pipes from the child: `ready` carries one byte once both sockets listen, `heard` one byte
  // for each caller.
  int ready[2], heard[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(heard), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    // The group changes first, because a process that has given up root may no longer change it.
    // The child leaves through _exit so that it never runs the test program's own cleanup.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::mkdir(own.constData(), 0700) != 0) ::_exit(2);
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, names[i].constData(), static_cast<std::size_t>(names[i].size()));
      fds[i] = {::socket(AF_UNIX, SOCK_STREAM, 0), POLLIN, 0};
      if (::bind(fds[i].fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fds[i].fd, 4) != 0)
        ::_exit(3);
      ::chmod(names[i].constData(), 0777);
    }
    // Sent after both sockets listen, so the program cannot start before the names are taken.
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    // Whoever connects is told of: one byte to the pipe per caller.
    for (;;)
      if (::poll(fds, 2, -1) > 0)
        for (auto& f : fds)
          if (f.revents & POLLIN) {
            ::close(::accept(f.fd, nullptr, nullptr));
            if (::write(heard[1], "c", 1) != 1) ::_exit(5);
          }
  }
  ::close(heard[1]);
  char r = 0;
  // Waits for the child's byte. The parent has just closed its write end of `heard`, which lets
  // the final read loop reach the end of the pipe.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  env.insert(QStringLiteral("TMPDIR"), tmp.path());
  // Must match the "ada" at the end of both socket names, or the program would look for a
  // different name.
  env.insert(QStringLiteral("USERNAME"), QStringLiteral("ada"));
  env.insert(QStringLiteral("APPDATA"), appdata.path());
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(PROGRAM, {});
  ASSERT_TRUE(program.waitForStarted(5000));
  // Running out of time is the wanted result here: a copy that had handed over would have ended
  // within the four seconds.
  EXPECT_FALSE(program.waitForFinished(4000)) << "the program runs (its window) instead of handing over";
  const qint64 pid = program.processId();
  EXPECT_TRUE(QTest::qWaitFor([&] { return visible_window(QStringLiteral("Orvane v3.2.0"), pid); }, 15000));
  program.terminate();
  if (!program.waitForFinished(5000)) {
    program.kill();
    program.waitForFinished(5000);
  }
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  // The child is dead and was the last holder of the write end, so reading collects any bytes left
  // and then stops.
  std::string calls;
  char c;
  while (::read(heard[0], &c, 1) == 1) calls += c;
  EXPECT_EQ(calls, "") << "the other user heard of no start";
  for (int fd : {ready[0], ready[1], heard[0]}) ::close(fd);
}

// Whether a window of the process `pid` shows.
bool visible_window_of(qint64 pid) {
  // No title is asked for, so any visible window of the process counts, unlike in
  // visible_window().
  QProcess x;
  x.start(QStringLiteral("xdotool"),
          {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
  x.waitForFinished(5000);
  return !x.readAllStandardOutput().trimmed().isEmpty();
}

// Puts something other than a normal small file where the settings belong. Opening a pipe nobody
// writes to can block and /dev/zero never ends, so a plain read at startup could keep the window
// from showing.
TEST(DesktopStartup, ASettingsPathThatIsNoFileStillShowsTheWindow) {
  PELLIUM_REQUIRE(testing::require_display);
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"a file of 64 MiB",
       [](const fs::path& f) {
         // The stream only creates an empty file, which is then stretched to 67,108,864 bytes
         // without writing them.
         std::ofstream{f};
         fs::resize_file(f, 64u << 20);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir appdata, runtime;
    const fs::path file = fs::path(appdata.path().toStdString()) / SETTINGS_DIR / SETTINGS_FILE;
    // Only the parent folders are made here, since `make` has to create the last part of the path
    // itself.
    fs::create_directories(file.parent_path());
    c.make(file);
    // Looks at the link itself and does not follow it, so a link replaced by a normal file would
    // show as a change.
    const auto kind = fs::symlink_status(file).type();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), appdata.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(PROGRAM, {});
    ASSERT_TRUE(program.waitForStarted(5000));
    // Within a second on an idle machine; the limit only allows for load.
    EXPECT_TRUE(QTest::qWaitFor([&] { return visible_window_of(program.processId()); }, 20000)) << "the window";
    program.terminate();  // the shutdown saves once more
    if (!program.waitForFinished(10000)) {
      program.kill();
      program.waitForFinished(5000);
    }
    EXPECT_EQ(fs::symlink_status(file).type(), kind) << "left as it was";
    // The size is compared only for the normal file, where an unchanged kind could still hide a
    // rewritten one.
    if (kind == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(file), 64u << 20);
    }
  }
}

TEST(DesktopStartup, TheTrayIconSitsInARealTrayHost) {
  PELLIUM_REQUIRE(testing::require_display);
  QProcess host;
  host.start(QStringLiteral("trayer"),
             {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
              QStringLiteral("--widthtype"), QStringLiteral("request")});
  ASSERT_TRUE(host.waitForStarted(5000));
  // The tray must be available before the window is built, so that its icon meets a host from the
  // start.
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
  // The fixture supplies the window's parts and is declared first, so it outlives the window.
  testing::WindowFixture fx;
  MainWindow w(false, fx.parts());
  EXPECT_TRUE(w.tray->isVisible());
  // An icon can call itself visible before a host has taken it in, so the test also waits for a
  // real place on the screen.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.tray->geometry().isEmpty(); }, 5000)) << "the host embedded the icon";
  host.terminate();
  if (!host.waitForFinished(5000)) {
    host.kill();
    host.waitForFinished(5000);
  }
}

}  // namespace
}  // namespace pellium::app
