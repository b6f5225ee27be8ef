#include "pellium/recorder/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <stdexcept>

namespace pellium::recorder {

std::string safe_title(std::string_view title) {
  QString t = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
  t.replace(QRegularExpression(QStringLiteral("\\s*[:|]\\s*")), QStringLiteral(" - "));
  t.replace(QRegularExpression(QStringLiteral("[/\\\\]")), QStringLiteral("-"));
  t.remove(QRegularExpression(QStringLiteral("[<>\"?*]")));
  t.replace(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]")), QStringLiteral(" "));
  t.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
  auto trim = [](QString s) {
    while (!s.isEmpty() && (s.front() == ' ' || s.front() == '.')) s.remove(0, 1);
    while (!s.isEmpty() && (s.back() == ' ' || s.back() == '.')) s.chop(1);
    return s;
  };
  t = trim(t);
  if (t.size() > 80) {
    t.truncate(80);
    if (t.back().isHighSurrogate()) t.chop(1);
    t = trim(t);
  }
  return t.toStdString();
}

std::string videos_folder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (base.isEmpty()) base = QDir::home().filePath(QStringLiteral("Videos"));
  return QDir::cleanPath(QDir(base).filePath(QStringLiteral("Orvane"))).toStdString();
}

std::string default_output_path(std::string_view title, std::optional<QDateTime> when, bool create) {
  const QString folder = QString::fromStdString(videos_folder());
  if (create && !QDir().mkpath(folder)) throw std::runtime_error("could not make the folder " + folder.toStdString());
  const QString stamp = when.value_or(QDateTime::currentDateTime()).toString(QStringLiteral("yyyy-MM-dd HHmmss"));
  const QString clean = QString::fromStdString(safe_title(title));
  const QString stem = clean.isEmpty() ? QStringLiteral("Orvane - ") + stamp
                                       : QStringLiteral("Orvane - ") + clean + QStringLiteral(" - ") + stamp;
  auto taken = [&](const QString& s) {
    const QString p = QDir(folder).filePath(s);
    for (const char* ext : {".mp4", ".video-part.mp4", ".audio-part.raw", ".audio-part.wav"})
      if (QFileInfo::exists(p + QLatin1String(ext))) return true;
    return false;
  };
  QString name = stem;
  for (int n = 2; taken(name); ++n) name = stem + QStringLiteral(" (%1)").arg(n);
  return QDir(folder).filePath(name + QStringLiteral(".mp4")).toStdString();
}

}  // namespace pellium::recorder
