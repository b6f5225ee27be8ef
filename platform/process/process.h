#pragma once
// Process facts as the capture code asks Windows for them: one snapshot of
// every process with its parent, the running process ids, each process's
// executable path and creation time, open process handles, and the version
// resources of executable files. The facts come from the current world:
// /proc for real use (the default), a table that a test fills (table_world.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellium::process {

using Pid = std::uint32_t;

// One process of a snapshot.
struct SnapshotEntry {
  Pid pid;
  Pid parent;  // 0 when the process has none
};

// How a question about one process went: answered, refused (access denied),
// or the process is not there (it never was, or it has ended).
enum class Access { ok, denied, gone };

template <class T>
struct Fact {
  Access access = Access::gone;
  T value{};
};

// An open process. While it is open its id names that process and no other.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(Pid pid, int fd) : pid_(pid), fd_(fd), valid_(true) {}
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  bool valid() const { return valid_; }
  Pid pid() const { return pid_; }

 private:
  Pid pid_ = 0;
  int fd_ = -1;  // a pidfd in the /proc world, -1 in the table world
  bool valid_ = false;
};

// The three functions of the system library "version". Lengths are in bytes
// for "\VarFileInfo\Translation" and in UTF-16 units (the terminator counted)
// for string values; the buffer VerQueryValueW gives points into `block`.
class VersionLibrary {
 public:
  virtual ~VersionLibrary() = default;
  virtual std::uint32_t GetFileVersionInfoSizeW(const std::string& path, std::uint32_t* handle) const = 0;
  virtual bool GetFileVersionInfoW(const std::string& path, std::uint32_t handle, std::uint32_t size,
                                   void* block) const = 0;
  virtual bool VerQueryValueW(const void* block, const std::string& sub_block, const void** buffer,
                              std::uint32_t* length) const = 0;
};

class World {
 public:
  virtual ~World() = default;
  virtual Pid current_pid() = 0;
  // One snapshot of every process with its parent; nullopt when none can be taken.
  virtual std::optional<std::vector<SnapshotEntry>> snapshot() = 0;
  // The running process ids in ascending order; throws std::runtime_error
  // when the process list cannot be read at all.
  virtual std::vector<Pid> process_ids() = 0;
  // The full path of the process's executable file.
  virtual Fact<std::string> image_path(Pid pid) = 0;
  // The parent id read from the process itself (0 when it has none).
  virtual Fact<Pid> parent(Pid pid) = 0;
  // Creation time in seconds since 1970-01-01 UTC; equal on every read for
  // one process; nullopt when it has ended or refuses.
  virtual std::optional<double> creation_time(Pid pid) = 0;
  // An open process; not valid when it has ended or refuses.
  virtual ProcessHandle open(Pid pid) = 0;
  // The version library, or nullptr when it cannot be loaded.
  virtual const VersionLibrary* version_library() = 0;
};

// The current world: the /proc world unless a test injected another.
std::shared_ptr<World> world();
// Injects a world (tests); nullptr goes back to /proc.
void set_world(std::shared_ptr<World> w);

// The last component of a path ("" for "").
std::string file_name(const std::string& path);

}  // namespace pellium::process
