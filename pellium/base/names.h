#pragma once
// The rules for the names of files that several components share: where the
// program itself lies, and a file name without its extension. Free of shared
// state: any thread.

#include <string>
#include <string_view>

namespace pellium {

// The folder of the running program (the application folder, which holds
// "assets" and "ffmpeg"); the working folder when the system does not say.
std::string app_folder();

// The text of `name` before its last dot, unless it has none or only dots
// come before it: ".wav" and ".exe" are names, not extensions.
std::string strip_extension(std::string_view name);

}  // namespace pellium
