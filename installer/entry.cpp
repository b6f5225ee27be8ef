#include "installer/entry.h"

#include <QDir>

#include "installer/install.h"
#include "installer/uninstall.h"
#include "platform/dialogs/dialogs.h"
#include "platform/files/files.h"

namespace pellium::installer {

namespace {

void report(const SetupOptions& options, const std::string& message) {
  log_line(options, message);
  if (!options.silent)
    dialogs::world()->show({SETUP_TITLE, message, dialogs::Icon::error, dialogs::Buttons::ok, false, nullptr});
}

// Steps shared by both programs: the default log, the command line.
bool start(const std::vector<std::string>& args, SetupOptions& options) {
  QString temp = QDir::tempPath();
  if (!temp.isEmpty()) options.log_path = join_path(temp.toStdString(), "Orvane Setup.log");
  std::string message;
  if (!parse_command_line(args, options, message)) {
    report(options, message);
    return false;
  }
  return true;
}

// The folder under Program Files, once the process may write there.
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
    report(options, "Orvane Setup needs administrator rights: run it as root.");
    return false;
  }
  options.root_folder = join_path(program_files, "Orvane");
  return true;
}

}  // namespace

SetupResult setup_main(const std::vector<std::string>& args, const WindowRoad& window) {
  SetupOptions options;
  if (!start(args, options)) return SetupResult::BadCommandLine;
  if (!options.folder_given && !take_program_files(options)) return SetupResult::Failed;
  if (options.uninstall_mode) return run_uninstall_flow(options);
  if (options.silent) {
    InstallRequest request;
    SetupResult result = run_install(options, request);
    if (result != SetupResult::Done) log_line(options, request.message);
    return result;
  }
  return window(options);
}

SetupResult uninstaller_main(const std::vector<std::string>& args) {
  SetupOptions options;
  if (!start(args, options)) return SetupResult::BadCommandLine;
  options.uninstall_mode = true;
  if (!options.folder_given && !take_program_files(options)) return SetupResult::Failed;
  return run_uninstall_flow(options);
}

}  // namespace pellium::installer
