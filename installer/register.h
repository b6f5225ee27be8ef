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

// <Program Files>/Orvane/Uninstall.
std::string uninstaller_folder();
// Whole KiB of the payload and the uninstaller together, kept in 32 bits.
std::uint32_t estimated_size(std::uint64_t payload_bytes, std::uint64_t uninstaller_bytes);
// Writes the uninstaller and the entry; on false `message` says why.
bool write_uninstall_entry(const std::string& app, std::uint64_t total_bytes, std::string& message);
// Makes the menu entries; the desktop one may fail (logged only).
bool make_shortcuts(const SetupOptions& options, const std::string& app, std::string& message);
// Writes one menu entry for the App folder; 0 or errno.
int create_shortcut(const std::string& link, const std::string& app);
// The text of a menu entry for the App folder.
std::string shortcut_text(const std::string& app);
// Deletes one menu entry when it is there; a failure is only logged.
void delete_shortcut(const SetupOptions& options, const std::string& path);
std::string start_menu_path(const std::string& name);
std::string public_desktop_path(const std::string& name);

}  // namespace pellium::installer
