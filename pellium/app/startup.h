#pragma once
// The program's way in: the self-check, the default surface format, the
// application's identity, developer mode, the dark look, and the rule of one
// running copy per user: a second launch hands over to the first (which
// brings its window back) and ends. Everything here runs on the thread that
// started the process, which becomes the GUI thread, but the loading of the
// OpenGL driver and the making of the 8-bit colour table, each on a thread
// of its own while the window is built.

#include <string>
#include <vector>

#include "pellium/app/instance.h"

class QApplication;

namespace pellium::app {

// The shell's style sheet: twelve rules, followed in the application's sheet
// by the brand's.
extern const char* const QSS;

// True when an argument after the program's name is exactly `flag`.
bool has_switch(const std::vector<std::string>& args, const std::string& flag);
// Developer mode: "--dev" among the arguments, or ORVANE_DEV not empty.
bool dev_mode(const std::vector<std::string>& args);
// The arguments without any exact "--dev" (the program's name stays first).
std::vector<std::string> without_dev(const std::vector<std::string>& args);

// The toolkit's tray balloon paints itself pale yellow and means its text
// to be black; under the dark palette its labels would take the palette's
// light grey. One rule gives them the balloon's own black.
extern const char* const BALLOON_QSS;

// The style sheet: the shell's, the brand's, then the balloon's rule.
void apply_style(QApplication& app);
// The program's whole look: the style "Fusion", the eleven dark colours and
// the style sheet.
void install_look(QApplication& app);

// The start-up routine: the exit code of the run.
int main(int argc, char** argv);

}  // namespace pellium::app
