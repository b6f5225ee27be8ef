/*
 * Passes ownership of process descriptors between handles and supplies the current world. world()
 * prefers an injected world; otherwise it builds one ProcWorld on first need and shares it from
 * then on, so clearing the injection with null brings that same instance back.
 */
#include "platform/process/process.h"

#include <unistd.h>

#include <mutex>

#include "platform/process/proc_world.h"

namespace pellium::process {

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept : pid_(o.pid_), fd_(o.fd_), valid_(o.valid_) {
  // Without this both destructors would close the same descriptor; pid_ stays readable in the
  // emptied handle.
  o.fd_ = -1;
  o.valid_ = false;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = o.pid_;
    fd_ = o.fd_;
    valid_ = o.valid_;
    o.fd_ = -1;
    o.valid_ = false;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string file_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

struct Current {
  std::mutex mu;
  std::shared_ptr<World> injected;
};
Current& current() {
  // Never deleted, so the mutex outlives every static destructor that might still call world().
  static auto* c = new Current;
  return *c;
}

}  // namespace

std::shared_ptr<World> world() {
  {
    auto& c = current();
    std::lock_guard lock(c.mu);
    if (c.injected) return c.injected;
  }
  static auto* w = new std::shared_ptr<World>(std::make_shared<ProcWorld>());
  return *w;
}

void set_world(std::shared_ptr<World> w) {
  auto& c = current();
  std::lock_guard lock(c.mu);
  c.injected = std::move(w);
}

}  // namespace pellium::process
