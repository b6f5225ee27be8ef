#pragma once
// The base both installer programs share: their options and exit codes,
// the command line, the log, and the text and path routines every other
// part of the installer uses. Texts are UTF-8; error codes are errno values.
// Everything here may be called from the window thread and the install
// worker alike (the log opens, appends one line and closes at every call).

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/paths.h"

namespace pellium::installer {

inline constexpr const char* APP_VERSION = "3.2.0";
inline constexpr const char* SETUP_TITLE = "Orvane Setup";
// Written first into every folder the installer makes for the application
// and deleted last: a folder without it is never moved or deleted.
inline constexpr const char* MARKER = ".orvane-app";

// Busy: another setup or uninstall held the lock for the whole wait.
enum class SetupResult : int { Done = 0, Failed = 1, InUse = 2, BadCommandLine = 3, Cancelled = 4, Busy = 5 };

struct SetupOptions {
  bool silent = false;          // "/S": no window, no box, log lines echoed to stderr
  bool uninstall_mode = false;  // "/uninstall"; always on in the uninstaller
  bool folder_given = false;    // "/D=": only the App folder under root_folder
  std::string root_folder;      // the folder that holds App
  std::string log_path;         // empty: no log file
};

// printf-style formatting, cut to at most 2047 characters.
std::string format_wide(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The system's text for an errno value: "<text> (error <n>)".
std::string windows_error_text(int code);
// Paths as the file layer makes them (platform/files/paths.h).
using files::join_path;
using files::parent_folder;
using files::resolved_path;
using files::create_folder_tree;

// Reads the arguments after the program's name into `options`; on false
// `message` says why. Relative folders are taken from the current folder.
bool parse_command_line(const std::vector<std::string>& args, SetupOptions& options, std::string& message);
// A path made absolute against the current folder and normalised without
// looking at the disk; "" when it is unusable (empty or 1024 bytes or more).
std::string full_path(const std::string& path);

// Appends "<date time>  <message>\n" to the log file; echoes the message
// to stderr in silent runs. Never fails. Only a regular file of the
// process's own user is written: a link, a pipe or another user's file at
// the log's place loses the line instead.
void log_line(const SetupOptions& options, const std::string& message);
// The message on stderr (a run that cannot show its box still says why).
void echo_line(const std::string& message);
// The bytes log_line writes to the file for a message at a local time.
std::string log_file_line(int year, int month, int day, int hour, int minute, int second, const std::string& message);

enum class KnownFolder { program_files, start_menu, public_desktop };
// /opt, /usr/local/share/applications (both under ORVANE_SETUP_ROOT when it
// is set) and the installing user's desktop folder (SUDO_USER's under
// sudo), or "" when there is none. `note` (when given) gets a log line
// when the user's folder settings were there but could not be used.
std::string known_folder_path(KnownFolder id, std::string* note = nullptr);

// The installing user: SUDO_USER when the process runs as root under sudo,
// else the process's own user (with its HOME).
struct InstallingUser {
  std::uint32_t uid = 0, gid = 0;
  bool other = false;  // a user other than the process's own: files need chown
  std::string home;
};
InstallingUser installing_user();

// Resolves a folder that root works beneath (the install root, the
// applications folder): every existing folder on the way must belong to
// root (or the process's own user) and none may be writable by other users
// (nor by a group other than root's), except sticky ones above the last
// that exists. On false `message` says why; `resolved` is the folder to
// use otherwise.
bool resolve_trusted_folder(const std::string& folder, std::string& resolved, std::string& message);
// The default log: as root "/var/log/orvane-setup.log" (under
// ORVANE_SETUP_ROOT when set); as a user "orvane-setup.log" in the
// runtime folder ($XDG_RUNTIME_DIR), else the cache folder
// ($XDG_CACHE_HOME or ~/.cache); "" when there is none.
std::string default_log_path();

}  // namespace pellium::installer
