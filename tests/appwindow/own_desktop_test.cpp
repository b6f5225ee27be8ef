// The program as a process on a private desktop of the test's own: an X
// display with a window manager (openbox) and a tray host (trayer), and a
// compositing manager (xcompmgr) where a case asks for one. The picture
// floats only where it can be seen through, and then every click goes
// through it, the tray's included; the session's and the terminal's close
// signals end the program through its own shutdown.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <string>

#include "pellium/app/store.h"
#include "platform/desktop/desktop.h"
#include "tests/appwindow/own_display.h"
#include "tests/appwindow/run_command.h"

namespace pellium {
namespace {

using testing::OwnDisplay;
using Place = OwnDisplay::Place;

const QString MAIN_TITLE = QStringLiteral("^Orvane v3\\.2\\.0$");

// A private desktop with its window manager and tray host, and the program
// on it with settings, videos, usage report and single-instance name of its
// own.
class OwnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QFile::exists(QStringLiteral(PELLIUM_BINARY_DIR "/Pellium"))) << "build the Pellium target first";
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(desk.ok()) << "Xvfb did not start";
    QProcess* wm = desk.start(QStringLiteral("openbox"), {});
    ASSERT_TRUE(wm);
    ASSERT_TRUE(desk.await_owner("WM_S0")) << "openbox did not take the screen: " << wm->state() << " "
                                            << wm->exitCode() << " on " << desk.name().toStdString();
    ASSERT_TRUE(desk.start(QStringLiteral("trayer"),
                           {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                            QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                            QStringLiteral("--height"), QStringLiteral("32")}));
    ASSERT_TRUE(desk.await_owner("_NET_SYSTEM_TRAY_S0")) << "trayer did not take the tray";
  }

  // Starts the program with `settings` as its settings file's text.
  void start(const QString& settings = QStringLiteral("{}"), bool own_group = false) {
    const QString folder = dir.filePath(QStringLiteral("appdata/") + QString::fromLatin1(app::SETTINGS_DIR));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile f(folder + QLatin1Char('/') + QString::fromLatin1(app::SETTINGS_FILE));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(settings.toUtf8());
    f.close();
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = desk.env();
    env.insert(QStringLiteral("APPDATA"), dir.filePath(QStringLiteral("appdata")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
    // The report stays on the disk, where the test reads how it ended.
    env.insert(QStringLiteral("ORVANE_USAGE_OFF"), QStringLiteral("1"));
    env.remove(QStringLiteral("ORVANE_DEV"));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A process group of its own, as a program started from a terminal has,
    // so that a signal to the group reaches it and its children only.
    if (own_group) app.setChildProcessModifier([] { ::setpgid(0, 0); });
    app.start(QStringLiteral(PELLIUM_BINARY_DIR "/Pellium"), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    // Of the shown windows with the title (the tray icon and the picture's
    // own window inside have it too), the largest, once it is the window.
    for (int i = 0; i < 300 && !main_window; ++i) {
      if (app.state() != QProcess::Running) break;
      main_window = largest(desk.windows_of(app.processId(), MAIN_TITLE));
      if (main_window && main_window->w < 1000) main_window.reset();
      if (!main_window) QTest::qWait(100);
    }
    ASSERT_TRUE(main_window) << "the window did not show";
  }

  void TearDown() override {
    if (app.state() != QProcess::NotRunning) {
      app.kill();
      app.waitForFinished(5000);
    }
  }

  static std::optional<Place> largest(const std::vector<Place>& places) {
    std::optional<Place> best;
    for (const Place& p : places)
      if (!best || p.w * p.h > best->w * best->h) best = p;
    return best;
  }

  // Keys typed into the main window, which the window manager activates.
  bool keys_to_window(const QString& keys) {
    return desk
        .run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                         QString::number(main_window->id), QStringLiteral("key"),
                                         QStringLiteral("--clearmodifiers"), keys})
        .has_value();
  }
  bool main_window_shows() {
    for (const Place& p : desk.windows_of(app.processId()))
      if (p.id == main_window->id) return true;
    return false;
  }
  // The program's shown window that covers the whole screen: the floating
  // picture.
  std::optional<Place> floating() {
    for (const Place& p : desk.windows_of(app.processId()))
      if (p.w >= 1920 && p.h >= 1080) return p;
    return std::nullopt;
  }

  QTemporaryDir dir;
  OwnDisplay desk;
  QProcess app;
  std::optional<Place> main_window;
};

TEST_F(OwnDesktop, WithoutACompositorThePictureDoesNotFloatAndTheUserIsToldWhy) {
  ASSERT_FALSE(desk.owned("_NET_WM_CM_S0"));
  start();
  ASSERT_TRUE(keys_to_window(QStringLiteral("ctrl+shift+l")));
  // The refusal is a message box of the program's own, titled as the program.
  const bool told = QTest::qWaitFor(
      [&] { return !desk.windows_of(app.processId(), QStringLiteral("^Orvane$")).empty(); }, 10000);
  desk.shot(QStringLiteral(PELLIUM_BINARY_DIR "/own-desktop-no-compositor.png"));
  EXPECT_TRUE(told) << "no message said why the picture stays";
  EXPECT_FALSE(floating()) << "a full-screen picture without a compositor is black";
  EXPECT_TRUE(main_window_shows());
}

