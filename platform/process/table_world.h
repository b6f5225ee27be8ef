#pragma once
// Process facts from a table that a test fills: processes with parents,
// executable paths and creation times, facts that refuse, a snapshot or a
// process list that cannot be read, and version resources of files.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace pellium::process {

// The version resource of one file.
struct VersionResource {
  // The words of "\VarFileInfo\Translation" (language, code page, ...); an
  // odd count is allowed. Absent: the resource has no translation table.
  std::optional<std::vector<std::uint16_t>> translation;
  // String values by sub-block ("\StringFileInfo\040904b0\FileDescription").
  struct Text {
    std::u16string units;  // the stored UTF-16 units, a terminator only if written here
    std::uint32_t length;  // the length VerQueryValueW reports, in units
  };
  std::map<std::string, Text> strings;

  // A terminated description under the sub-block of `lang_codepage`
  // ("040904b0"): its length counts the terminator, as Windows reports it.
  VersionResource& describe(const std::string& lang_codepage, const std::u16string& text);
};

class TableWorld : public World {
 public:
  struct Process {
    Pid parent = 0;
    std::string path;                // "" with path_denied: the name cannot be read
    std::optional<double> started;   // nullopt: the creation time cannot be read
    bool path_denied = false;
  };

  explicit TableWorld(Pid own_pid = 1000) : own_(own_pid) {}

  void add(Pid pid, Pid parent, std::string path, std::optional<double> started = 0.0);
  void add(Pid pid, Process p);
  void remove(Pid pid);
  bool has(Pid pid) const;
  void set_current_pid(Pid pid);
  void set_snapshot_fails(bool fails);
  void set_listing_fails(bool fails);
  void set_version(const std::string& path, VersionResource res);
  void set_version_library_missing(bool missing);
  // GetFileVersionInfoW calls so far.
  int version_reads() const;
  // snapshot() and creation_time() calls so far.
  int snapshots() const;
  int creation_reads() const;

  Pid current_pid() override;
  std::optional<std::vector<SnapshotEntry>> snapshot() override;
  std::vector<Pid> process_ids() override;
  Fact<std::string> image_path(Pid pid) override;
  Fact<Pid> parent(Pid pid) override;
  std::optional<double> creation_time(Pid pid) override;
  ProcessHandle open(Pid pid) override;
  const VersionLibrary* version_library() override;

 private:
  class Library;
  friend class Library;

  mutable std::mutex mu_;
  Pid own_;
  std::map<Pid, Process> procs_;
  std::map<std::string, VersionResource> versions_;
  bool snapshot_fails_ = false, listing_fails_ = false, library_missing_ = false;
  mutable int version_reads_ = 0;
  int snapshots_ = 0;
  int creation_reads_ = 0;
  std::shared_ptr<Library> library_;
};

}  // namespace pellium::process
