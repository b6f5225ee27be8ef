#include "platform/process/proc_world.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace pellium::process {
namespace {

// A whole small /proc file, or false when it cannot be read.
bool read_small(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  out.clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// The facts of /proc/<pid>/stat that the map needs.
struct Stat {
  char state = '?';
  Pid parent = 0;
  unsigned long long start_ticks = 0;
};

// The command name may hold blanks and parentheses: the fields start after
// the last ')'.
bool read_stat(Pid pid, Stat& st, std::string& scratch) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  if (!read_small(path, scratch)) return false;
  auto close = scratch.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = scratch.c_str() + close + 1;
  // field 3 is the state, 4 the parent, 22 the start time in clock ticks
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    char* end = nullptr;
    if (field == 3) {
      st.state = *p;
      ++p;
      continue;
    }
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) {
      while (*p && *p != ' ') ++p;  // a field we do not read
      continue;
    }
    if (field == 4) st.parent = static_cast<Pid>(v);
    if (field == 22) st.start_ticks = v;
    p = end;
  }
  return true;
}

bool parse_pid(const char* name, Pid& pid) {
  if (!*name) return false;
  unsigned long v = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*c - '0');
    if (v > UINT32_MAX) return false;
  }
  pid = static_cast<Pid>(v);
  return true;
}

// The numeric entries of /proc, ascending; false when /proc cannot be read.
bool list_proc(std::vector<Pid>& out) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  out.clear();
  while (dirent* e = ::readdir(d)) {
    Pid pid;
    if (parse_pid(e->d_name, pid)) out.push_back(pid);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return true;
}

// The boot time in whole seconds since 1970, read once per run so that the
// creation time of one process reads the same every time.
double boot_time() {
  static const double btime = [] {
    std::string s;
    if (!read_small("/proc/stat", s)) return 0.0;
    auto at = s.find("\nbtime ");
    if (at == std::string::npos) return 0.0;
    return static_cast<double>(std::strtoull(s.c_str() + at + 7, nullptr, 10));
  }();
  return btime;
}

double ticks_per_second() {
  static const double hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<double>(v) : 100.0;
  }();
  return hz;
}

bool exists(Pid pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u", static_cast<unsigned>(pid));
  return ::access(path, F_OK) == 0;
}

// ELF files carry no version resource: every file reads as one without.
class NoResources : public VersionLibrary {
 public:
  std::uint32_t GetFileVersionInfoSizeW(const std::string&, std::uint32_t* handle) const override {
    if (handle) *handle = 0;
    return 0;
  }
  bool GetFileVersionInfoW(const std::string&, std::uint32_t, std::uint32_t, void*) const override { return false; }
  bool VerQueryValueW(const void*, const std::string&, const void** buffer, std::uint32_t* length) const override {
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    return false;
  }
};

}  // namespace

Pid ProcWorld::current_pid() { return static_cast<Pid>(::getpid()); }

std::optional<std::vector<SnapshotEntry>> ProcWorld::snapshot() {
  std::vector<Pid> pids;
  if (!list_proc(pids)) return std::nullopt;
  std::vector<SnapshotEntry> out;
  out.reserve(pids.size());
  std::string scratch;
  for (Pid pid : pids) {
    Stat st;
    if (read_stat(pid, st, scratch)) out.push_back({pid, st.parent});
  }
  return out;
}

std::vector<Pid> ProcWorld::process_ids() {
  std::vector<Pid> pids;
  if (!list_proc(pids)) throw std::runtime_error("the process list cannot be read");
  return pids;
}

Fact<std::string> ProcWorld::image_path(Pid pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/exe", static_cast<unsigned>(pid));
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n < 0) return {exists(pid) ? Access::denied : Access::gone, {}};
  std::string s(buf, static_cast<std::size_t>(n));
  // A file replaced while the program runs (an upgrade) still names its program.
  constexpr std::string_view deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return {Access::ok, std::move(s)};
}

Fact<Pid> ProcWorld::parent(Pid pid) {
  Stat st;
  std::string scratch;
  if (!read_stat(pid, st, scratch)) return {Access::gone, 0};
  return {Access::ok, st.parent};
}

std::optional<double> ProcWorld::creation_time(Pid pid) {
  Stat st;
  std::string scratch;
  if (!read_stat(pid, st, scratch)) return std::nullopt;
  // A zombie has ended; only its entry waits for its parent.
  if (st.state == 'Z' || st.state == 'X') return std::nullopt;
  return boot_time() + static_cast<double>(st.start_ticks) / ticks_per_second();
}

ProcessHandle ProcWorld::open(Pid pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) return ProcessHandle(pid, fd);
  if (errno == ENOSYS && exists(pid)) return ProcessHandle(pid, -1);
  return ProcessHandle();
}

const VersionLibrary* ProcWorld::version_library() {
  static const NoResources lib;
  return &lib;
}

}  // namespace pellium::process
