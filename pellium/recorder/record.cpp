/*
 * Small helpers without state for the recorder: finding FFmpeg, making frame sides even, and
 * cutting FFmpeg's error output to a length fit for a message.
 */
#include "pellium/recorder/record.h"

#include <sys/stat.h>

#include <QList>
#include <QString>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "pellium/base/names.h"

namespace pellium::recorder {

const std::string FFMPEG = (std::filesystem::path(app_folder()) / "ffmpeg" / "ffmpeg").string();

std::string ffmpeg_exe(const std::string& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exe;
  throw RecordError("ffmpeg is missing from the app's folder (" + exe + "). Install Orvane again.");
}

int even(double n) {
  if (!std::isfinite(n)) return 2;
  // Held before the cast, because converting a double beyond the range of long long is undefined.
  const long long m = static_cast<long long>(std::trunc(std::clamp(n, -1e15, 1e15)));
  // The remainder is made non-negative first, so odd negative numbers round down too: 1079.9 gives
  // 1078, and -3 gives -4, which the next line raises to 2.
  const long long e = m - (((m % 2) + 2) % 2);
  return static_cast<int>(std::clamp<long long>(e, 2, 1LL << 30));
}

std::string last_chars(const std::string& s, std::size_t n) {
  const QList<uint> cps = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toUcs4();
  const auto k = static_cast<qsizetype>(std::min<std::size_t>(n, static_cast<std::size_t>(cps.size())));
  // Counting from the end in code points, not bytes, keeps the cut from splitting a character.
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.data()) + (cps.size() - k), k).toStdString();
}

std::string error_tail(std::string_view err) {
  const auto b = err.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = err.find_last_not_of(" \t\r\n\v\f");
  return last_chars(std::string(err.substr(b, e - b + 1)), 1200);
}

std::string decimal(long long n) { return std::to_string(n); }

}  // namespace pellium::recorder
