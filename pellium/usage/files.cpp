/*
 * Reads, writes, locks and deletes the small files of the usage profile, and works out the folder
 * they belong in. The FileOps calls for writing, replacing and unlinking return 0 or an errno
 * value, and _write turns the ones that end its attempt into std::system_error. Reading goes
 * through _read_text, which tells a refused path from a missing file; install_id needs that
 * difference before it writes. A lock is an open descriptor that _lock hands out and _unlock
 * closes.
 */
#include "pellium/usage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <QtGlobal>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "pellium/base/regular_file.h"
#include "pellium/usage/values.h"

namespace pellium::usage {

int FileOps::write_file(const std::string& path, const std::string& text) {
  // Without blocking: a pipe at the path with nobody reading it fails
  // (ENXIO) rather than holding the write for ever.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the next round goes on at done. An EINTR failure
    // wrote nothing and is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can be the first call to report a failed write, so its error counts, unless an earlier
  // one is already held.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

int FileOps::replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileOps::unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

void FileOps::wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::shared_ptr<FileOps> real_files() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<FileOps>();
  return ops;
}

JsonStyle wire_style() { return compact_style(); }
JsonStyle file_style() { return JsonStyle{1, ",", ": ", "\n", true}; }

std::string _join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string profile_dir(const std::optional<std::string>& appdata) {
  std::string base;
  const char* env = std::getenv("APPDATA");
  if (appdata && !appdata->empty()) {
    base = *appdata;
  } else if (env && *env) {
    base = env;
  } else {
    // Never the bare home folder: the desktop's own config folder.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // An empty variable counts as unset. With HOME as /home/u and nothing else set, the base is
    // /home/u/.config; without HOME it is ./.config.
    if (xdg && *xdg)
      base = xdg;
    else
      base = _join(home && *home ? home : ".", ".config");
  }
  return _join(_join(base, "Orvane"), "profile");
}

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// Errors that may pass once another process lets go of the file; _write retries these and raises
// for others at once.
bool refused(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY; }

}  // namespace

void _write(const std::string& path, const std::string& text, FileOps& ops) {
  // The temporary file lies beside the target because rename works within one file system; there
  // it swaps the name in one step, so a reader finds the old text or the new.
  const std::string tmp = path + ".tmp";
  if (int err = ops.write_file(tmp, text)) fail(err, "cannot write " + tmp);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const int err = ops.replace(tmp, path);
    if (err == 0) return;
    if (!refused(err)) fail(err, "cannot replace " + path);
    // The waits grow: 0.05, 0.1 and 0.15 seconds, the last one before the direct write below.
    ops.wait(0.05 * attempt);
  }
  // After three refusals the target is written in place, which does without the one-step swap. The
  // temporary file is removed only once this has succeeded.
  if (int err = ops.write_file(path, text)) fail(err, "cannot write " + path);
  ops.unlink(tmp);
}

FileText _read_text(const std::string& path, std::uint64_t max_bytes) {
  const auto refuse = [&](const std::string& why) {
    qWarning("Orvane: the usage file %s is %s, so it was not read; it is left as it is", path.c_str(), why.c_str());
    return FileText{std::nullopt, true};
  };
  try {
    return FileText{read_regular(path, max_bytes), false};
  } catch (const NotRegularFile& e) {
    return refuse(e.folder() ? "a folder" : "not a regular file (a pipe or a device)");
  } catch (const FileTooLarge&) {
    return refuse("larger than " + std::to_string(max_bytes) + " bytes");
  } catch (...) {
    return {};  // missing or unreadable
  }
}

std::optional<Json> _read(const std::string& path, std::uint64_t max_bytes) {
  try {
    const FileText file = _read_text(path, max_bytes);
    // Refused, missing, damaged and non-object files all come out as nothing; a caller that must
    // tell a refusal apart uses _read_text.
    if (!file.text) return std::nullopt;
    Json v = parse_json(*file.text);
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

void _remove(const std::string& path, FileOps& ops) {
  try {
    ops.unlink(path);
  } catch (...) {
  }
}

bool _delete(const std::string& path, FileOps& ops) {
  const int err = ops.unlink(path);
  if (err == 0 || err == ENOENT) return true;
  struct stat st {};
  // unlink can fail although nothing is there any more. Only ENOENT from stat proves that; another
  // stat error counts as not deleted.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::pair<bool, int> _lock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {false, -1};
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // This lock belongs to the open file description, so a second _lock in the same process is
  // refused too, and closing some other descriptor of the file does not release it. The call does
  // not wait. The locked byte may lie past the end, so an empty file will do.
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return {false, -1};
  }
  return {true, fd};
}

void _unlock(int fd) {
  // A failed _lock gives -1, which may be passed here without a test.
  if (fd < 0) return;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &fl);
  ::close(fd);
}

std::string install_id(const std::string& folder, FileOps& ops, const std::string& new_id,
                       const std::string& now_iso) {
  const std::string path = _join(folder, "install.json");
  const FileText stored = _read_text(path, INSTALL_FILE_MAX);
  // What is no install file at all is left as it is: this run's id is then
  // its own.
  if (stored.refused) return new_id;
  try {
    const Json doc = stored.text ? parse_json(*stored.text) : Json();
    const Json* id = doc.is_object() ? doc.find("install_id") : nullptr;
    // A valid stored id is returned with nothing written, so it stays the same from run to run.
    if (id && id->is_text() && _hex32(id->as_text())) return id->as_text();
  } catch (...) {
    // Damaged: replaced by a new id.
  }
  // The document starts afresh, so no other members of the old file are carried over. A failing
  // _write raises to the caller, and new_id is then not returned.
  Json doc = Json::object();
  doc.set("install_id", new_id);
  doc.set("created_at", now_iso);
  _write(path, dump_json(doc, file_style()), ops);
  return new_id;
}

std::optional<double> _mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A double resolves present-day times to about a quarter of a microsecond, so the last
  // nanosecond digits are lost.
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
}

bool _set_mtime(const std::string& path, double seconds) {
  struct timespec ts[2];
  // floor keeps the nanoseconds from going negative for times before 1970: -1.25 becomes -2
  // seconds and 750000000 nanoseconds.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(seconds));
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  return ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

}  // namespace pellium::usage
