#include "pellium/export/parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace pellium::exporter {

namespace {
constexpr char PART_ENDING[] = ".video-part.mp4";
constexpr char RECORD_ENDING[] = ".part";
// A record holds one path: anything longer is no record of ours.
constexpr std::size_t RECORD_MAX = 8192;

bool ends_with(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

std::string part_records_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (state && *state == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".local" / "state";
  }
  return (base / "Orvane" / "export-parts").string();
}

PartClaim::PartClaim(const std::string& folder, const std::string& part) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  // Written and locked under a name the sweep passes over, then renamed:
  // a sweep never sees a record that is not yet locked.
  std::string made = folder + "/claim-XXXXXX.new";
  FileDescriptor fd(::mkostemps(made.data(), 4, O_CLOEXEC));
  const std::string record = made.substr(0, made.size() - 4) + RECORD_ENDING;
  const bool ok = fd.get() >= 0 && ::flock(fd.get(), LOCK_EX) == 0 &&
                  ::write(fd.get(), part.data(), part.size()) == static_cast<ssize_t>(part.size()) &&
                  ::rename(made.c_str(), record.c_str()) == 0;
  if (!ok) {
    const int e = errno;
    if (fd.get() >= 0) ::unlink(made.c_str());
    qWarning("no record of the export's side file %s is kept: %s", part.c_str(), std::strerror(e));
    return;
  }
  record_ = record;
  fd_ = std::move(fd);
}

PartClaim::~PartClaim() {
  // Unlinked before the lock goes: a sweep that takes the lock then finds
  // the record gone and leaves the part alone.
  if (!record_.empty()) ::unlink(record_.c_str());
}

std::vector<std::string> sweep_parts(const std::string& folder) {
  std::vector<std::string> removed;
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return removed;
  const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) ::close(copy);
    return removed;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (ends_with(name, RECORD_ENDING)) names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    FileDescriptor rec(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (rec.get() < 0) continue;
    struct stat st {};
    if (::fstat(rec.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Locked: its export still runs.
    if (::flock(rec.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Unlinked meanwhile: its export ended well and has cleaned up.
    if (::fstat(rec.get(), &st) != 0 || st.st_nlink == 0) continue;
    std::string part;
    if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= RECORD_MAX) {
      part.resize(static_cast<std::size_t>(st.st_size));
      if (::pread(rec.get(), part.data(), part.size(), 0) != static_cast<ssize_t>(part.size())) part.clear();
    }
    struct stat ps {};
    if (!part.empty() && part.front() == '/' && ends_with(part, PART_ENDING) &&
        ::lstat(part.c_str(), &ps) == 0 && S_ISREG(ps.st_mode) && ps.st_uid == ::getuid()) {
      if (::unlink(part.c_str()) == 0) {
        removed.push_back(part);
        qInfo("removed %s, left by an export that did not end", part.c_str());
      }
    }
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
  return removed;
}

}  // namespace pellium::exporter
