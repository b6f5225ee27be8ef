/*
 * Builds the new content under the temporary name and renames it into place, with err keeping the
 * first failure.
 */
#include "platform/files/replace.h"

namespace pellium::files {

int replace_whole_at(World& w, int folder, const std::string& name, const std::string& temporary,
                     std::string_view bytes, std::uint32_t mode) {
  int fd = -1;
  // Returns before the clean-up, so a temporary that was already there is left alone.
  if (int e = w.create_at(folder, temporary, 0600, &fd)) return e;
  int err = w.write(fd, bytes.data(), bytes.size());
  if (!err) err = w.fchmod(fd, mode & 07777);
  if (!err) err = w.fsync(fd);
  const int closed = w.close(fd);
  if (!err) err = closed;
  // A link at `name` is replaced, not followed.
  if (!err) err = w.rename_at(folder, temporary, name);
  if (err) w.unlink_at(folder, temporary, false);
  return err;
}

}  // namespace pellium::files
