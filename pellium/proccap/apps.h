#pragma once
// The programs that play sound: one entry per executable name among the
// audio sessions of the active outputs, named by the description in the
// executable's version resource (or its file name without the extension),
// carrying the root of a process that owns one of the program's sessions.
// Playing programs come first; this program's own tree never appears.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellium/proccap/proctree.h"

namespace pellium::proccap {

struct AudioAppEntry {
  std::string exe;   // executable name of the first session's process, case as reported
  std::string name;  // display name, never empty
  std::uint32_t pid; // root of a process that owns one of the sessions
  bool active;       // some session of the program is active
  bool operator==(const AudioAppEntry&) const = default;
};

// The list, sorted: active entries first, then by lower-cased name in code
// point order. Takes tens of milliseconds: never call it on the GUI thread.
// Raises when the sessions or the process list cannot be read at all.
std::vector<AudioAppEntry> list_audio_apps();

// (process id, active) of every session of every active output, in endpoint
// order, then session order. On a thread in the multithreaded apartment.
struct SessionPair {
  Pid pid;
  bool active;
};
std::vector<SessionPair> _sessions();

// The file description in an executable's version resource, or nullopt.
// Remembered per path for the rest of the run.
std::optional<std::string> _file_description(const std::string& path);

// The display-name rule for an executable name without a description: the
// text before its last dot, unless there is none or only dots precede it.
std::string _strip_extension(const std::string& exe);

}  // namespace pellium::proccap
