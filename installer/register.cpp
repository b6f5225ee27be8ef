#include "installer/register.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <variant>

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

// Writes a new file (never through a link, never into one that is there)
// with the mode set on its descriptor.
int write_new_file(const std::string& path, const void* data, std::size_t size, std::uint32_t mode) {
  auto world = files::world();
  int fd = -1;
  if (int e = world->create_new(path, 0600, &fd)) return e;
  int e = world->write(fd, data, size);
  if (!e) e = world->fchmod(fd, mode);
  int c = world->close(fd);
  return e ? e : c;
}

// Writes `text` as `name` in the open folder the way root may write into a
// folder a user owns: a new temporary file beside it (O_EXCL|O_NOFOLLOW),
// its owner and mode set on the descriptor, then moved over the name in one
// step (a link at the name is replaced, never followed).
int write_entry_at(int folder, const std::string& name, const std::string& text, const InstallingUser* owner) {
  auto world = files::world();
  const std::string temporary = name + ".new";
  world->unlink_at(folder, temporary, false);  // one an earlier run left
  int fd = -1;
  if (int e = world->create_at(folder, temporary, 0600, &fd)) return e;
  int e = world->write(fd, text.data(), text.size());
  if (!e && owner) e = world->fchown(fd, owner->uid, owner->gid);
  // A menu entry is read, never run: 0644, as the desktops expect.
  if (!e) e = world->fchmod(fd, 0644);
  int c = world->close(fd);
  if (!e) e = c;
  if (!e) e = world->rename_at(folder, temporary, name);
  if (e) world->unlink_at(folder, temporary, false);
  return e;
}

// Whether `path` lies inside the folder `home` (both without links).
bool inside(const std::string& path, const std::string& home) {
  return !home.empty() && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
         (home.back() == '/' || path[home.size()] == '/');
}

// Opens the installing user's desktop folder for their entry: it must be
// theirs and lie in their home, wherever its links lead. 0, or an errno
// with `why` set.
int open_user_desktop(const std::string& folder, const InstallingUser& user, int* fd, std::string& why) {
  auto world = files::world();
  if (int e = world->open_folder(files::AT_PATH, folder, fd)) {
    why = windows_error_text(e);
    return e;
  }
  files::Stat st;
  std::string home;
  const std::string real = world->fd_path(*fd);
  if (world->stat_fd(*fd, &st) != 0 || st.uid != user.uid || world->real_path(user.home, &home) != 0 ||
      !inside(real, home)) {
    world->close(*fd);
    *fd = -1;
    why = format_wide("%s is not a folder of the installing user's own in their home", folder.c_str());
    return EPERM;
  }
  return 0;
}

// The folder of a path's entry opened without following a link at its last
// part; -1 when it cannot be opened.
int open_parent(const std::string& path) {
  int fd = -1;
  return files::world()->open_folder(files::AT_PATH, parent_folder(path), &fd) == 0 ? fd : -1;
}

}  // namespace

