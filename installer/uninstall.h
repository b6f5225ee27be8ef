#pragma once
// The uninstall: the question, the App folder taken out of the way by one
// rename and deleted, the leftovers of interrupted runs, then (unless "/D="
// was given) the menu entries (and the applications folder when an install
// made it and it is left empty), the Installed-apps entry and the
// uninstaller itself with its folders when they are empty; an entry that
// cannot be removed is reported once the rest is gone. The user's settings, profile
// and videos live elsewhere and stay. Runs on the main thread.

#include <string>

#include "installer/engine.h"

namespace pellium::installer {

inline constexpr const char* UNINSTALL_QUESTION =
    "Do you want to remove Orvane from this computer?\n\n"
    "Your settings and your videos stay where they are.";

SetupResult run_uninstall_flow(const SetupOptions& options);
SetupResult run_uninstall(const SetupOptions& options, std::string& message);
// Removes the applications folder an install made, when it is empty.
void remove_menu_folder(const SetupOptions& options);
// Deletes the uninstaller (its own file when it is the one running) and
// then its folder and the Orvane folder when they are empty.
void remove_uninstaller(const SetupOptions& options);

}  // namespace pellium::installer
