#pragma once
// Registration of an installed Orvane: the uninstaller written into its own
// folder beside App, the Installed-apps entry that points to it, and the
// menu entries ("Orvane Zuve.desktop" in the system's applications folder
// and on the installing user's desktop); and the removal of the menu
// entries. Runs on the install worker or the main thread.

#include <cstdint>
#include <string>

#include "installer/engine.h"

namespace pellium::installer {

inline constexpr const char* ENTRY_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";
inline constexpr const char* SHORTCUT_NAME = "Orvane Zuve.desktop";
// The Installed-apps entry's value that holds the path of the desktop entry
// the install made (the uninstall may run as another user).
inline constexpr const char* DESKTOP_ENTRY_VALUE = "DesktopEntry";

// <Program Files>/Orvane/Uninstall.
std::string uninstaller_folder();
// Whole KiB of the payload and the uninstaller together, kept in 32 bits.
std::uint32_t estimated_size(std::uint64_t payload_bytes, std::uint64_t uninstaller_bytes);
// Writes the uninstaller and the entry; on false `message` says why.
bool write_uninstall_entry(const std::string& app, std::uint64_t total_bytes, std::string& message);
// Makes the menu entries; the desktop one may fail (logged only). The
// desktop entry goes only into a folder the installing user owns inside
// their home; its path is recorded in the Installed-apps entry.
bool make_shortcuts(const SetupOptions& options, const std::string& app, std::string& message);
// Writes the system-wide menu entry for the App folder into a folder of
// root's (made when missing): a temporary file moved over it; 0 or errno.
int create_shortcut(const std::string& link, const std::string& app);
// The text of a menu entry for the App folder.
std::string shortcut_text(const std::string& app);
// Deletes one menu entry when it is there and is still the entry for the
// App folder (never through a link); a failure is only logged.
void delete_shortcut(const SetupOptions& options, const std::string& path, const std::string& app);
std::string start_menu_path(const std::string& name);
std::string public_desktop_path(const std::string& name);

}  // namespace pellium::installer
