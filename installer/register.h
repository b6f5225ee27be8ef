#pragma once
// Registration of an installed Orvane: the uninstaller written into its own
// folder beside App, the Installed-apps entry that points to it, and the
// menu entries ("Pellium.Ring.desktop", named after the program's app id,
// in the system's applications folder and on the installing user's
// desktop); and the removal of the menu entries. Runs on the install
// worker or the main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "installer/engine.h"

namespace pellium::installer {

inline constexpr const char* ENTRY_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";
// The program's app id with ".desktop": desktops find a window's entry by
// that name.
inline constexpr const char* SHORTCUT_NAME = "Pellium.Ring.desktop";
// The name installs before the app id was the entry's name used: an
// upgrade and the uninstall remove those entries while they are Orvane's.
inline constexpr const char* OLD_SHORTCUT_NAME = "Orvane Zuve.desktop";
// The Installed-apps entry's value that holds the paths of the desktop
// entries the installs made, one a line (each install by another user adds
// its own; the uninstall may run as yet another user). Earlier installs
// wrote one path.
inline constexpr const char* DESKTOP_ENTRY_VALUE = "DesktopEntry";
// Set (1) when an install made the applications folder: the uninstall
// removes it when it is left empty.
inline constexpr const char* MENU_FOLDER_MADE_VALUE = "MadeApplicationsFolder";

// <Program Files>/Orvane/Uninstall.
std::string uninstaller_folder();
// Whole KiB of the payload and the uninstaller together, kept in 32 bits.
std::uint32_t estimated_size(std::uint64_t payload_bytes, std::uint64_t uninstaller_bytes);
// Writes the uninstaller and the entry; on false `message` says why.
bool write_uninstall_entry(const std::string& app, std::uint64_t total_bytes, std::string& message);
// Makes the menu entries; the desktop one may fail (logged only). The
// desktop entry goes only into a folder the installing user owns inside
// their home; its path is added to those the Installed-apps entry keeps
// (a record that cannot be written fails the install, and the entry it
// would have named is taken back). Entries of the old name that are
// Orvane's go, in the applications folder and on recorded desktops.
bool make_shortcuts(const SetupOptions& options, const std::string& app, std::string& message);
// Writes the system-wide menu entry for the App folder into a folder of
// root's (made when missing; `made` tells whether this call made it): a
// temporary file moved over it; 0 or errno.
int create_shortcut(const std::string& link, const std::string& app, bool* made = nullptr);
// The text of a menu entry for the App folder.
std::string shortcut_text(const std::string& app);
// Deletes one menu entry when it is there and is still the entry for the
// App folder (never through a link); a failure is only logged. True when
// nothing of Orvane's is left at the path.
bool delete_shortcut(const SetupOptions& options, const std::string& path, const std::string& app);
// The desktop entry paths a record value holds (one a line, empty lines
// left out), and back.
std::vector<std::string> recorded_entries(const std::string& value);
std::string recorded_value(const std::vector<std::string>& paths);
std::string start_menu_path(const std::string& name);
// `note` as known_folder_path gives it.
std::string public_desktop_path(const std::string& name, std::string* note = nullptr);

}  // namespace pellium::installer
