#pragma once
// A holder world for tests: the files a test names are held by the process
// ids it gives, for a given number of scans or until released.

#include <mutex>

#include "platform/lockers/lockers.h"

namespace pellium::lockers {

class ScriptedLockers : public World {
 public:
  // `path` (looked up at every scan, so it follows the file) is held by
  // `pid` for the next `scans` scans (-1: until released).
  void hold(const std::string& path, std::uint32_t pid, int scans = -1);
  void release(const std::string& path);
  int scans() const;

  std::vector<Hold> scan() override;

 private:
  struct Entry {
    std::string path;
    std::uint32_t pid;
    int scans;
  };
  mutable std::mutex mu_;
  std::vector<Entry> held_;
  int scans_ = 0;
};

}  // namespace pellium::lockers
