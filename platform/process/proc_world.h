#pragma once
// Process facts from Linux's /proc. A snapshot reads every /proc/<pid>/stat
// once; the creation time is the boot time (read once per run, so that two
// reads agree) plus the start tick; a zombie counts as ended.

#include "platform/process/process.h"

namespace pellium::process {

class ProcWorld : public World {
 public:
  Pid current_pid() override;
  std::optional<std::vector<SnapshotEntry>> snapshot() override;
  std::vector<Pid> process_ids() override;
  Fact<std::string> image_path(Pid pid) override;
  Fact<Pid> parent(Pid pid) override;
  std::optional<double> creation_time(Pid pid) override;
  ProcessHandle open(Pid pid) override;
  const VersionLibrary* version_library() override;
};

}  // namespace pellium::process
