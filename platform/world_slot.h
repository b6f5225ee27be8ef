#pragma once
// The current world of a platform layer: one per process, made on first use
// (the real one), replaced by tests; callable from any thread.

#include <memory>
#include <mutex>

namespace pellium::platform {

template <class World>
class WorldSlot {
 public:
  // The current world; `make` gives the real one when none is set.
  template <class Make>
  std::shared_ptr<World> get(Make make) {
    std::lock_guard lock(mu_);
    if (!world_) world_ = make();
    return world_;
  }
  // nullptr goes back to the real world at the next get.
  void set(std::shared_ptr<World> w) {
    std::lock_guard lock(mu_);
    world_ = std::move(w);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<World> world_;
};

}  // namespace pellium::platform
