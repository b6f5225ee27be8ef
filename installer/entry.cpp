#include "installer/entry.h"

#include "installer/install.h"
#include "installer/lock.h"
#include "installer/uninstall.h"
#include "platform/dialogs/dialogs.h"
#include "platform/files/files.h"

namespace pellium::installer {

namespace {

void report(const SetupOptions& options, const std::string& message) {
  log_line(options, message);
  if (options.silent) return;
  // Without a display the box would end the process: the message goes to
  // stderr instead (silent runs have echoed it already).
  if (!dialogs::world()->can_show()) {
    echo_line(message);
    return;
  }
  dialogs::world()->show({SETUP_TITLE, message, dialogs::Icon::error, dialogs::Buttons::ok, false, nullptr});
}

// Steps shared by both programs: the default log, the command line.
bool start(const std::vector<std::string>& args, SetupOptions& options) {
  // Not the shared temporary folder: there any user could put a link or a
  // pipe where root is about to write.
  options.log_path = default_log_path();
  std::string message;
  if (!parse_command_line(args, options, message)) {
    report(options, message);
    return false;
  }
  return true;
}

// The folder under /opt, once the process may write there.
bool take_program_files(SetupOptions& options) {
  const std::string program_files = known_folder_path(KnownFolder::program_files);
  if (program_files.empty()) {
    report(options, "The system did not say where the programs folder is.");
    return false;
  }
  // The nearest folder that exists decides (a test root may have no /opt yet).
  std::string probe = program_files;
  files::Stat st;
  auto world = files::world();
  while (!probe.empty() && world->stat(probe, &st) != 0) probe = parent_folder(probe);
  if (probe.empty() || world->access_write(probe) != 0) {
    report(options, "Orvane Setup must run as root (for example with sudo).");
    return false;
  }
  options.root_folder = join_path(program_files, "Orvane");
  return true;
}

// The root resolved once, links and all, before anything is done beneath
// it: /opt (or the /D= folder) may well be a link, and a folder another
// user could change is no place for root to work.
bool take_root(SetupOptions& options) {
  std::string resolved, message;
  if (!resolve_trusted_folder(options.root_folder, resolved, message)) {
    report(options, message);
    return false;
  }
  options.root_folder = resolved;
  return true;
}

// The lock of one run at a time, taken once the root is known and held
// until the run's road returns; false when the run must end with `result`.
bool take_lock(const SetupOptions& options, SetupLock& lock, SetupResult& result) {
  std::string message;
  result = lock.take(message);
  if (result == SetupResult::Done) return true;
  report(options, message);
  return false;
}

}  // namespace

SetupResult setup_main(const std::vector<std::string>& args, const WindowRoad& window) {
  SetupOptions options;
  if (!start(args, options)) return SetupResult::BadCommandLine;
  if (!options.folder_given && !take_program_files(options)) return SetupResult::Failed;
  if (!take_root(options)) return SetupResult::Failed;
  SetupLock lock;
  SetupResult locked;
  if (!take_lock(options, lock, locked)) return locked;
  if (options.uninstall_mode) return run_uninstall_flow(options);
  if (options.silent) {
    InstallRequest request;
    SetupResult result = run_install(options, request);
    if (result != SetupResult::Done) log_line(options, request.message);
    return result;
  }
  if (!dialogs::world()->can_show()) {
    report(options, "The setup window cannot be shown: there is no display. Run Orvane Setup with /S to install without it.");
    return SetupResult::Failed;
  }
  return window(options);
}

SetupResult uninstaller_main(const std::vector<std::string>& args) {
  SetupOptions options;
  if (!start(args, options)) return SetupResult::BadCommandLine;
  options.uninstall_mode = true;
  if (!options.folder_given && !take_program_files(options)) return SetupResult::Failed;
  if (!take_root(options)) return SetupResult::Failed;
  SetupLock lock;
  SetupResult locked;
  if (!take_lock(options, lock, locked)) return locked;
  return run_uninstall_flow(options);
}

}  // namespace pellium::installer
