#include "installer/lock.h"

#include <cerrno>

#include "platform/files/files.h"

namespace pellium::installer {

std::string lock_folder() {
  auto world = files::world();
  if (world->effective_uid() == 0) {
    auto v = world->env("ORVANE_SETUP_ROOT");
    std::string root = v ? *v : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/run";
  }
  // A user's own run (a "/D=" folder of theirs) only meets their own runs.
  const std::string log = default_log_path();
  return log.empty() ? std::string() : parent_folder(log);
}

SetupLock::~SetupLock() {
  if (fd_ >= 0) files::world()->close(fd_);
}

SetupResult SetupLock::take(std::string& message) {
  auto world = files::world();
  const std::string wanted = lock_folder();
  std::string folder, why;
  // A user with neither a runtime nor a cache folder runs unlocked: only
  // their own runs could meet there, in a folder of their own.
  if (wanted.empty()) return SetupResult::Done;
  if (!resolve_trusted_folder(wanted, folder, why)) {
    message = why;
    return SetupResult::Failed;
  }
  const std::string path = join_path(folder, LOCK_NAME);
  auto failed = [&](int e) {
    message = format_wide("Could not take the setup lock %s: %s", path.c_str(), windows_error_text(e).c_str());
    return SetupResult::Failed;
  };
  if (int e = create_folder_tree(folder)) return failed(e);
  files::OpenFd dir{*world};
  if (int e = world->open_folder(files::AT_PATH, folder, &dir.fd)) return failed(e);
  // The file is never removed: a run that unlinked it could hand the next
  // one a new file while a third still waits on the old.
  if (int e = world->open_lock_at(dir.fd, LOCK_NAME, &fd_)) return failed(e);
  for (int waited = 0;; waited += LOCK_POLL_MS) {
    int e = world->try_lock(fd_);
    if (e == 0) return SetupResult::Done;
    if (e != EWOULDBLOCK) return failed(e);
    if (waited >= LOCK_WAIT_MS) break;
    world->wait_ms(LOCK_POLL_MS);
  }
  world->close(fd_);
  fd_ = -1;
  message = BUSY_MESSAGE;
  return SetupResult::Busy;
}

}  // namespace pellium::installer
