#pragma once
// Replacing a whole file in one step, inside a folder opened by its
// descriptor: the new text goes to a temporary beside the file, which is
// moved over it once it is written whole and on disk, so a crash or a full
// disk leaves the old file as it was. The settings save and the record of
// installed programs both write so. Over a files world; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace pellium::files {

// Writes `bytes` to `temporary`, made new in the open folder `folder`
// (never one that is there, never through a link), and moves it over
// `name` there. The temporary is readable by its owner alone from its
// making until it holds every byte, then takes `mode` on its descriptor:
// nobody sees the text that `mode` would keep from them, not even for a
// moment. 0, or the errno of the step that failed; the temporary is then
// removed and `name` is as it was.
int replace_whole_at(World& w, int folder, const std::string& name, const std::string& temporary,
                     std::string_view bytes, std::uint32_t mode);

}  // namespace pellium::files
