#include "installer/register.h"

#include <cerrno>

#include "installer/resources.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"

namespace pellium::installer {

namespace {

// A string value of a desktop entry (backslashes and line breaks escaped).
std::string entry_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// A value of Exec= in a desktop entry: quoted, the characters the format
// reserves inside quotes escaped, then written as a string value.
std::string exec_quoted(const std::string& path) {
  std::string inner = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner += '\\';
    inner += c;
  }
  return entry_value(inner + "\"");
}

int write_whole_file(const std::string& path, const void* data, std::size_t size) {
  auto world = files::world();
  int fd = -1;
  if (int e = world->create(path, &fd)) return e;
  int e = world->write(fd, data, size);
  int c = world->close(fd);
  return e ? e : c;
}

}  // namespace

std::string uninstaller_folder() {
  return join_path(join_path(known_folder_path(KnownFolder::program_files), "Orvane"), "Uninstall");
}

std::uint32_t estimated_size(std::uint64_t payload_bytes, std::uint64_t uninstaller_bytes) {
  return static_cast<std::uint32_t>((payload_bytes + uninstaller_bytes) >> 10);
}

bool write_uninstall_entry(const std::string& app, std::uint64_t total_bytes, std::string& message) {
  auto uninstaller = find_resource(RES_UNINSTALLER);
  if (uninstaller.empty()) {
    message = "The setup program is damaged (no uninstaller inside).";
    return false;
  }
  auto world = files::world();
  const std::string folder = uninstaller_folder();
  const std::string exe = join_path(folder, "uninstall");
  const std::string temporary = exe + ".new";
  if (int e = create_folder_tree(folder)) {
    message = format_wide("Could not create %s: %s", folder.c_str(), windows_error_text(e).c_str());
    return false;
  }
  int e = write_whole_file(temporary, uninstaller.data(), uninstaller.size());
  if (!e) e = world->chmod(temporary, 0755);
  if (!e) e = world->rename_replace(temporary, exe);
  if (e) {
    world->unlink(temporary);
    message = format_wide("Could not write %s: %s", exe.c_str(), windows_error_text(e).c_str());
    return false;
  }

  auto reg = registry::world();
  const std::string quoted = "\"" + exe + "\"";
  const registry::Values values = {
      {"DisplayName", std::string("Orvane Zuve")},
      {"DisplayVersion", std::string(APP_VERSION)},
      {"Publisher", std::string("Orvane LLC")},
      {"InstallLocation", app},
      {"UninstallString", quoted},
      {"QuietUninstallString", quoted + " /S"},
      {"DisplayIcon", join_path(app, "Pellium") + ",0"},
      {"EstimatedSize", estimated_size(total_bytes, uninstaller.size())},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
  };
  // Every write is checked: an entry that lacks a value would point the
  // system at an uninstaller it cannot run.
  int r = reg->create_key(ENTRY_KEY);
  for (std::size_t i = 0; r == 0 && i < values.size(); ++i) r = reg->set_value(ENTRY_KEY, values[i].first, values[i].second);
  if (r) {
    message = format_wide("Could not write the Installed apps entry: %s", windows_error_text(r).c_str());
    return false;
  }
  return true;
}

std::string shortcut_text(const std::string& app) {
  const std::string target = join_path(app, "Pellium");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvane Zuve\n"
         "Comment=Orvane Zuve\n"
         "Exec=" + exec_quoted(target) + "\n"
         "Path=" + entry_value(app) + "\n"
         "Icon=" + entry_value(join_path(app, "assets/icon.png")) + "\n"
         "Terminal=false\n";
}

int create_shortcut(const std::string& link, const std::string& app) {
  if (int e = create_folder_tree(parent_folder(link))) return e;
  const std::string text = shortcut_text(app);
  int e = write_whole_file(link, text.data(), text.size());
  if (!e) e = files::world()->chmod(link, 0755);
  return e;
}

bool make_shortcuts(const SetupOptions& options, const std::string& app, std::string& message) {
  const std::string start = start_menu_path(SHORTCUT_NAME);
  if (start.empty()) {
    message = "The system did not say where the applications menu is.";
    return false;
  }
  int rc = create_shortcut(start, app);
  if (rc == 0) {
    const std::string desktop = public_desktop_path(SHORTCUT_NAME);
    int code = desktop.empty() ? ENOENT : create_shortcut(desktop, app);
    if (code == 0) {
      // The desktop belongs to the installing user, and so does its entry.
      InstallingUser user = installing_user();
      if (user.other) code = files::world()->chown(desktop, user.uid, user.gid);
    }
    if (code)
      log_line(options, format_wide("Note: the desktop icon could not be made: %s", windows_error_text(code).c_str()));
  }
  if (rc) {
    message = format_wide("the Start menu shortcut could not be made: %s", windows_error_text(rc).c_str());
    return false;
  }
  return true;
}

void delete_shortcut(const SetupOptions& options, const std::string& path) {
  if (path.empty()) return;
  auto world = files::world();
  files::Stat st;
  if (world->stat(path, &st) != 0) return;
  if (int e = world->unlink(path))
    log_line(options, format_wide("Note: could not delete %s: %s", path.c_str(), windows_error_text(e).c_str()));
}

std::string start_menu_path(const std::string& name) {
  std::string folder = known_folder_path(KnownFolder::start_menu);
  return folder.empty() ? std::string() : join_path(folder, name);
}

std::string public_desktop_path(const std::string& name) {
  std::string folder = known_folder_path(KnownFolder::public_desktop);
  return folder.empty() ? std::string() : join_path(folder, name);
}

}  // namespace pellium::installer
