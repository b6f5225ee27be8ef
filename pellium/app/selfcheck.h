#pragma once
// The self-check report: what this build can do, as a short JSON text, for
// testing a built or installed program without opening a window. Runs on
// the thread that started the process, before anything else of the program.

#include <string>
#include <vector>

namespace pellium::app {

// The report for the media controls' answer: eight lines ending in CR LF
// (the last without one), one blank of indent per level, ASCII only.
std::string selfcheck_report(bool ok, const std::string& info);

// Writes the report, to the file named by the argument after the first
// "--selfcheck" (replacing it; no final line break) or else to standard
// output (with a final line break), and gives the exit code: 0 when the
// media controls can be read, 1 when not or when the file cannot be written.
// `args` is the whole argument list, the program first. Makes at most a
// QCoreApplication (for the session bus), never a window.
int _selfcheck(const std::vector<std::string>& args);

}  // namespace pellium::app
