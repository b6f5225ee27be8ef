#include "pellium/recorder/record.h"

#include <sys/stat.h>

#include <QList>
#include <QString>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace pellium::recorder {

namespace {
std::string app_ffmpeg() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto folder = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  return (folder / "ffmpeg" / "ffmpeg").string();
}
}  // namespace

const std::string FFMPEG = app_ffmpeg();

std::string ffmpeg_exe(const std::string& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exe;
  throw RecordError("ffmpeg is missing from the app's folder (" + exe + "). Install Orvane again.");
}

int even(double n) {
  if (!std::isfinite(n)) return 2;
  const long long m = static_cast<long long>(std::trunc(std::clamp(n, -1e15, 1e15)));
  const long long e = m - (((m % 2) + 2) % 2);
  return static_cast<int>(std::clamp<long long>(e, 2, 1LL << 30));
}

std::string last_chars(const std::string& s, std::size_t n) {
  const QList<uint> cps = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toUcs4();
  const auto k = static_cast<qsizetype>(std::min<std::size_t>(n, static_cast<std::size_t>(cps.size())));
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.data()) + (cps.size() - k), k).toStdString();
}

std::string decimal(long long n) { return std::to_string(n); }

}  // namespace pellium::recorder
