#pragma once
// The files a benchmark writes go in a folder of this run's own, made with a
// fresh name under the temporary folder ($TMPDIR, else /tmp) on first use and
// removed with everything in it when the program ends: two runs on one
// machine never read or replace each other's files. Used from the
// benchmark's main thread.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pellium::bench {

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellium-bench-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("no folder of its own for the benchmark's files");
    path_ = templ;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The path of `name` in this run's folder.
inline std::string scratch_file(const std::string& name) {
  static const Scratch run;
  return run.file(name);
}

}  // namespace pellium::bench
