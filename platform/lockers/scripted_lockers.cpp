/*
 * Plays the part of the /proc scan with a list of entries, looking up each live entry's path anew
 * at every scan.
 */
#include "platform/lockers/scripted_lockers.h"

#include <sys/stat.h>

#include <algorithm>

namespace pellium::lockers {

void ScriptedLockers::hold(const std::string& path, std::uint32_t pid, int scans) {
  std::lock_guard lock(mu_);
  held_.push_back(Entry{path, pid, scans});
}

// Drops every entry with exactly this path text, whatever its process id.
void ScriptedLockers::release(const std::string& path) {
  std::lock_guard lock(mu_);
  std::erase_if(held_, [&](const Entry& e) { return e.path == path; });
}

int ScriptedLockers::scans() const {
  std::lock_guard lock(mu_);
  return scans_;
}

std::vector<Hold> ScriptedLockers::scan() {
  std::lock_guard lock(mu_);
  ++scans_;
  std::vector<Hold> out;
  for (auto& e : held_) {
    if (e.scans == 0) continue;
    // Counted down even if the file is missing at this scan. With scans 2, the first two scans
    // report the file and the third does not.
    if (e.scans > 0) --e.scans;
    struct stat st {};
    if (::stat(e.path.c_str(), &st) == 0) out.push_back(Hold{st.st_dev, st.st_ino, e.pid});
  }
  return out;
}

}  // namespace pellium::lockers
