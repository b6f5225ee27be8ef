// The program as a user starts it: Pellium as a process on the test's X
// display and sound server, with settings of its own that listen to the
// default output. Its picture is dark in silence and lit while a tone
// plays; a second start hands over and ends; closing the window saves the
// settings once. Talks to the one sound server, so its suite is a "Pulse"
// one, and it reads the display back, so a "Desktop" one as well.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "pellium/app/store.h"
#include "tests/appwindow/close_window.h"
#include "tests/appwindow/run_command.h"

namespace pellium {
namespace {

using testing::run;

// The fraction of the picture's pixels that are lit (a channel above 96):
// the left part of the window (the panel is on the right), above the
// waveform at the bottom.
double lit_fraction(const QImage& shot) {
  const int w = shot.width() * 6 / 10, h = shot.height() * 7 / 10;
  if (w <= 0 || h <= 0) return 0.0;
  long lit = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const QRgb c = shot.pixel(x, y);
      if (std::max({qRed(c), qGreen(c), qBlue(c)}) > 96) ++lit;
    }
  return static_cast<double>(lit) / (static_cast<double>(w) * h);
}

// Counts the saves of one settings file: each is a rename into its folder.
class SaveCounter {
 public:
  explicit SaveCounter(const QString& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~SaveCounter() {
    if (fd_ >= 0) close(fd_);
  }
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Saves seen since the last call.
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t i = 0; i < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::strcmp(e->name, app::SETTINGS_FILE) == 0) ++n;
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int fd_;
};

class PulseDesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    binary = QStringLiteral(PELLIUM_BINARY_DIR "/Pellium");
    ASSERT_TRUE(QFile::exists(binary)) << "build the Pellium target first";
    const auto sink = run(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")});
    ASSERT_TRUE(sink && !sink->isEmpty()) << "no default output on the test's sound server";
    // Settings of its own: the default output's sound, not played on.
    folder = dir.filePath(QStringLiteral("appdata/") + QString::fromLatin1(app::SETTINGS_DIR));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile f(folder + QStringLiteral("/settings.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("{\n  \"source\": [\"device\", \"{0.0.0.00000000}.%1\"],\n  \"passthrough\": \"off\"\n}\n")
                .arg(*sink)
                .toUtf8());
    f.close();
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("runtime"))));
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), dir.filePath(QStringLiteral("appdata")));
    // A single-instance name of its own: no other test's copy answers.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    env.remove(QStringLiteral("ORVANE_DEV"));
  }
  void TearDown() override {
    for (QProcess* p : {&tone, &app}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }
  using Place = testing::WindowPlace;
  static std::optional<Place> place_of(unsigned long id) { return testing::place_of(id); }
  // The program's main window once it shows, bounded: of the shown windows
  // of its process with its title (the picture's own window inside it has
  // the title too), the largest.
  std::optional<Place> window() {
    for (int i = 0; i < 150; ++i) {
      if (app.state() == QProcess::NotRunning) return std::nullopt;
      const auto ids = run(QStringLiteral("xdotool"),
                           {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                            QStringLiteral("--pid"), QString::number(app.processId()), QStringLiteral("--name"),
                            QStringLiteral("^Orvane v3\\.2\\.0$")});
      std::optional<Place> best;
      if (ids && !ids->isEmpty())
        for (const QString& id : ids->split(QLatin1Char('\n')))
          if (auto p = place_of(id.toULong()); p && (!best || p->w * p->h > best->w * best->h)) best = p;
      if (best) return best;
      QTest::qWait(100);
    }
    return std::nullopt;
  }
  // The main window's picture through the system ffmpeg.
  QImage shot() {
    const auto p = window();
    if (!p) return {};
    const QString out = dir.filePath(QStringLiteral("shot.png"));
    QFile::remove(out);
    const auto ok = run(QStringLiteral("ffmpeg"),
                        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                         QStringLiteral("x11grab"), QStringLiteral("-video_size"),
                         QStringLiteral("%1x%2").arg(p->w).arg(p->h), QStringLiteral("-i"),
                         qEnvironmentVariable("DISPLAY") + QStringLiteral("+%1,%2").arg(p->x).arg(p->y),
                         QStringLiteral("-frames:v"), QStringLiteral("1"), out});
    return ok ? QImage(out) : QImage();
  }
  QTemporaryDir dir;
  QString binary, folder;
  QProcessEnvironment env;
  QProcess app, tone;
};

TEST_F(PulseDesktopEndToEnd, DarkInSilenceLitByAToneOneCopyOneSaveAtTheEnd) {
  app.setProcessEnvironment(env);
  app.start(binary, {});
  ASSERT_TRUE(app.waitForStarted(10000));
  ASSERT_TRUE(window()) << "the window did not show";

  // Silence: a dark picture.
  QTest::qWait(1500);
  const QImage quiet = shot();
  ASSERT_FALSE(quiet.isNull());
  quiet.save(QStringLiteral(PELLIUM_BINARY_DIR "/endtoend-silence.png"));
  const double dark = lit_fraction(quiet);
  EXPECT_LT(dark, 0.0005) << "lit in silence";

  // A 1 kHz tone into the default output: lit rings.
  const QString wav = dir.filePath(QStringLiteral("tone.wav"));
  ASSERT_TRUE(run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                                             QStringLiteral("lavfi"), QStringLiteral("-i"),
                                             QStringLiteral("sine=frequency=1000:duration=30:sample_rate=48000"),
                                             QStringLiteral("-ac"), QStringLiteral("2"), wav}));
  tone.start(QStringLiteral("paplay"), {QStringLiteral("--device=pellium_null_a"), wav});
  ASSERT_TRUE(tone.waitForStarted(5000));
  double lit = 0.0;
  QImage loud;
  for (int i = 0; i < 20 && lit < 0.003; ++i) {
    QTest::qWait(500);
    loud = shot();
    lit = lit_fraction(loud);
  }
  loud.save(QStringLiteral(PELLIUM_BINARY_DIR "/endtoend-tone.png"));
  EXPECT_GE(lit, 0.003) << "the tone did not light the rings (silence " << dark << ")";
  std::printf("lit fraction: %.5f in silence, %.5f with the tone\n", dark, lit);
  tone.kill();
  tone.waitForFinished(5000);

  // A second start hands over to this one and ends at once.
  QProcess second;
  second.setProcessEnvironment(env);
  QElapsedTimer t;
  t.start();
  second.start(binary, {});
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_LT(t.elapsed(), 1000) << "ms for the second start to end";
  EXPECT_EQ(app.state(), QProcess::Running);

  // Closing the window ends the program and saves the settings once.
  SaveCounter saves(folder);
  ASSERT_TRUE(saves.ok());
  saves.take();
  const auto win = window();
  ASSERT_TRUE(win);
  ASSERT_TRUE(testing::ask_to_close(win->id));
  ASSERT_TRUE(app.waitForFinished(20000)) << "the program did not end after its window closed";
  EXPECT_EQ(app.exitCode(), 0);
  EXPECT_EQ(saves.take(), 1);
}

}  // namespace
}  // namespace pellium
