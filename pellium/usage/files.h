#pragma once
// The profile folder's files: where the folder lies, the whole-file writer,
// tolerant reads, deletes, the one-byte lock files that tell a running
// session's report from one a crashed program left, and the install id.
// None of these holds state or a lock of its own; any thread may call them.
// File operations go through a FileOps so that tests can refuse a replace,
// keep a file on delete, fail a write or hold a write at a barrier.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pellium/base/json.h"

namespace pellium::usage {

// The calls the writer and the deletes make. Each gives 0 or an errno.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates or truncates `path` and writes `text` whole.
  virtual int write_file(const std::string& path, const std::string& text);
  // Moves `from` over `to` in one step.
  virtual int replace(const std::string& from, const std::string& to);
  virtual int unlink(const std::string& path);
  // The wait between refused replaces.
  virtual void wait(double seconds);
};

// The real calls, shared.
std::shared_ptr<FileOps> real_files();

// The writers' two JSON forms: the sent one-line form and the indented one
// of usage.json and install.json. Both ASCII only.
JsonStyle wire_style();
JsonStyle file_style();

// `appdata` when not empty, else a non-empty APPDATA, else the config
// folder (XDG_CONFIG_HOME, else ~/.config); then Orvane/profile.
std::string profile_dir(const std::optional<std::string>& appdata = std::nullopt);

// Writes `text` to `path` + ".tmp" and moves it over `path`; a replace the
// system refuses for access or sharing is tried three times (0.05, 0.10,
// 0.15 s apart), then the text is written in place. Raises
// std::system_error when it cannot write.
void _write(const std::string& path, const std::string& text, FileOps& ops);
// Bytes each kind of usage file may hold. A report's sent form is at most
// MAX_BYTES (half a MiB), its indented form a little more; install.json and
// the markers hold an id.
inline constexpr std::uint64_t REPORT_FILE_MAX = std::uint64_t{4} << 20;
inline constexpr std::uint64_t INSTALL_FILE_MAX = 64 * 1024;
inline constexpr std::uint64_t MARKER_FILE_MAX = 4 * 1024;

// What reading a usage file gave: its bytes, or nothing (missing or
// unreadable). `refused` when the path holds what is no such file at all (a
// pipe, a device, a folder, a file larger than `max_bytes`): it is never
// read (a pipe would block for ever, a device fill memory), the log says
// so, and callers leave it where it is. Never raises.
struct FileText {
  std::optional<std::string> text;
  bool refused = false;
};
FileText _read_text(const std::string& path, std::uint64_t max_bytes);
// The JSON object in the file, or nothing (missing, refused as _read_text
// says, unreadable, not UTF-8, not JSON, not an object). Never raises.
std::optional<Json> _read(const std::string& path, std::uint64_t max_bytes = REPORT_FILE_MAX);
void _remove(const std::string& path, FileOps& ops);
// True when the file is gone (or never was), false when it is still there.
bool _delete(const std::string& path, FileOps& ops);
// (true, fd) when this process now holds byte 0 of `path`; (false, -1) when
// another holder has it or when the file cannot be opened at all (a lock
// that cannot be made guards nothing, so nobody may touch its report).
// Open-file-description locks: two holders in one process conflict too.
std::pair<bool, int> _lock(const std::string& path);
// Releases and closes; -1 does nothing. Never raises.
void _unlock(int fd);

// The install id from install.json, made and written anew (indent 1) when
// missing or malformed; `new_id`, not written, when what is there is no
// install file at all (see _read_text). Raises std::system_error when it
// cannot be written.
std::string install_id(const std::string& folder, FileOps& ops, const std::string& new_id, const std::string& now_iso);

// Seconds since 1970 of the file's last modification, or nothing.
std::optional<double> _mtime(const std::string& path);
bool _set_mtime(const std::string& path, double seconds);
std::string _join(const std::string& folder, const std::string& name);

}  // namespace pellium::usage
