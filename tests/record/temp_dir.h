#pragma once
// A fresh folder under /tmp for one test, deleted with everything in it when
// the test is done (the recording, export and recorder tests share it).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pellium::record {

class TempDir {
 public:
  // `templ` ends in XXXXXX, which mkdtemp replaces.
  explicit TempDir(std::string templ = "/tmp/pellium-record-XXXXXX") { path = mkdtemp(templ.data()); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

}  // namespace pellium::record
