#pragma once
// The program's way in: the self-check, the default surface format, the
// application's identity, developer mode, the dark look, and the rule of one
// running copy per user: a second launch hands over to the first (which
// brings its window back) and ends. Everything here runs on the thread that
// started the process, which becomes the GUI thread.

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QLocalServer;

namespace pellium::app {

// The shell's style sheet: twelve rules, followed in the application's sheet
// by the brand's.
extern const char* const QSS;

// The single-instance name: "Pellium.Ring.Zuve.v3.2.0." and the user's name
// (USERNAME, else USER, else "user"), as a full path in XDG_RUNTIME_DIR when
// that is set (a folder only the user may enter).
QString instance_name();

// Milliseconds a second launch waits to connect and to write.
inline constexpr int CONNECT_WAIT_MS = 500;
inline constexpr int WRITE_WAIT_MS = 500;

// True when an argument after the program's name is exactly `flag`.
bool has_switch(const std::vector<std::string>& args, const std::string& flag);
// Developer mode: "--dev" among the arguments, or ORVANE_DEV not empty.
bool dev_mode(const std::vector<std::string>& args);
// The arguments without any exact "--dev" (the program's name stays first).
std::vector<std::string> without_dev(const std::vector<std::string>& args);

// Asks a running copy to come back: true when one answered within
// CONNECT_WAIT_MS (it was sent "show"), false when none runs.
bool hand_over(const QString& name);
// The server of the first copy. A stale socket of that name is removed only
// when connecting to it was refused; a live copy that was slow to answer
// keeps its own, and this copy then does not listen. Listening failing is
// not reported.
std::unique_ptr<QLocalServer> listen_instance(const QString& name);

// The eleven dark colours and the style sheet.
void apply_style(QApplication& app);

// The start-up routine: the exit code of the run.
int main(int argc, char** argv);

}  // namespace pellium::app
