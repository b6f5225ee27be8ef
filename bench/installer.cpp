// A silent install of the real application folder (the payload cabinet the
// build packed) into a temporary setup root, timed; the run fails unless
// every installed file matches its source byte for byte.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer/cabinet.h"
#include "installer/install.h"
#include "installer/resources.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace pellium::installer;

const std::string BUILD = PELLIUM_BINARY_DIR;

// Reads in binary so that the comparison sees the exact bytes; a file that cannot be opened gives
// an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::string s = read_all(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

void BM_SilentInstall(benchmark::State& state) {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
  // that outlives the call.
  std::string pattern = (fs::temp_directory_path() / "orvane-bench.XXXXXX").string();
  const std::string tmp = ::mkdtemp(pattern.data());
  ::setenv("ORVANE_SETUP_ROOT", tmp.c_str(), 1);
  ::setenv("HOME", (tmp + "/home").c_str(), 1);
  // The entry goes under this run's root (the benchmark is entered more than once).
  pellium::registry::set_world(std::make_shared<pellium::registry::FileRegistry>(tmp + "/var/lib/orvane/installed-apps"));
  set_resource(RES_PAYLOAD, bytes_of(BUILD + "/installer/payload.cab"));
  set_resource(RES_UNINSTALLER, bytes_of(BUILD + "/uninstall"));
  // Filled once, before the timed loop: its entries drive the comparison after each install and
  // its total_bytes the throughput.
  PayloadJob listing;
  if (!run_cabinet(listing)) {
    state.SkipWithError(listing.error.c_str());
    return;
  }
  SetupOptions options;
  options.silent = false;
  std::uint64_t bytes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round installs into a fresh folder: the first goes to tmp/0/opt/Orvane and leaves round
    // at 1, which is why the clean-up below removes round - 1.
    options.root_folder = tmp + "/" + std::to_string(round++) + "/opt/Orvane";
    InstallRequest request;
    state.ResumeTiming();
    SetupResult result = run_install(options, request);
    state.PauseTiming();
    if (result != SetupResult::Done) {
      state.SkipWithError(request.message.c_str());
      break;
    }
    for (const auto& entry : listing.entries) {
      std::string rel = entry.name;
      // With forward slashes one relative path serves both trees: a\b becomes a/b under App and
      // under the build folder.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      fs::path source = BUILD + "/" + rel;
      // Without a Pellium in the build folder, the installed one is compared with the copy under
      // installer/standin.
      if (rel == "Pellium" && !fs::exists(source)) source = BUILD + "/installer/standin/Pellium";
      if (read_all(options.root_folder + "/App/" + rel) != read_all(source)) {
        state.SkipWithError(("differs from its source: " + rel).c_str());
        break;
      }
    }
    bytes += listing.total_bytes;
    // Deleted while the clock is stopped, so that finished rounds neither pile up on the disk nor
    // count as install time.
    fs::remove_all(tmp + "/" + std::to_string(round - 1));
    // The next round begins with PauseTiming, which needs a running timer.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["files"] = static_cast<double>(listing.entries.size());
  // The registry world keeps its entries under tmp, so it is dropped before that folder goes.
  pellium::registry::set_world(nullptr);
  fs::remove_all(tmp);
}
BENCHMARK(BM_SilentInstall)->Unit(benchmark::kMillisecond);

}  // namespace
