/*
 * Carries out the World calls with Linux system calls and turns their failures into errno values.
 * A slot shared by world() and set_world() holds the current world, with a LinuxFiles as the
 * fallback. Where another user may have planted something, a file is opened without following a
 * link or waiting, then checked through its descriptor, so a swap of the name after the open
 * changes nothing. read and read_at hand their descriptor to read_all, which closes it; append
 * goes through open_folder_path first and then the member write.
 */
#include "platform/files/linux_files.h"

#include <sys/statvfs.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include "platform/world_slot.h"

namespace pellium::files {

namespace {

// Pass the system call straight in: errno is read here, and another call in between could
// overwrite it.
int result(int rc) { return rc == 0 ? 0 : errno; }

// A static inside the function is built at first use, safely among threads, so it is ready even
// for code that runs before main.
platform::WorldSlot<World>& slot() {
  static platform::WorldSlot<World> s;
  return s;
}

}  // namespace

// The caller gets a share of the world, so one that set_world replaces lives on until its last
// holder lets go.
std::shared_ptr<World> world() {
  return slot().get([] { return std::shared_ptr<World>(std::make_shared<LinuxFiles>()); });
}

void set_world(std::shared_ptr<World> w) { slot().set(std::move(w)); }

namespace {
// The mask drops the type bits and keeps the set-id and sticky ones: 0100644 gives 0644, 041777
// gives 01777. is_link can come out true only when the caller's stat did not follow links.
void fill(const struct stat& st, Stat* out) {
  out->is_dir = S_ISDIR(st.st_mode);
  out->is_link = S_ISLNK(st.st_mode);
  out->size = static_cast<std::uint64_t>(st.st_size);
  out->mode = st.st_mode & 07777;
  out->mtime = st.st_mtime;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->is_file = S_ISREG(st.st_mode);
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  out->links = st.st_nlink;
}

// Reads a regular file's descriptor to its end (at most READ_LIMIT
// bytes), then closes it. The type and size are taken from the descriptor
// itself, so what is read is what was checked.
int read_all(int f, std::string* out) {
  // Emptied before the checks, so a refused file leaves no earlier text in out.
  out->clear();
  struct stat st {};
  // A size of exactly 65536 passes and 65537 gives EFBIG. The loop below counts again, since files
  // such as those in /proc report size 0 whatever they hold.
  int bad = ::fstat(f, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : st.st_size > static_cast<off_t>(READ_LIMIT) ? EFBIG : 0;
  if (bad) {
    ::close(f);
    return bad;
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(f, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      int e = errno;
      ::close(f);
      return e;
    }
    if (r == 0) break;
    // A file that grows while it is read stops at the limit all the same.
    if (out->size() + static_cast<std::size_t>(r) > READ_LIMIT) {
      ::close(f);
      // The caller gets nothing rather than a text cut off in the middle.
      out->clear();
      return EFBIG;
    }
    out->append(buf, static_cast<std::size_t>(r));
  }
  ::close(f);
  return 0;
}

// Whether a folder only root or the process's own user may change: theirs,
// and writable by nobody else (a sticky folder keeps others from renaming
// or removing what root's user keeps there).
bool trusted_folder(const struct stat& st) {
  const uid_t me = ::geteuid();
  // Group write counts unless the group is root's: 0775 with group 0 is accepted, with group 100
  // refused. The sticky bit excuses both kinds of write, so a root-owned 01777 folder passes.
  const bool others_write = (st.st_mode & 0002) != 0 || ((st.st_mode & 0020) != 0 && st.st_gid != 0);
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == me) && (!others_write || (st.st_mode & 01000) != 0);
}

// The parts of a path between its slashes ("" and "." left out).
std::vector<std::string> path_parts(const std::string& path) {
  // "/a//b/./c" gives a, b, c. A ".." stays in the list and is opened like any other name.
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}
}  // namespace

int LinuxFiles::stat_follow(const std::string& path, Stat* out) {
  struct stat st {};
  // The leading :: picks the system call; the bare name would find the member function.
  if (::stat(path.c_str(), &st) != 0) return errno;
  fill(st, out);
  return 0;
}

// The block count is widened to 64 bits before it is multiplied: 2,000,000 blocks of 4096 bytes
// make 8,192,000,000, more than 32 bits hold.
int LinuxFiles::free_bytes(const std::string& path, std::uint64_t* out) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return errno;
  *out = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  return 0;
}

