// The program as a process in a Wayland session of the test's own (weston's
// headless compositor): with XWayland there it runs through X11, where the
// floating picture, always on top and the key poll work; on native Wayland
// without a tray host it makes no tray icon (and so the toolkit has no
// complaint about one at its start).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "pellium/app/store.h"
#include "tests/appwindow/own_wayland.h"
#include "tests/appwindow/run_command.h"

namespace pellium {
namespace {

using testing::OwnWayland;

class OwnWaylandSession : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app.state() != QProcess::NotRunning) {
      app.kill();
      app.waitForFinished(5000);
    }
  }

  // The program's environment in `session`, with settings, home and usage
  // report of its own; `platform` is the user's QT_QPA_PLATFORM, if any.
  QProcessEnvironment env(const OwnWayland& session, const QString& platform = {}) {
    QProcessEnvironment e = session.env();
    e.insert(QStringLiteral("APPDATA"), dir.filePath(QStringLiteral("appdata")));
    e.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
    e.insert(QStringLiteral("ORVANE_USAGE_OFF"), QStringLiteral("1"));
    e.remove(QStringLiteral("ORVANE_DEV"));
    if (!platform.isEmpty()) e.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    return e;
  }
  void start(const QProcessEnvironment& e) {
    ASSERT_TRUE(QFile::exists(QStringLiteral(PELLIUM_BINARY_DIR "/Pellium"))) << "build the Pellium target first";
    app.setProcessEnvironment(e);
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(QStringLiteral(PELLIUM_BINARY_DIR "/Pellium"), {});
    ASSERT_TRUE(app.waitForStarted(10000));
  }
  // The main window among the shown X windows of the program, on `display`.
  bool x_window(const QString& display) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("DISPLAY"), display);
    const auto ids = testing::run(QStringLiteral("xdotool"),
                                  {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                   QString::number(app.processId()), QStringLiteral("--name"),
                                   QStringLiteral("^Orvane v3\\.2\\.0$")},
                                  e);
    return ids && !ids->isEmpty();
  }

  QTemporaryDir dir;
  QProcess app;
};

TEST_F(OwnWaylandSession, WithXWaylandTheWindowRunsThroughX11UnlessTheUserChoseWayland) {
  OwnWayland session(true);
  if (!session.ok()) GTEST_SKIP() << "weston with XWayland cannot start here: " << session.said().toStdString();
  start(env(session));
  const bool through_x = QTest::qWaitFor([&] { return app.state() != QProcess::Running || x_window(session.x_display()); },
                                         30000) &&
                         app.state() == QProcess::Running;
  EXPECT_TRUE(through_x) << "no window of the program on XWayland's display "
                         << QString::fromUtf8(app.readAllStandardError()).toStdString();
  app.kill();
  app.waitForFinished(5000);

  // The user's own choice stands: no X window, and the program runs.
  start(env(session, QStringLiteral("wayland")));
  QTest::qWait(3000);
  EXPECT_EQ(app.state(), QProcess::Running) << QString::fromUtf8(app.readAllStandardError()).toStdString();
  EXPECT_FALSE(x_window(session.x_display())) << "QT_QPA_PLATFORM=wayland was not kept";
}

TEST_F(OwnWaylandSession, OnNativeWaylandWithoutATrayHostNoTrayIconIsMade) {
  OwnWayland session(false);
  if (!session.ok()) GTEST_SKIP() << "weston cannot start here: " << session.said().toStdString();
  start(env(session));
  // The window's side panel saves the settings once it is built; the tray
  // icon, if any, is made right after it.
  const QString settings = dir.filePath(QStringLiteral("appdata/") + QString::fromLatin1(app::SETTINGS_DIR) +
                                        QLatin1Char('/') + QString::fromLatin1(app::SETTINGS_FILE));
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(settings) || app.state() != QProcess::Running; }, 60000));
  QTest::qWait(2000);
  ASSERT_EQ(app.state(), QProcess::Running) << QString::fromUtf8(app.readAllStandardError()).toStdString();
  const QString said = QString::fromUtf8(app.readAllStandardError());
  EXPECT_FALSE(said.contains(QStringLiteral("systemTrayWindowChanged"))) << said.toStdString();
}

}  // namespace
}  // namespace pellium
