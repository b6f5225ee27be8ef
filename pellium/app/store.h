#pragma once
// The settings store: the 51 settings with their defaults, the file
// "settings.json" that keeps them from one run to the next, the tolerant
// reading of this version's, older versions' and hand-edited files (repaired
// key by key to the defaults, never failing) and the saving.
//
// Saving goes through a temporary file that replaces the old one only once
// it is written whole, so a crash or a full disk mid-save leaves the old
// file as it was; such a save's left-over temporary, named so that only
// this program makes it, is removed at a later start once its process has
// ended. A file that did not read whole is kept as "settings.json.bad"
// before a save replaces it; a pipe, a device, a folder or a file larger
// than SETTINGS_MAX_BYTES at the path is neither read nor replaced. The
// temporary and the copy are never readable by more users than the file
// they stand for; a save never writes more than the reader takes; nothing
// is saved into a folder that another user may write into. All of it runs
// on the GUI thread; it takes no lock.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellium/base/json.h"
#include "pellium/settings/settings.h"

namespace pellium::app {

inline constexpr char SETTINGS_DIR[] = "Pellium Zuve v3.2.0";
inline constexpr char SETTINGS_FILE[] = "settings.json";
// A settings file is a few kilobytes; a file larger than this is not read
// (nor a pipe, a device or a folder at the settings path).
inline constexpr std::uint64_t SETTINGS_MAX_BYTES = std::uint64_t(1) << 20;
// The folders of older versions, newest first.
extern const std::array<std::string_view, 39> OLDER_DIRS;

// Where the settings file lives: the current file and the older versions'
// files, all under one base folder.
struct SettingsPaths {
  std::string current;
  std::vector<std::string> older;

  // Under `base`.
  static SettingsPaths under(const std::string& base);
  // Under $APPDATA when set (and not empty), else the user's config folder
  // ($XDG_CONFIG_HOME, else ~/.config), read now.
  static SettingsPaths from_env();
};

// The paths of this run, fixed from the environment at their first use.
const SettingsPaths& SETTINGS_PATHS();

// True for a JSON number (not a truth value) whose value is finite; a whole
// number too large for a double counts as infinite.
bool num(const Json& v);

// Every key at its default, in the record's order, with fresh arrays.
Settings default_settings();

// The defaults overlaid by the first settings file that exists (the current
// one, else the older versions' newest first). Removes the temporaries of
// saves killed before this process started. A path that holds no settings
// file at all (see SETTINGS_MAX_BYTES) gives the defaults and a line in the
// log, as does a settings folder that saves are refused in (see
// save_settings). Never fails.
Settings load_settings(const SettingsPaths& paths = SETTINGS_PATHS());

// Repairs `s` key by key from the file at `path` and returns it. Never fails.
Settings& read_settings(const std::string& path, Settings& s);

// The record as the file holds it (indent 2, ASCII only, LF line ends, no
// final line break).
std::string settings_text(const Settings& s);

// Writes `s` to the current file, making its folders. A current file that
// does not read whole is first kept as "settings.json.bad" (said once in the
// log); when it cannot be kept (a pipe, a device, a file too large) it is
// not replaced. A record whose text would pass SETTINGS_MAX_BYTES has its
// largest values saved as their defaults (each said in the log). The file
// keeps its mode (a new one takes 0666 less the process's mask) and so does
// its copy. Nothing is saved into a folder that another user may write into
// and that is not sticky: that user could swap the temporary for a link
// before it replaces the file. A save that cannot be done is given up
// silently and leaves the old file whole. Never fails.
void save_settings(const Settings& s, const SettingsPaths& paths = SETTINGS_PATHS());

}  // namespace pellium::app
