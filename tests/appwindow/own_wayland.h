#pragma once
// A private headless Wayland compositor of a test's own (weston's headless
// back end, with XWayland when asked), in a runtime folder of its own, so
// that a test can start the program in a Wayland session without a screen.
// The compositor ends when the OwnWayland goes; where weston cannot start,
// ok() is false and the test skips.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

namespace pellium::testing {

class OwnWayland {
 public:
  explicit OwnWayland(bool xwayland) {
    if (!dir_.isValid()) return;
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    e.remove(QStringLiteral("WAYLAND_DISPLAY"));
    e.remove(QStringLiteral("DISPLAY"));
    weston_.setProcessEnvironment(e);
    weston_.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--socket=") + socket_name(),
                     QStringLiteral("--idle-time=0"), QStringLiteral("--log=") + log()};
    if (xwayland) args << QStringLiteral("--xwayland");
    weston_.start(QStringLiteral("weston"), args);
    if (!weston_.waitForStarted(10000)) return;
    const QString socket = dir_.filePath(socket_name());
    const QRegularExpression listening(QStringLiteral("xserver listening on display (:\\d+)"));
    // What the wait came to is read from weston's state below.
    (void)QTest::qWaitFor(
        [&] {
          if (weston_.state() != QProcess::Running) return true;
          if (!QFile::exists(socket)) return false;
          if (!xwayland) return true;
          QFile f(log());
          if (!f.open(QIODevice::ReadOnly)) return false;
          const auto m = listening.match(QString::fromUtf8(f.readAll()));
          if (m.hasMatch()) x_display_ = m.captured(1);
          return m.hasMatch();
        },
        20000);
    ok_ = weston_.state() == QProcess::Running && QFile::exists(socket) && (!xwayland || !x_display_.isEmpty());
  }
  ~OwnWayland() {
    if (weston_.state() == QProcess::NotRunning) return;
    weston_.terminate();
    if (!weston_.waitForFinished(5000)) {
      weston_.kill();
      weston_.waitForFinished(5000);
    }
  }
  OwnWayland(const OwnWayland&) = delete;
  OwnWayland& operator=(const OwnWayland&) = delete;

  bool ok() const { return ok_; }
  // XWayland's X display (":N"); empty without XWayland.
  const QString& x_display() const { return x_display_; }
  QString runtime() const { return dir_.path(); }
  // What weston said, for a failure's message.
  QString said() const {
    QFile f(log());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(2000)) : QString();
  }

  // The environment of a program in this session: a Wayland session, its
  // socket, XWayland's display where there is one, and no platform chosen.
  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    e.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    e.insert(QStringLiteral("WAYLAND_DISPLAY"), socket_name());
    e.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (x_display_.isEmpty())
      e.remove(QStringLiteral("DISPLAY"));
    else
      e.insert(QStringLiteral("DISPLAY"), x_display_);
    return e;
  }

 private:
  static QString socket_name() { return QStringLiteral("pellium-wayland"); }
  QString log() const { return dir_.filePath(QStringLiteral("weston.log")); }

  QTemporaryDir dir_;
  QProcess weston_;
  QString x_display_;
  bool ok_ = false;
};

}  // namespace pellium::testing