TEST_F(OwnDesktop, WithACompositorThePictureFloatsAndOneClickOnTheTrayBringsTheWindowBack) {
  ASSERT_TRUE(desk.start(QStringLiteral("xcompmgr"), {}));
  ASSERT_TRUE(desk.await_owner("_NET_WM_CM_S0")) << "xcompmgr did not start composing";
  start();
  // The tray icon: the program's small shown window inside the tray host.
  std::optional<Place> icon;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const Place& p : desk.windows_of(app.processId()))
          if (p.w > 0 && p.w <= 64 && p.h > 0 && p.h <= 64 && p.y < 40) icon = p;
        return icon.has_value();
      },
      20000))
      << "the tray host shows no icon of the program";

  ASSERT_TRUE(keys_to_window(QStringLiteral("ctrl+shift+l")));
  std::optional<Place> picture;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (picture = floating()).has_value(); }, 10000)) << "the picture did not float";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !main_window_shows(); }, 5000));
  QTest::qWait(1000);
  desk.shot(QStringLiteral(PELLIUM_BINARY_DIR "/own-desktop-floating.png"));

  // The pointer on the icon: the window under it is not the picture's (nor a
  // frame around it).
  const int cx = icon->x + icon->w / 2, cy = icon->y + icon->h / 2;
  ASSERT_TRUE(desk.run(QStringLiteral("xdotool"),
                       {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(cx), QString::number(cy)}));
  const auto where = desk.run(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
  ASSERT_TRUE(where);
  unsigned long under = 0;
  for (const QString& line : where->split(QLatin1Char('\n')))
    if (line.startsWith(QLatin1String("WINDOW="))) under = line.mid(7).toULong();
  EXPECT_NE(under, picture->id) << "the picture takes the click";
  const auto under_place = desk.place_of(under);
  ASSERT_TRUE(under_place);
  EXPECT_LT(under_place->w, 1920) << "a full-screen window takes the click: " << under;

  // One click on the icon brings the window back.
  ASSERT_TRUE(desk.run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return main_window_shows(); }, 10000)) << "one click on the tray did nothing";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !floating(); }, 5000));
}

TEST(OwnDisplayCompositor, TheX11WorldSeesACompositingManagerComeAndGo) {
  OwnDisplay desk;
  ASSERT_TRUE(desk.ok()) << "Xvfb did not start";
  desktop::X11Desktop world(desk.name().toStdString());
  EXPECT_FALSE(world.composited()) << "a bare X server";
  QProcess* cm = desk.start(QStringLiteral("xcompmgr"), {});
  ASSERT_TRUE(cm);
  EXPECT_TRUE(QTest::qWaitFor([&] { return world.composited(); }, 20000)) << "xcompmgr runs";
  cm->terminate();
  ASSERT_TRUE(cm->waitForFinished(10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !world.composited(); }, 10000)) << "xcompmgr ended";
  desktop::X11Desktop nowhere(":4095");
  EXPECT_THROW(nowhere.composited(), desktop::DesktopError);
  EXPECT_FALSE(desktop::see_through(nowhere));
}

// The one recording of the run's videos folder, once it exists.
QString recording_in(const QString& home) {
  QDirIterator it(home, {QStringLiteral("*.mp4")}, QDir::Files, QDirIterator::Subdirectories);
  return it.hasNext() ? it.next() : QString();
}

// How the usage report of the run ended ("closed" once finished).
QString report_end(const QString& appdata) {
  QDirIterator it(appdata, {QStringLiteral("usage*.json")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    if (o.contains(QStringLiteral("end"))) return o.value(QStringLiteral("end")).toString();
  }
  return QStringLiteral("(no report)");
}

TEST_F(OwnDesktop, CloseSignalsDuringARecordingEndThroughTheShutdown) {
  struct Case {
    const char* name;
    int signal;
    bool to_group;  // as the terminal sends Ctrl+C: to the whole process group
    bool twice;     // a second one while the shutdown runs
  };
  const Case cases[] = {
      {"SIGTERM, twice", SIGTERM, false, true},
      {"SIGINT to the process group", SIGINT, true, false},
      {"SIGHUP", SIGHUP, false, false},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      main_window.reset();
      QDir(dir.filePath(QStringLiteral("home"))).removeRecursively();
      QDir(dir.filePath(QStringLiteral("appdata"))).removeRecursively();
    }
    first = false;
    start(QStringLiteral("{\"rec_res\": 1, \"rec_fps\": 30, \"passthrough\": \"off\"}"), c.to_group);
    ASSERT_TRUE(keys_to_window(QStringLiteral("ctrl+r")));
    QString video;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !(video = recording_in(dir.filePath(QStringLiteral("home")))).isEmpty(); }, 20000))
        << "no recording started";
    QTest::qWait(3000);

    const pid_t pid = static_cast<pid_t>(app.processId());
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(c.to_group ? -pid : pid, c.signal), 0);
    if (c.twice) {
      QTest::qWait(200);
      ::kill(pid, c.signal);
    }
    // The shutdown's own limits: the report in 3 s, the recording's
    // completion well within the rest.
    // (waitForFinished answers false for a process that has already ended.)
    ASSERT_TRUE(app.state() == QProcess::NotRunning || app.waitForFinished(30000)) << "still running";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_LT(clock.elapsed(), 30000);

    const auto duration = testing::run(
        QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                    QStringLiteral("format=duration"), QStringLiteral("-of"),
                                    QStringLiteral("default=noprint_wrappers=1:nokey=1"), video});
    ASSERT_TRUE(duration) << "ffprobe cannot read " << video.toStdString();
    EXPECT_GT(duration->toDouble(), 2.0) << "the recording is cut short";
    QProcess decode;
    decode.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), video,
                                            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    ASSERT_TRUE(decode.waitForFinished(60000));
    EXPECT_EQ(decode.exitCode(), 0);
    EXPECT_EQ(decode.readAllStandardError().trimmed().toStdString(), "") << "the file does not decode cleanly";
    EXPECT_EQ(report_end(dir.filePath(QStringLiteral("appdata"))).toStdString(), "closed");
  }
}

}  // namespace
}  // namespace pellium
