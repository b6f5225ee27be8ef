#pragma once
// The file-system calls of the installer programs, each giving 0 or the
// errno of its failure, plus the few process facts they need (their own
// path, environment values, user accounts) and the waits between retries.
// The Linux world makes the real calls; the scripted world (scripted_files.h)
// makes the same calls but lets a test fail chosen ones and skips the waits.
// Worlds may be called from any thread.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellium::files {

struct Stat {
  bool is_dir = false;
  bool is_link = false;  // the path itself is a symbolic link (not followed)
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  std::time_t mtime = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool is_file = false;  // a regular file
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t links = 0;  // hard links to it
};

// The most bytes read() and read_at() give: the files they read are
// small texts of the installer's own or of the installing user's.
inline constexpr std::size_t READ_LIMIT = 64 * 1024;

// The `folder` of the descriptor-relative calls that stands for the
// current folder: the name is then a path.
inline constexpr int AT_PATH = -100;

struct DirEntry {
  std::string name;
  bool is_dir = false;   // a real folder (a link to one is not)
  bool is_link = false;
};

struct User {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
};

class World {
 public:
  virtual ~World() = default;
  // lstat: the path itself, links not followed.
  virtual int stat(const std::string& path, Stat* out) = 0;
  // stat: links followed, so a link and its target give one dev/ino.
  virtual int stat_follow(const std::string& path, Stat* out) = 0;
  // statvfs: the bytes an unprivileged user may still write on the volume
  // that holds the path.
  virtual int free_bytes(const std::string& path, std::uint64_t* out) = 0;
  virtual int mkdir(const std::string& path) = 0;
  // A move that never replaces an existing target.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // A move over an existing file.
  virtual int rename_replace(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  virtual int rmdir(const std::string& path) = 0;
  virtual int list(const std::string& folder, std::vector<DirEntry>* out) = 0;
  // Creates or truncates a file for writing (mode 0644); *fd gets its descriptor.
  virtual int create(const std::string& path, int* fd) = 0;
  // Writes all n bytes or fails; a short write gives EIO.
  virtual int write(int fd, const void* data, std::size_t n) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int set_mtime(const std::string& path, std::time_t t) = 0;
  virtual int chmod(const std::string& path, std::uint32_t mode) = 0;
  virtual int chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) = 0;
  // Whether the calling process may write into the folder.
  virtual int access_write(const std::string& path) = 0;
  // Appends bytes to a file, creating it (0644) when missing. Only a
  // regular file of the process's own user with no other hard link is
  // written: a link at the path (ELOOP), a pipe or device (EINVAL) or
  // another user's file (EPERM) is refused at once, never waited on. The
  // folders on the way are opened as open_folder_path opens them (a link
  // another user could have made or changed: ELOOP).
  virtual int append(const std::string& path, std::string_view bytes) = 0;
  // Reads a regular file of at most READ_LIMIT bytes (EFBIG beyond), not
  // through a link at its last part (ELOOP) and never waiting on a pipe or
  // device (EINVAL): a file another user may have put there can neither
  // hold the caller up nor fill its memory.
  virtual int read(const std::string& path, std::string* out) = 0;
  // Opens an absolute folder path from "/" down, one folder at a time: a
  // link on the way is followed only when it belongs to root or the
  // process's own user and lies in a folder only they may change; any
  // other link gives ELOOP.
  virtual int open_folder_path(const std::string& path, int* fd) = 0;

  // The calls that root's installer programs make where another user might
  // have put a link: none of them follows a link at the name it is given.
  // A new file (mode as given) for writing: fails (EEXIST) when anything,
  // a dangling link included, is there already.
  virtual int create_new(const std::string& path, std::uint32_t mode, int* fd) = 0;
  // Opens a folder to work inside it (O_DIRECTORY|O_NOFOLLOW): a link at
  // `name` fails (ELOOP or ENOTDIR). `folder` is a descriptor of this call
  // or AT_PATH; the descriptor is given back with close().
  virtual int open_folder(int folder, const std::string& name, int* fd) = 0;
  virtual int stat_fd(int fd, Stat* out) = 0;
  // The name inside the folder itself, links not followed.
  virtual int stat_at(int folder, const std::string& name, Stat* out) = 0;
  // Where an open descriptor really is (every link resolved); "" when
  // the system cannot say.
  virtual std::string fd_path(int fd) = 0;
  virtual int list_at(int folder, std::vector<DirEntry>* out) = 0;
  // create_new inside an open folder.
  virtual int create_at(int folder, const std::string& name, std::uint32_t mode, int* fd) = 0;
  // Reads a regular file inside an open folder (a link, a pipe or a device
  // is refused without waiting: EINVAL or ELOOP; more than READ_LIMIT
  // bytes: EFBIG).
  virtual int read_at(int folder, const std::string& name, std::string* out) = 0;
  // Opens the lock file `name` inside an open folder for an exclusive lock,
  // creating it (0644) when missing, never through a link: only a regular
  // file of the process's own user with no other hard link is used (else
  // ELOOP, EINVAL or EPERM).
  virtual int open_lock_at(int folder, const std::string& name, int* fd) = 0;
  // Takes the exclusive lock of a file opened by open_lock_at without
  // waiting: 0, or EWOULDBLOCK while another open of it holds the lock.
  // The lock goes with the descriptor (close, or the process's end).
  virtual int try_lock(int fd) = 0;
  // Removes a file or a link (`is_folder` false) or an empty folder.
  virtual int unlink_at(int folder, const std::string& name, bool is_folder) = 0;
  // A move inside one open folder over an existing file.
  virtual int rename_at(int folder, const std::string& from, const std::string& to) = 0;
  virtual int fchmod(int fd, std::uint32_t mode) = 0;
  virtual int fchown(int fd, std::uint32_t uid, std::uint32_t gid) = 0;
  virtual int set_mtime_fd(int fd, std::time_t t) = 0;
  // realpath: every link and "." or ".." resolved; the path must exist.
  virtual int real_path(const std::string& path, std::string* out) = 0;
  // The process's current folder, its own executable's path.
  virtual std::string current_folder() = 0;
  virtual std::string self_path() = 0;
  virtual std::optional<std::string> env(const std::string& name) = 0;
  virtual std::optional<User> user(const std::string& name) = 0;
  virtual std::uint32_t effective_uid() = 0;
  virtual std::uint32_t pid() = 0;
  virtual std::uint32_t tick_ms() = 0;
  // The wait between two tries of a retry loop.
  virtual void wait_ms(int ms) = 0;
};

// An open descriptor of a world, closed when it goes out of scope.
struct OpenFd {
  World& world;
  int fd = -1;
  explicit OpenFd(World& w, int f = -1) : world(w), fd(f) {}
  ~OpenFd() {
    if (fd >= 0) world.close(fd);
  }
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
};

// The current world: the Linux world unless a test injected another.
std::shared_ptr<World> world();
// Injects a world (tests); nullptr goes back to the Linux world.
void set_world(std::shared_ptr<World> w);

}  // namespace pellium::files
