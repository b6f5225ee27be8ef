#pragma once
// A private X display of a test's own, with the desktop programs the test
// starts on it (a window manager, a tray host, a compositing manager) and
// the program under test: nothing else draws, focuses or takes clicks
// there, so a test may use a window manager without disturbing the other
// tests' windows on the run's shared display. Everything started is ended,
// last first, when the OwnDisplay goes.

#include <X11/Xlib.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>
#include <memory>
#include <optional>
#include <vector>

#include "tests/appwindow/run_command.h"

namespace pellium::testing {

class OwnDisplay {
 public:
  // Starts Xvfb at 1920 x 1080; `ok()` says whether it answers.
  OwnDisplay() {
    auto x = std::make_unique<QProcess>();
    x->setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd 1: Xvfb picks a free number and writes it to its output.
    x->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                      QStringLiteral("0"), QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"),
                                      QStringLiteral("tcp"), QStringLiteral("-auth"), QStringLiteral("/dev/null"),
                                      // No reset between clients: one that connects while the
                                      // last one leaves would be refused.
                                      QStringLiteral("-noreset")});
    if (x->waitForStarted(10000)) {
      for (int i = 0; i < 200 && !x->canReadLine() && x->state() == QProcess::Running; ++i) x->waitForReadyRead(100);
      const QString number = QString::fromLatin1(x->readLine()).trimmed();
      if (!number.isEmpty()) name_ = QStringLiteral(":") + number;
    }
    procs_.push_back(std::move(x));
  }
  ~OwnDisplay() {
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
      QProcess& p = **it;
      if (p.state() == QProcess::NotRunning) continue;
      p.terminate();
      if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
      }
    }
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  bool ok() const { return !name_.isEmpty(); }
  const QString& name() const { return name_; }

  // The environment of the test with DISPLAY set to this display.
  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("DISPLAY"), name_);
    return e;
  }

  // Starts a program on the display; it ends with the display. Null when
  // it does not start.
  QProcess* start(const QString& program, const QStringList& args, std::optional<QProcessEnvironment> with = {}) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(with ? *with : env());
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start(program, args);
    if (!p->waitForStarted(10000)) return nullptr;
    procs_.push_back(std::move(p));
    return procs_.back().get();
  }

  // Whether the selection (such as "WM_S0" or "_NET_WM_CM_S0") has an owner:
  // how a window manager, tray host or compositing manager says it runs.
  bool owned(const char* selection) const {
    Display* d = XOpenDisplay(name_.toLatin1().constData());
    if (d == nullptr) return false;
    const Atom a = XInternAtom(d, selection, False);
    const bool has = XGetSelectionOwner(d, a) != None;
    XCloseDisplay(d);
    return has;
  }
  // Waits up to `ms` for the selection to have an owner.
  bool await_owner(const char* selection, int ms = 20000) const {
    return QTest::qWaitFor([&] { return owned(selection); }, ms);
  }

  // A command's standard output on this display, or none when it failed or
  // took over 20 s.
  std::optional<QString> run(const QString& program, const QStringList& args) const {
    return testing::run(program, args, env());
  }

  using Place = WindowPlace;
  // A window's place on the screen, or none when it has gone.
  std::optional<Place> place_of(unsigned long id) const { return testing::place_of(id, env()); }
  // The shown windows of a process (optionally with a title matching the
  // regular expression `name`), with their places.
  std::vector<Place> windows_of(qint64 pid, const QString& name = {}) const {
    QStringList args{QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                     QString::number(pid)};
    if (!name.isEmpty()) args << QStringLiteral("--name") << name;
    std::vector<Place> out;
    const auto ids = run(QStringLiteral("xdotool"), args);
    if (ids && !ids->isEmpty())
      for (const QString& id : ids->split(QLatin1Char('\n')))
        if (auto p = place_of(id.toULong())) out.push_back(*p);
    return out;
  }

  // The whole screen as a PNG file, through the system ffmpeg.
  bool shot(const QString& file) const {
    return run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                          QStringLiteral("-f"), QStringLiteral("x11grab"), QStringLiteral("-video_size"),
                                          QStringLiteral("1920x1080"), QStringLiteral("-i"), name_,
                                          QStringLiteral("-frames:v"), QStringLiteral("1"), file})
        .has_value();
  }

 private:
  QString name_;
  std::vector<std::unique_ptr<QProcess>> procs_;
};

}  // namespace pellium::testing