int LinuxFiles::stat(const std::string& path, Stat* out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  fill(st, out);
  return 0;
}

// The umask still cuts the mode: under 077 the folder gets 0700.
int LinuxFiles::mkdir(const std::string& path) { return result(::mkdir(path.c_str(), 0755)); }

int LinuxFiles::rename(const std::string& from, const std::string& to) {
  // The kernel checks and moves in one step, so no target can appear in between; one that exists
  // gives EEXIST.
  return result(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

int LinuxFiles::rename_replace(const std::string& from, const std::string& to) {
  return result(::rename(from.c_str(), to.c_str()));
}

int LinuxFiles::unlink(const std::string& path) { return result(::unlink(path.c_str())); }
int LinuxFiles::rmdir(const std::string& path) { return result(::rmdir(path.c_str())); }

int LinuxFiles::list(const std::string& folder, std::vector<DirEntry>* out) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return errno;
  out->clear();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, false, false};
    unsigned char type = e->d_type;
    // Some file systems leave the type out of the entry, so it is looked up. Whatever is neither
    // folder nor link counts as DT_REG, as DirEntry tells just those two apart; if the lookup
    // fails, both flags stay false.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((folder + "/" + name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.is_dir = type == DT_DIR;
    entry.is_link = type == DT_LNK;
    out->push_back(std::move(entry));
  }
  ::closedir(d);
  return 0;
}

int LinuxFiles::create(const std::string& path, int* fd) {
  // O_CLOEXEC keeps the descriptor from programs this process starts. The read-ahead advice below
  // is a hint, so its result does not matter.
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0) return errno;
  ::posix_fadvise(f, 0, 0, POSIX_FADV_SEQUENTIAL);
  *fd = f;
  return 0;
}

int LinuxFiles::write(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  // A write may take part of the data: if 60 of 100 bytes go out, p moves on by 60 and the next
  // turn writes 40. With n at 0 no call is made.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no error would otherwise repeat forever.
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int LinuxFiles::fsync(int fd) { return result(::fsync(fd)); }
// Not retried on EINTR: Linux has freed the number by then, and a second close could hit a
// descriptor another thread just got.
int LinuxFiles::close(int fd) { return result(::close(fd)); }

int LinuxFiles::set_mtime(const std::string& path, std::time_t t) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is. The flags value 0 in the call means a link at the path is
  // followed and its target changed.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  return result(::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

int LinuxFiles::chmod(const std::string& path, std::uint32_t mode) {
  return result(::chmod(path.c_str(), mode));
}

int LinuxFiles::chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  return result(::chown(path.c_str(), uid, gid));
}

int LinuxFiles::access_write(const std::string& path) { return result(::access(path.c_str(), W_OK)); }

