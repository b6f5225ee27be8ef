#pragma once
// Process trees. A program that runs as several processes is represented by
// its root: the top-most process reached from one of its processes through
// an unbroken chain of parents of the same executable name. Capturing the
// root's tree captures the whole program. Executable names are compared
// lower-cased with the full Unicode mapping. A process's start time tells a
// process id that the system has reused from the process it named before.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace pellium::proccap {

using Pid = process::Pid;

struct ProcessInfo {
  Pid parent;       // 0 when the process has none
  std::string exe;  // file name of the executable, as reported; "" when it cannot be read
};
// Every process by id, ascending.
using ProcessMap = std::map<Pid, ProcessInfo>;

// Lower case by the full Unicode mapping (not merely A-Z), UTF-8 in and out.
std::string _lower(std::string_view s);

// An executable name as names are compared: lower-cased, without one final
// ".exe", so that a name given the Windows way ("Spotify.exe") finds the
// program whose executable here has no extension ("spotify"). The engine's
// attach, the source list and the usage report all compare names through
// it, so a list never shows one program twice under two spellings.
std::string exe_key(std::string_view exe);
// Two executable names name the same program.
bool same_exe(std::string_view a, std::string_view b);

// The process map, from one snapshot of the process list; raises
// std::runtime_error only when the process list cannot be read at all.
ProcessMap _proc_map();

// The root of `pid` within `m`; a pid missing from `m` is its own root.
Pid _root_in(const ProcessMap& m, Pid pid);

// An open process for the root of `proc`, from a fresh map; `proc` itself
// when the root cannot be opened.
process::ProcessHandle _walk_root(process::ProcessHandle proc);

// The root chosen for an executable name (compared by exe_key): a tree holding one of `prefer`
// first, then the tree with the most processes of that name, then the
// oldest root. nullopt when no running process bears the name.
std::optional<Pid> root_pid(const std::string& exe, const std::vector<Pid>& prefer = {});

// The start time of a process in seconds since 1970, the same on every
// read; nullopt when it has ended or its start time cannot be read.
std::optional<double> process_started(Pid pid);

}  // namespace pellium::proccap
