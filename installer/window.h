#pragma once
// The setup window: a fixed-size window that draws itself and leads through
// the licence agreement, a summary, the copying with its progress bar, and
// a done or failed page. The install runs on one worker thread that reports
// progress and its result through queued calls; its in-use question waits
// on the window thread. Everything here runs on the GUI thread.

#include "installer/engine.h"

namespace pellium::installer {

// Makes the application object and the window, runs until the window is
// closed, and gives the program's exit code.
SetupResult run_setup_window(const SetupOptions& options, int argc, char** argv);

}  // namespace pellium::installer
