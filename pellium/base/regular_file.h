#pragma once
// Files that must be plain files on disk before anything reads them: a pipe
// or a device at the path (a link to /dev/zero or /dev/urandom, say) never
// ends, so reading it would block or fill memory for ever. The path is
// looked at before it is opened, so that no device is ever opened; it is
// opened without blocking, so that one swapped for a pipe meanwhile cannot
// hang the open; and the descriptor itself is checked, so that what is read
// is what was checked. Any thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace pellium {

// An open descriptor, closed with the object.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The path names something other than a regular file.
class NotRegularFile : public std::runtime_error {
 public:
  NotRegularFile(const std::string& path, bool folder);
  bool folder() const { return folder_; }

 private:
  bool folder_;
};

// A regular file larger than its reader takes.
class FileTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegularFile {
  FileDescriptor fd;    // open for reading, blocking reads, close-on-exec
  std::uint64_t bytes;  // its size when it was opened
};

// Opens `path` (links followed) for reading when it is a regular file.
// Raises NotRegularFile, or std::system_error with the system's error number
// when it cannot be looked at or opened.
RegularFile open_regular(const std::string& path);

// The whole of the regular file at `path`, when it holds at most
// `max_bytes` (counted as it is read, so a file that grows meanwhile is
// still bounded). Raises as open_regular does, FileTooLarge past the bound,
// std::system_error when a read fails.
std::string read_regular(const std::string& path, std::uint64_t max_bytes);

}  // namespace pellium