int LinuxFiles::append(const std::string& path, std::string_view bytes) {
  // The folder is opened from "/" down: O_NOFOLLOW alone guards only the
  // file's own name, and a linked folder on the way would let its owner
  // choose which file of root's the lines go to.
  const auto slash = path.find_last_of('/');
  // Refuses a relative path and one that ends in "/", which names no file. The test of the first
  // character also ensures that a slash was found.
  if (path.empty() || path.front() != '/' || slash == path.size() - 1) return EINVAL;
  int folder = -1;
  // "/log" has its slash at 0 and opens "/"; "/var/log/x" opens "/var/log".
  if (int e = open_folder_path(slash == 0 ? "/" : path.substr(0, slash), &folder)) return e;
  // O_NONBLOCK: a pipe put at the path must not hold the program up (it
  // is refused below, as is anything but our own plain file).
  int f = ::openat(folder, path.c_str() + slash + 1, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   0644);
  // Saved because closing the folder may change errno.
  int opened = errno;
  ::close(folder);
  if (f < 0) return opened;
  struct stat st {};
  // Checked on the open descriptor, before any byte is written. A second hard link would mean the
  // same file is also known by another name.
  int bad = ::fstat(f, &st) != 0 ? errno
            : !S_ISREG(st.st_mode) ? EINVAL
            : st.st_uid != ::geteuid() || st.st_nlink != 1 ? EPERM
                                                            : 0;
  if (bad) {
    ::close(f);
    return bad;
  }
  // The member write, which finishes short writes; O_APPEND puts the bytes at the current end of
  // the file.
  int rc = write(f, bytes.data(), bytes.size());
  ::close(f);
  return rc;
}

int LinuxFiles::read(const std::string& path, std::string* out) {
  // O_NOFOLLOW guards the last part alone; links in the folders before it are followed.
  int f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return errno;
  return read_all(f, out);
}

int LinuxFiles::open_folder_path(const std::string& path, int* fd) {
  if (path.empty() || path.front() != '/') return EINVAL;
  int at = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return errno;
  std::vector<std::string> todo = path_parts(path);
  std::reverse(todo.begin(), todo.end());  // the next part last
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      ::close(at);
      at = next;
      continue;
    }
    int e = errno;
    struct stat here {}, link {};
    // Opening a link this way can fail with ENOTDIR, as a plain file does, so the entry itself is
    // looked at. Anything but a link keeps the first error.
    if ((e != ELOOP && e != ENOTDIR) || ::fstatat(at, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      ::close(at);
      return e;
    }
    // A link is followed only when nobody but root or this user could have
    // made it or put another in its place.
    char target[4096];
    ssize_t n = ::readlinkat(at, part.c_str(), target, sizeof target - 1);
    // The count of 40 ends links that point at each other. Both the folder and the link's owner
    // must pass, since whoever may change the folder could swap the link.
    if (++links > 40 || n <= 0 || ::fstat(at, &here) != 0 || !trusted_folder(here) ||
        (link.st_uid != 0 && link.st_uid != ::geteuid())) {
      ::close(at);
      return ELOOP;
    }
    const std::string to(target, static_cast<std::size_t>(n));
    auto parts = path_parts(to);
    // The target's parts go on top of those still to come: with b a link to "x/y" in "/a/b/c", c
    // becomes c, y, x, so x, y and c are opened next. A relative target goes on from the folder
    // that holds the link.
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
    if (to.front() == '/') {
      int top = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      if (top < 0) return errno;
      at = top;
    }
  }
  *fd = at;
  return 0;
}

int LinuxFiles::create_new(const std::string& path, std::uint32_t mode, int* fd) {
  // AT_FDCWD makes create_at take the name as a path from the current folder.
  return create_at(AT_FDCWD, path, mode, fd);
}

int LinuxFiles::open_folder(int folder, const std::string& name, int* fd) {
  // AT_PATH can be passed on as it is, because its -100 is the value of AT_FDCWD on Linux.
  int f = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return errno;
  *fd = f;
  return 0;
}

int LinuxFiles::stat_fd(int fd, Stat* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  fill(st, out);
  return 0;
}

int LinuxFiles::stat_at(int folder, const std::string& name, Stat* out) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  fill(st, out);
  return 0;
}

std::string LinuxFiles::fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no ending zero, so the string is built from the length n.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

int LinuxFiles::list_at(int folder, std::vector<DirEntry>* out) {
  // fdopendir takes the descriptor it is given: list through a copy.
  int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opening "." anew, rather than with dup, gives the copy its own read position, so each listing
  // starts at the beginning.
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    // A failed fdopendir leaves the copy ours to close; after success closedir does it.
    int e = errno;
    ::close(copy);
    return e;
  }
  out->clear();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    out->push_back(DirEntry{name, type == DT_DIR, type == DT_LNK});
  }
  ::closedir(d);
  return 0;
}

