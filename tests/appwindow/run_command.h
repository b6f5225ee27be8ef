#pragma once
// Runs a helper command of the tests (xdotool, pactl, ffmpeg) and gives its
// output, bounded in time; a window's place as xdotool gives it.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace pellium::testing {

// A command's standard output, or none when it failed or took over 20 s;
// with `env`, run in that environment.
inline std::optional<QString> run(const QString& program, const QStringList& args,
                                  const std::optional<QProcessEnvironment>& env = std::nullopt) {
  QProcess p;
  if (env) p.setProcessEnvironment(*env);
  p.start(program, args);
  if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    p.kill();
    p.waitForFinished(2000);
    return std::nullopt;
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A window's place on the screen (xdotool's answer), or none when it has
// gone; with `env`, on that environment's display.
struct WindowPlace {
  unsigned long id = 0;
  int x = 0, y = 0, w = 0, h = 0;
};
inline std::optional<WindowPlace> place_of(unsigned long id,
                                           const std::optional<QProcessEnvironment>& env = std::nullopt) {
  const auto geo = run(QStringLiteral("xdotool"),
                       {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(id)}, env);
  if (!geo) return std::nullopt;
  WindowPlace p{id};
  for (const QString& line : geo->split(QLatin1Char('\n'))) {
    const auto kv = line.split(QLatin1Char('='));
    if (kv.size() != 2) continue;
    if (kv[0] == QLatin1String("X")) p.x = kv[1].toInt();
    if (kv[0] == QLatin1String("Y")) p.y = kv[1].toInt();
    if (kv[0] == QLatin1String("WIDTH")) p.w = kv[1].toInt();
    if (kv[0] == QLatin1String("HEIGHT")) p.h = kv[1].toInt();
  }
  return p;
}

}  // namespace pellium::testing
