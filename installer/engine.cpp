/*
 * Reads the setup program's switches, builds its messages and log lines, and works out who is
 * installing and which folders the install uses. parse_command_line fills the SetupOptions, whose
 * log_path and silent flag steer log_line. The folder lookups start from installing_user, the
 * environment or setup_root, and give an empty string when they find no usable folder.
 */
#include "installer/engine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/files.h"

namespace pellium::installer {

namespace {

bool equals_nocase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }
bool starts_nocase(const std::string& a, const char* prefix) {
  return ::strncasecmp(a.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The setup root of tests, without trailing "/"; "" for the real system.
std::string setup_root() {
  // A value of "/tmp/x/" gives "/tmp/x" and "/" gives "", so callers can append "/opt" directly.
  auto v = files::world()->env("ORVANE_SETUP_ROOT");
  std::string r = v ? *v : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

// The user's desktop folder from the XDG user-dirs file, else ~/Desktop.
// The file is the user's: read only when it is a plain file of at most
// READ_LIMIT bytes at its own name (a pipe, a device or a huge file there
// could hang root or fill its memory); anything else is noted in `note`.
std::string xdg_desktop(const std::string& home, const std::string& config_home, std::string* note) {
  std::string text;
  std::string folder = home + "/Desktop";
  const std::string dirs = config_home + "/user-dirs.dirs";
  const int read = files::world()->read(dirs, &text);
  if (read != 0 && read != ENOENT && read != ENOTDIR && note) {
    *note = format_wide("Note: %s was not read (%s); the desktop folder is taken as %s.", dirs.c_str(),
                        read == EFBIG ? "it is larger than 64 kB"
                        : read == ELOOP ? "it is a link"
                        : read == EINVAL ? "it is not a plain file"
                                         : windows_error_text(read).c_str(),
                        folder.c_str());
  }
  if (read == 0) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = "XDG_DESKTOP_DIR=";
      // Matches only at the start of a line, so comment lines are passed over. The loop runs on
      // after a match, so the last usable entry wins.
      if (line.rfind(key, 0) != 0) continue;
      std::string v = line.substr(key.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // With a home of /home/u, "$HOME/Desk" becomes "/home/u/Desk"; 5 is the length of "$HOME". A
      // result that is not absolute leaves the folder as it was.
      if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
      if (!v.empty() && v.front() == '/') folder = v;
    }
  }
  return folder;
}

}  // namespace

std::string format_wide(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up a va_list, so it gets a copy and `args` stays fresh for the second
  // pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  // At most 2047 characters, never cutting one in two.
  std::size_t chars = 0, i = 0;
  while (i < out.size()) {
    if (chars == 2047) {
      out.resize(i);
      break;
    }
    unsigned char c = static_cast<unsigned char>(out[i]);
    // The lead byte tells the character's length: 0xE2 means 3 bytes. So `i` moves from one
    // character start to the next, where a cut splits nothing.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return out;
}

std::string windows_error_text(int code) {
  char buf[512];
  // The GNU strerror_r may return a text of its own and leave buf untouched, so only the returned
  // pointer is used.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  std::string t = text ? text : "";
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return format_wide("%s (error %d)", t.c_str(), code);
}

// "." and ".." are worked out on the text alone, without following links: "../x" from /home/u
// gives "/home/x". An empty result means unusable, which includes more than 1023 bytes.
std::string full_path(const std::string& path) {
  if (path.empty()) return {};
  std::filesystem::path p(path);
  if (!p.is_absolute()) p = std::filesystem::path(files::world()->current_folder()) / p;
  std::string s = p.lexically_normal().string();
  if (s.empty() || s.size() > 1023) return {};
  return s;
}

// Switches are applied as they are read, so a later /D= overrides an earlier one, and on false
// those before the bad switch are already set. A bare "/D=" or "/LOG=" ends up as an unknown
// switch.
bool parse_command_line(const std::vector<std::string>& args, SetupOptions& options, std::string& message) {
  for (const auto& arg : args) {
    if (equals_nocase(arg, "/S")) {
      options.silent = true;
    } else if (equals_nocase(arg, "/uninstall")) {
      options.uninstall_mode = true;
    } else if (starts_nocase(arg, "/D=") && arg.size() > 3) {
      std::string folder = full_path(arg.substr(3));
      if (folder.empty()) {
        message = "The folder after /D= is not usable.";
        return false;
      }
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      options.root_folder = folder;
      options.folder_given = true;
    } else if (starts_nocase(arg, "/LOG=") && arg.size() > 5) {
      std::string file = full_path(arg.substr(5));
      // Unlike a bad /D=, an unusable log path is no error: the earlier log_path stays.
      if (!file.empty()) options.log_path = file;
    } else {
      message = format_wide("Unknown switch: %s  (known: /S  /D=<folder>  /uninstall  /LOG=<file>)", arg.c_str());
      return false;
    }
  }
  return true;
}

std::string log_file_line(int year, int month, int day, int hour, int minute, int second, const std::string& message) {
  return format_wide("%04d-%02d-%02d %02d:%02d:%02d  %s\n", year, month, day, hour, minute, second, message.c_str());
}

void log_line(const SetupOptions& options, const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  auto world = files::world();
  if (!options.log_path.empty()) {
    world->append(options.log_path, log_file_line(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                                  local.tm_min, local.tm_sec, message));
  }
  if (options.silent) echo_line(message);
}

// Written with fwrite, not as a format, so a "%" in the message stays as it is.
void echo_line(const std::string& message) {
  std::string echo = message + "\n";
  std::fwrite(echo.data(), 1, echo.size(), stderr);
  std::fflush(stderr);
}

InstallingUser installing_user() {
  auto world = files::world();
  InstallingUser u;
  u.uid = world->effective_uid();
  u.gid = static_cast<std::uint32_t>(::getegid());
  auto sudo_user = world->env("SUDO_USER");
  // SUDO_USER counts only when running as root. The ids and home then come from the user lookup,
  // since HOME may still be root's; a name not found falls through to the process's own user.
  if (u.uid == 0 && sudo_user && !sudo_user->empty() && *sudo_user != "root") {
    if (auto pw = world->user(*sudo_user)) {
      u.uid = pw->uid;
      u.gid = pw->gid;
      u.home = pw->home;
      u.other = true;
      return u;
    }
  }
  auto home = world->env("HOME");
  u.home = home ? *home : "";
  return u;
}

std::string known_folder_path(KnownFolder id, std::string* note) {
  switch (id) {
    case KnownFolder::program_files:
      return setup_root() + "/opt";
    case KnownFolder::start_menu:
      return setup_root() + "/usr/local/share/applications";
    case KnownFolder::public_desktop: {
      InstallingUser u = installing_user();
      if (u.home.empty()) return {};
      std::string config = u.home + "/.config";
      // The environment is this process's, so its XDG_CONFIG_HOME is not taken for the user behind
      // sudo, who gets ~/.config.
      if (!u.other) {
        auto xdg = files::world()->env("XDG_CONFIG_HOME");
        if (xdg && !xdg->empty()) config = *xdg;
      }
      std::string desktop = xdg_desktop(u.home, config, note);
      files::Stat st;
      if (files::world()->stat(desktop, &st) != 0 || !st.is_dir) return {};
      return desktop;
    }
  }
  return {};
}

// The test is made on the resolved path, and `resolved` is set even on false. A caller should go
// on with `resolved`, the path that was tested, rather than with `folder`.
bool resolve_trusted_folder(const std::string& folder, std::string& resolved, std::string& message) {
  resolved = files::resolved_path(folder);
  const std::string bad = files::unsafe_folder(resolved);
  if (bad.empty()) return true;
  message = format_wide("%s is not a safe place for Orvane: %s must be a folder of root's that other users cannot write to.",
                        folder.c_str(), bad.c_str());
  return false;
}

std::string default_log_path() {
  auto world = files::world();
  const std::string name = "orvane-setup.log";
  if (world->effective_uid() == 0) return setup_root() + "/var/log/" + name;
  // A relative value counts as unset, so the log's place does not depend on where the program was
  // started.
  auto env_folder = [&](const char* var) {
    auto v = world->env(var);
    return v && !v->empty() && v->front() == '/' ? *v : std::string();
  };
  std::string folder = env_folder("XDG_RUNTIME_DIR");
  if (folder.empty()) folder = env_folder("XDG_CACHE_HOME");
  // With neither XDG folder and HOME at /home/u, the log goes into /home/u/.cache. Without HOME
  // the result is empty, and log_line writes no file for an empty log_path.
  if (folder.empty()) {
    std::string home = env_folder("HOME");
    if (!home.empty()) folder = join_path(home, ".cache");
  }
  return folder.empty() ? std::string() : join_path(folder, name);
}

}  // namespace pellium::installer
