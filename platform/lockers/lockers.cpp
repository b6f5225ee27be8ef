/*
 * Finds which other processes hold which files by walking /proc, and keeps the world that callers
 * ask for this. A scan yields device and inode pairs with a process id, and holders_of() picks one
 * file's processes out of it. Processes may end or refuse access while the walk goes on; what
 * cannot be read is left out without an error.
 */
#include "platform/lockers/lockers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include "platform/world_slot.h"

namespace pellium::lockers {

namespace {

// A local static, built on first use, so it does not depend on the order in which globals are set
// up.
platform::WorldSlot<World>& slot() {
  static platform::WorldSlot<World> s;
  return s;
}

// Under /proc the all-digit names are processes, and under a process's fd folder they are
// descriptors. A folder that cannot be opened gives an empty list.
std::vector<std::string> numeric_entries(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n && std::all_of(n, n + std::char_traits<char>::length(n), [](char c) { return c >= '0' && c <= '9'; }))
      out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::shared_ptr<World> world() {
  return slot().get([] { return std::shared_ptr<World>(std::make_shared<ProcLockers>()); });
}

void set_world(std::shared_ptr<World> w) { slot().set(std::move(w)); }

// Both numbers must match, since an inode number is unique only within its device.
std::vector<std::uint32_t> holders_of(const std::vector<Hold>& scan, std::uint64_t dev, std::uint64_t ino) {
  std::vector<std::uint32_t> pids;
  for (const auto& h : scan) {
    if (h.dev == dev && h.ino == ino && std::find(pids.begin(), pids.end(), h.pid) == pids.end())
      pids.push_back(h.pid);
  }
  return pids;
}

std::vector<Hold> ProcLockers::scan() {
  std::vector<Hold> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& pid_text : numeric_entries("/proc")) {
    if (pid_text == self) continue;
    const auto pid = static_cast<std::uint32_t>(std::strtoul(pid_text.c_str(), nullptr, 10));
    const std::string base = "/proc/" + pid_text;
    // A file counts once per process however many ways it is held.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto add = [&](std::uint64_t dev, std::uint64_t ino) {
      // insert() tells whether the pair is new, so a library that is both open and mapped gives
      // one Hold.
      if (ino != 0 && seen.insert({dev, ino}).second) out.push_back(Hold{dev, ino, pid});
    };
    struct stat st {};
    // stat() follows the link, so this is the program file itself and not the /proc entry.
    if (::stat((base + "/exe").c_str(), &st) == 0) add(st.st_dev, st.st_ino);
    for (const auto& fd : numeric_entries(base + "/fd")) {
      // Sockets, pipes and devices are passed over.
      if (::stat((base + "/fd/" + fd).c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(st.st_dev, st.st_ino);
    }
    std::ifstream maps(base + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      // address perms offset major:minor inode path
      std::istringstream in(line);
      std::string addr, perms, offset, device;
      unsigned long long inode = 0;
      // Inode 0 marks memory with no file behind it, such as the heap or stack.
      if (!(in >> addr >> perms >> offset >> device >> inode) || inode == 0) continue;
      unsigned major = 0, minor = 0;
      // The device is in hexadecimal: "fd:01" is major 253, minor 1. makedev() joins them into the
      // form st_dev has, so both sources can be compared.
      if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2) continue;
      add(makedev(major, minor), inode);
    }
  }
  return out;
}

}  // namespace pellium::lockers
