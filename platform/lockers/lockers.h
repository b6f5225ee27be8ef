#pragma once
// Which other processes hold files open: the installer's stand-in for the
// Restart Manager. One scan looks at every other process's open descriptors
// (/proc/<pid>/fd), mapped files (/proc/<pid>/maps) and executable
// (/proc/<pid>/exe) and gives each held file by device and inode with the
// process that holds it. The scripted world (scripted_lockers.h) holds the
// files a test names. Worlds may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellium::lockers {

struct Hold {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t pid = 0;
};

class World {
 public:
  virtual ~World() = default;
  // Every file that another process holds now, once per holding process.
  virtual std::vector<Hold> scan() = 0;
};

// The current world: /proc unless a test injected another.
std::shared_ptr<World> world();
void set_world(std::shared_ptr<World> w);

// The processes of one scan that hold the file (dev, ino), in scan order,
// each once.
std::vector<std::uint32_t> holders_of(const std::vector<Hold>& scan, std::uint64_t dev, std::uint64_t ino);

class ProcLockers : public World {
 public:
  std::vector<Hold> scan() override;
};

}  // namespace pellium::lockers
