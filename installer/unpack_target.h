#pragma once
// The folder libgcab unpacks into, as a GFile of our own: libgcab streams
// each file's bytes into the output stream this folder's files give, and
// those hand every piece at once to a sink of the installer's, which
// writes it through the file layer (no file is ever held whole in memory,
// and no byte reaches the disk but through the sink's own descriptor).
// Used on the thread that runs the unpack.

#include <gio/gio.h>

#include <cstddef>
#include <string>

namespace pellium::installer {

class UnpackSink {
 public:
  virtual ~UnpackSink() = default;
  // Takes the next bytes of the file being unpacked; false stops the
  // unpack (the sink keeps its own message).
  virtual bool take(const void* data, std::size_t n) = 0;
};

// A new reference to a GFile that stands for the folder `path` and hands
// the bytes of every file under it to `sink` (which must outlive it).
GFile* unpack_target_new(UnpackSink* sink, const std::string& path);

}  // namespace pellium::installer