std::string uninstaller_folder() {
  // The Orvane folder as the install root was resolved (/opt may be a link).
  return join_path(resolved_path(join_path(known_folder_path(KnownFolder::program_files), "Orvane")), "Uninstall");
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
  world->unlink(temporary);  // one an earlier run left
  int e = write_new_file(temporary, uninstaller.data(), uninstaller.size(), 0755);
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

namespace {

// The entry as installs before 3.2.0's Linux menu lines wrote it: their
// uninstall still removes it.
std::string earlier_shortcut_text(const std::string& app) {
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

}  // namespace

std::string shortcut_text(const std::string& app) {
  return earlier_shortcut_text(app) +
         "Categories=AudioVideo;Audio;\n"
         // The class of the program's window, so that docks and task bars
         // put its window with this entry.
         "StartupWMClass=Orvane\n";
}

int create_shortcut(const std::string& link, const std::string& app, bool* made) {
  std::string folder, why;
  if (!resolve_trusted_folder(parent_folder(link), folder, why)) return EPERM;
  auto world = files::world();
  files::Stat st;
  const bool was_there = world->stat(folder, &st) == 0;
  if (int e = create_folder_tree(folder)) return e;
  if (made) *made = !was_there;
  files::OpenFd fd{*world};
  if (int e = world->open_folder(files::AT_PATH, folder, &fd.fd)) return e;
  return write_entry_at(fd.fd, link.substr(link.find_last_of('/') + 1), shortcut_text(app), nullptr);
}

std::vector<std::string> recorded_entries(const std::string& value) {
  std::vector<std::string> out;
  std::istringstream lines(value);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string recorded_value(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : "\n") + p;
  return out;
}

namespace {

std::string file_name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Makes the installing user's desktop entry; 0, or an errno with `why`.
int make_desktop_entry(const std::string& desktop, const std::string& app, std::string& why) {
  // The desktop belongs to the installing user, and so does its entry.
  InstallingUser user = installing_user();
  auto world = files::world();
  files::OpenFd fd{*world};
  int code = open_user_desktop(parent_folder(desktop), user, &fd.fd, why);
  if (code == 0) {
    code = write_entry_at(fd.fd, file_name_of(desktop), shortcut_text(app), user.other ? &user : nullptr);
    if (code) why = windows_error_text(code);
  }
  return code;
}

}  // namespace

bool make_shortcuts(const SetupOptions& options, const std::string& app, std::string& message) {
  auto reg = registry::world();
  // What earlier installs recorded: their desktop entries stay listed (an
  // upgrade by another user must not orphan them).
  std::vector<std::string> recorded;
  std::string installed = app;
  if (auto values = reg->read_key(ENTRY_KEY)) {
    for (const auto& [name, value] : *values) {
      const auto* text = std::get_if<std::string>(&value);
      if (text && name == DESKTOP_ENTRY_VALUE) recorded = recorded_entries(*text);
      if (text && name == "InstallLocation") installed = *text;
    }
  }
  const std::string start = start_menu_path(SHORTCUT_NAME);
  if (start.empty()) {
    message = "The system did not say where the applications menu is.";
    return false;
  }
  bool made = false;
  if (int rc = create_shortcut(start, app, &made)) {
    message = format_wide("the applications menu entry could not be made: %s", windows_error_text(rc).c_str());
    return false;
  }
  if (made) {
    if (int r = reg->set_value(ENTRY_KEY, MENU_FOLDER_MADE_VALUE, std::uint32_t{1})) {
      message = format_wide("the Installed apps entry could not be written: %s", windows_error_text(r).c_str());
      return false;
    }
  }
  // Entries of the old name, in the applications folder and on the
  // desktops earlier installs recorded or this user's.
  delete_shortcut(options, start_menu_path(OLD_SHORTCUT_NAME), installed);
  std::vector<std::string> keep;
  for (const auto& path : recorded) {
    if (file_name_of(path) == OLD_SHORTCUT_NAME && delete_shortcut(options, path, installed)) continue;
    if (std::find(keep.begin(), keep.end(), path) == keep.end()) keep.push_back(path);
  }
  std::string note;
  const std::string old_desktop = public_desktop_path(OLD_SHORTCUT_NAME, &note);
  if (!note.empty()) log_line(options, note);
  if (std::find(recorded.begin(), recorded.end(), old_desktop) == recorded.end())
    delete_shortcut(options, old_desktop, installed);

  const std::string desktop = public_desktop_path(SHORTCUT_NAME);
  std::string why = windows_error_text(ENOENT);
  int code = ENOENT;
  // A path of more than one line could not be recorded, and so is not made.
  if (!desktop.empty() && desktop.find('\n') == std::string::npos) code = make_desktop_entry(desktop, app, why);
  if (code) log_line(options, "Note: the desktop icon could not be made: " + why);
  const bool added = code == 0 && std::find(keep.begin(), keep.end(), desktop) == keep.end();
  if (added) keep.push_back(desktop);
  if (keep != recorded) {
    // The uninstall removes exactly these entries, whoever runs it; an
    // entry it would not know of is taken back.
    if (int r = reg->set_value(ENTRY_KEY, DESKTOP_ENTRY_VALUE, recorded_value(keep))) {
      if (added) delete_shortcut(options, desktop, app);
      message = format_wide("the desktop entry could not be recorded: %s", windows_error_text(r).c_str());
      return false;
    }
  }
  return true;
}

bool delete_shortcut(const SetupOptions& options, const std::string& path, const std::string& app) {
  if (path.empty()) return true;
  auto world = files::world();
  files::OpenFd fd{*world, open_parent(path)};
  if (fd.fd < 0) return true;
  const std::string name = file_name_of(path);
  files::Stat st;
  if (world->stat_at(fd.fd, name, &st) != 0) return true;
  // Only our own entry goes: a link, or a file that says something else,
  // is someone else's now.
  std::string text;
  if (world->read_at(fd.fd, name, &text) != 0 ||
      (text != shortcut_text(app) && text != earlier_shortcut_text(app))) {
    log_line(options, format_wide("Note: %s is not Orvane's entry any more; it was left as it is.", path.c_str()));
    return true;
  }
  if (int e = world->unlink_at(fd.fd, name, false)) {
    log_line(options, format_wide("Note: could not delete %s: %s", path.c_str(), windows_error_text(e).c_str()));
    return false;
  }
  return true;
}

std::string start_menu_path(const std::string& name) {
  std::string folder = known_folder_path(KnownFolder::start_menu);
  return folder.empty() ? std::string() : join_path(resolved_path(folder), name);
}

std::string public_desktop_path(const std::string& name, std::string* note) {
  std::string folder = known_folder_path(KnownFolder::public_desktop, note);
  return folder.empty() ? std::string() : join_path(folder, name);
}

}  // namespace pellium::installer
