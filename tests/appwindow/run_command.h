#pragma once
// Runs a helper command of the tests (xdotool, pactl, ffmpeg) and gives its
// output, bounded in time.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

namespace pellium::testing {

// A command's standard output, or none when it failed or took over 20 s.
inline std::optional<QString> run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    p.kill();
    p.waitForFinished(2000);
    return std::nullopt;
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace pellium::testing
