#pragma once
// The install: the payload is unpacked into a staging folder beside App,
// checked entry by entry and only then swapped in by two renames (the
// earlier App put back when the second fails); then, unless "/D=" was
// given, the uninstaller, the Installed-apps entry and the menu entries.
// Runs on the window's worker thread or, in a silent run, the main thread;
// the window writes only `cancel`, and reads the rest after the result.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "installer/engine.h"

namespace pellium::installer {

struct InstallRequest {
  std::atomic<int> cancel{0};
  std::function<void(std::uint64_t written, std::uint64_t total)> progress;
  std::string message;
  // The earlier installation is no longer as it was: the rollback rename
  // failed, or the new App is in place but could not be registered.
  bool changed = false;
  void* owner = nullptr;  // the window that owns the in-use question
};

SetupResult run_install(const SetupOptions& options, InstallRequest& request);

}  // namespace pellium::installer
