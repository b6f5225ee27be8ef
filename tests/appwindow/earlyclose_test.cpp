// Closing the window in the program's first moments: the program as a
// process on the test's X display, asked to close (as a window manager asks)
// as soon as its window shows, and a little later, while its picture is
// still being set up. It must end cleanly every time. It shows a window on
// the one X display, so its suite is a "Desktop" one.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <string>

#include "tests/appwindow/close_window.h"
#include "tests/appwindow/run_command.h"

namespace pellium {
namespace {

// The program's windows titled as its main window (the picture's own window
// inside it has the title too), shown or not yet; empty when it has none.
QStringList titled_windows(qint64 pid) {
  const auto ids = testing::run(QStringLiteral("xdotool"),
                                {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(pid),
                                 QStringLiteral("--name"), QStringLiteral("^Orvane v3\\.2\\.0$")});
  return ids && !ids->isEmpty() ? ids->split(QLatin1Char('\n')) : QStringList();
}

// Starts the program, asks it to close `after_ms` after its window appears
// and gives how it ended: "exit <code>", "crashed" or "did not end".
std::string close_after(int after_ms) {
  const QString binary = QStringLiteral(PELLIUM_BINARY_DIR "/Pellium");
  QTemporaryDir dir;
  if (!dir.isValid()) return "no temporary folder";
  // Settings, report and single-instance name of its own.
  const QString runtime = dir.filePath(QStringLiteral("runtime"));
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("APPDATA"), dir.filePath(QStringLiteral("appdata")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  env.remove(QStringLiteral("ORVANE_DEV"));

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  app.start(binary, {});
  if (!app.waitForStarted(10000)) return "did not start";
  QStringList windows;
  for (int i = 0; i < 400 && windows.isEmpty() && app.state() == QProcess::Running; ++i) {
    windows = titled_windows(app.processId());
    if (windows.isEmpty()) QTest::qWait(25);
  }
  if (windows.isEmpty()) return "no window";
  QTest::qWait(after_ms);
  for (const QString& id : windows) testing::ask_to_close(id.toULong());
  // A request sent before the window listened for it is sent again.
  for (int i = 0; i < 20 && !app.waitForFinished(500); ++i)
    for (const QString& id : titled_windows(app.processId())) testing::ask_to_close(id.toULong());
  if (app.state() != QProcess::NotRunning) {
    app.kill();
    app.waitForFinished(5000);
    return "did not end";
  }
  if (app.exitStatus() != QProcess::NormalExit) return "crashed";
  return "exit " + std::to_string(app.exitCode());
}

TEST(DesktopEarlyClose, TheProgramEndsCleanlyWhenClosedAsItShows) {
  ASSERT_TRUE(QFile::exists(QStringLiteral(PELLIUM_BINARY_DIR "/Pellium"))) << "build the Pellium target first";
  for (const int after_ms : {0, 300, 1000}) EXPECT_EQ(close_after(after_ms), "exit 0") << "closed after " << after_ms << " ms";
}

}  // namespace
}  // namespace pellium