int LinuxFiles::create_at(int folder, const std::string& name, std::uint32_t mode, int* fd) {
  // O_EXCL makes the check and the creation one step. The umask cuts mode here, so a caller that
  // needs exact bits sets them with fchmod.
  int f = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f < 0) return errno;
  ::posix_fadvise(f, 0, 0, POSIX_FADV_SEQUENTIAL);
  *fd = f;
  return 0;
}

int LinuxFiles::read_at(int folder, const std::string& name, std::string* out) {
  int f = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return errno;
  return read_all(f, out);
}

int LinuxFiles::open_lock_at(int folder, const std::string& name, int* fd) {
  // Without O_EXCL or O_TRUNC an existing lock file is opened again with its content kept.
  int f = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (f < 0) return errno;
  struct stat st {};
  int bad = ::fstat(f, &st) != 0 ? errno
            : !S_ISREG(st.st_mode) ? EINVAL
            : st.st_uid != ::geteuid() || st.st_nlink != 1 ? EPERM
                                                            : 0;
  // Undoes the umask, which under 077 would have made the file 0600. By now it is known to be our
  // own plain file.
  if (!bad && (st.st_mode & 07777) != 0644) bad = ::fchmod(f, 0644) != 0 ? errno : 0;
  if (bad) {
    ::close(f);
    return bad;
  }
  *fd = f;
  return 0;
}

int LinuxFiles::try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    // Just an interrupted call is tried again; a lock held elsewhere comes back at once as
    // EWOULDBLOCK.
    if (errno != EINTR) return errno;
  }
}

int LinuxFiles::unlink_at(int folder, const std::string& name, bool is_folder) {
  // The flag must fit the entry: a folder without it, or a file with it, is refused by the kernel.
  return result(::unlinkat(folder, name.c_str(), is_folder ? AT_REMOVEDIR : 0));
}

int LinuxFiles::rename_at(int folder, const std::string& from, const std::string& to) {
  return result(::renameat(folder, from.c_str(), folder, to.c_str()));
}

int LinuxFiles::fchmod(int fd, std::uint32_t mode) { return result(::fchmod(fd, mode)); }
// A change of owner can clear the set-id bits of a program, so set the mode after it.
int LinuxFiles::fchown(int fd, std::uint32_t uid, std::uint32_t gid) { return result(::fchown(fd, uid, gid)); }

int LinuxFiles::set_mtime_fd(int fd, std::time_t t) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  return result(::futimens(fd, times));
}

int LinuxFiles::real_path(const std::string& path, std::string* out) {
  // Given a null buffer, realpath allocates the result, which must be freed below.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return errno;
  *out = r;
  std::free(r);
  return 0;
}

std::string LinuxFiles::current_folder() {
  char* cwd = ::getcwd(nullptr, 0);
  // Falls back to "/" when the folder cannot be told, for instance because it was removed.
  std::string s = cwd ? cwd : "/";
  std::free(cwd);
  return s;
}

std::string LinuxFiles::self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> LinuxFiles::env(const std::string& name) {
  // A variable set to nothing gives an empty string, an unset one nullopt.
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<User> LinuxFiles::user(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown user gives 0 with found left null, hence both tests. The strings in pw point into
  // buf, so home is copied before buf goes.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return User{pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

std::uint32_t LinuxFiles::effective_uid() { return ::geteuid(); }
std::uint32_t LinuxFiles::pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t LinuxFiles::tick_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Wraps after about 49.7 days. Unsigned subtraction survives one wrap: 5 minus 4294967290 gives
  // 11.
  return static_cast<std::uint32_t>(ms.count());
}

void LinuxFiles::wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace pellium::files
