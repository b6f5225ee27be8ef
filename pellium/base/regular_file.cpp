/*
 * Opens paths as regular files and reads them whole within a bound. open_regular checks the type
 * by path and again on the descriptor, then hands over an owned descriptor with its size;
 * read_regular draws on both. Descriptors close through FileDescriptor, also when an exception
 * leaves halfway.
 */
#include "pellium/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace pellium {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  // Without this test a self-move would close the descriptor and keep nothing.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

NotRegularFile::NotRegularFile(const std::string& path, bool folder)
    : std::runtime_error(path + (folder ? " is a folder" : " is not a regular file")), folder_(folder) {}

namespace {
// Reads errno, so it must directly follow the failed call, before another call can overwrite it.
[[noreturn]] void fail(const std::string& path) { throw std::system_error(errno, std::generic_category(), path); }
}  // namespace

RegularFile open_regular(const std::string& path) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) fail(path);
  if (!S_ISREG(before.st_mode)) throw NotRegularFile(path, S_ISDIR(before.st_mode));
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) fail(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path);
  if (!S_ISREG(st.st_mode)) throw NotRegularFile(path, S_ISDIR(st.st_mode));
  // O_NONBLOCK served the opening alone; clearing just that bit keeps the other flags and gives
  // callers blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail(path);
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(std::max<off_t>(0, st.st_size))};
}

std::string read_regular(const std::string& path, std::uint64_t max_bytes) {
  const RegularFile file = open_regular(path);
  auto too_large = [&] {
    return FileTooLarge(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (file.bytes > max_bytes) throw too_large();
  std::string out;
  // The spare byte lets the end be seen without growing: 10 bytes under a bound of 100 get 11, and
  // the second read returns 0. A file whose size is given as 0 starts with at most one byte and
  // grows below.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, file.bytes + 1)));
  std::size_t got = 0;
  for (;;) {
    // One byte of room past the bound, so that going past it is seen.
    if (got == out.size()) {
      if (out.size() > max_bytes) throw too_large();
      const std::size_t more = std::max<std::size_t>(out.size() * 2, 4096);
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, more)));
    }
    const ssize_t n = ::read(file.fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) throw too_large();
  out.resize(got);
  return out;
}

}  // namespace pellium
