/*
 * Declares the World that works on the real system. It has no data members: what lasts between
 * calls lives in the kernel, as files, open descriptors and locks. Some calls find their target by
 * path each time, others start from an open descriptor. A caller doing several steps in one folder
 * opens it with open_folder_path or open_folder, hands the descriptor to the _at calls and gives
 * it back with close.
 */
#pragma once
// The real file system and process facts of Linux, for the installer programs.

#include "platform/files/files.h"

namespace pellium::files {

// Descriptors handed out belong to the caller; an OpenFd on the same world closes them at the end
// of its scope.
class LinuxFiles : public World {
 public:
  int stat(const std::string& path, Stat* out) override;
  int stat_follow(const std::string& path, Stat* out) override;
  int free_bytes(const std::string& path, std::uint64_t* out) override;
  int mkdir(const std::string& path) override;
  int rename(const std::string& from, const std::string& to) override;
  int rename_replace(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int rmdir(const std::string& path) override;
  int list(const std::string& folder, std::vector<DirEntry>* out) override;
  int create(const std::string& path, int* fd) override;
  // Success means the kernel has taken the bytes; call fsync before counting on them after a
  // crash.
  int write(int fd, const void* data, std::size_t n) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int set_mtime(const std::string& path, std::time_t t) override;
  int chmod(const std::string& path, std::uint32_t mode) override;
  int chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) override;
  int access_write(const std::string& path) override;
  int append(const std::string& path, std::string_view bytes) override;
  int read(const std::string& path, std::string* out) override;
  int open_folder_path(const std::string& path, int* fd) override;
  int create_new(const std::string& path, std::uint32_t mode, int* fd) override;
  int open_folder(int folder, const std::string& name, int* fd) override;
  int stat_fd(int fd, Stat* out) override;
  int stat_at(int folder, const std::string& name, Stat* out) override;
  std::string fd_path(int fd) override;
  int list_at(int folder, std::vector<DirEntry>* out) override;
  // The parent folder stays the one that was opened, even if its path is renamed or replaced
  // meanwhile.
  int create_at(int folder, const std::string& name, std::uint32_t mode, int* fd) override;
  int read_at(int folder, const std::string& name, std::string* out) override;
  int open_lock_at(int folder, const std::string& name, int* fd) override;
  int try_lock(int fd) override;
  int unlink_at(int folder, const std::string& name, bool is_folder) override;
  int rename_at(int folder, const std::string& from, const std::string& to) override;
  int fchmod(int fd, std::uint32_t mode) override;
  int fchown(int fd, std::uint32_t uid, std::uint32_t gid) override;
  int set_mtime_fd(int fd, std::time_t t) override;
  int real_path(const std::string& path, std::string* out) override;
  std::string current_folder() override;
  std::string self_path() override;
  std::optional<std::string> env(const std::string& name) override;
  std::optional<User> user(const std::string& name) override;
  std::uint32_t effective_uid() override;
  std::uint32_t pid() override;
  // Counts from an arbitrary start, so use it for differences between two calls.
  std::uint32_t tick_ms() override;
  void wait_ms(int ms) override;
};

}  // namespace pellium::files
