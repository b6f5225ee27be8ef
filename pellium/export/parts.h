#pragma once
// The picture-only side files (".video-part.mp4") of exports in progress.
// Each export that writes one holds a record of it while it runs: a small
// file naming the part, locked by the export's process for as long as it
// lives. An export that is killed leaves its record unlocked, and the next
// start removes that part and the record; a part whose record is locked
// belongs to a running export and is never touched, and a recording's part
// (which may hold seconds worth keeping) has no record at all.
//
// Threads: a PartClaim is made and destroyed on any one thread;
// sweep_parts runs on any thread.

#include <string>
#include <vector>

#include "pellium/base/regular_file.h"

namespace pellium::exporter {

// $XDG_STATE_HOME/Orvane/export-parts (~/.local/state when unset).
std::string part_records_folder();

class PartClaim {
 public:
  // Records `part` (an absolute path ending in ".video-part.mp4") in
  // `folder` (made when missing) for as long as this lives. A record that
  // cannot be made costs only the clean-up after a crash: nothing raises,
  // and recorded() says false.
  PartClaim(const std::string& folder, const std::string& part);
  ~PartClaim();
  PartClaim(const PartClaim&) = delete;
  PartClaim& operator=(const PartClaim&) = delete;

  bool recorded() const { return fd_.get() >= 0; }

 private:
  FileDescriptor fd_;  // the record, locked
  std::string record_;
};

// Removes every part whose record no living process holds, and those
// records; a record that names no part file of this user's (a link, a
// folder, another name) loses only the record. The parts removed.
std::vector<std::string> sweep_parts(const std::string& folder);

}  // namespace pellium::exporter
