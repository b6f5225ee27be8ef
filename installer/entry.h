#pragma once
// The entries of the two installer programs: options from the command line,
// the default log, the check for root, then the install (silent or in
// the window) or the uninstall. Runs on the main thread before anything
// else; a silent run makes no application object.

#include <functional>
#include <string>
#include <vector>

#include "installer/engine.h"

namespace pellium::installer {

// The window road of the setup program (its window lives only there).
using WindowRoad = std::function<SetupResult(const SetupOptions&)>;

// `args`: the arguments after the program's name.
SetupResult setup_main(const std::vector<std::string>& args, const WindowRoad& window);
SetupResult uninstaller_main(const std::vector<std::string>& args);

}  // namespace pellium::installer
