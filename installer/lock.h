#pragma once
// One setup or uninstaller at a time: an exclusive lock on a file of
// root's in a folder only root may change, held from the start of a run
// to its end, so that no run removes or renames what another is still
// building. Taken on the main thread before the run's road; released when
// the lock object goes (the system also drops it when the process ends,
// however it ends).

#include <string>

#include "installer/engine.h"

namespace pellium::installer {

inline constexpr const char* LOCK_NAME = "orvane-setup.lock";
inline constexpr const char* BUSY_MESSAGE =
    "Another Orvane setup or uninstall is running. Try again when it has finished.";
// How long a run waits for another to finish before it gives up.
inline constexpr int LOCK_WAIT_MS = 5000;
inline constexpr int LOCK_POLL_MS = 100;

// The folder of the lock file: as root "/run" (under ORVANE_SETUP_ROOT
// when set); as a user their runtime folder, else their cache folder
// ("" when they have neither: the run then goes unlocked).
std::string lock_folder();

class SetupLock {
 public:
  SetupLock() = default;
  ~SetupLock();
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

  // Takes the lock, waiting up to LOCK_WAIT_MS while another run holds it:
  // Done, Busy (another run still holds it) or Failed (the lock file
  // cannot be used); `message` says why when it is not Done.
  SetupResult take(std::string& message);

 private:
  int fd_ = -1;
};

}  // namespace pellium::installer
