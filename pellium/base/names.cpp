/*
 * Finds the folder of the running program and cuts file names at their last dot.
 */
#include "pellium/base/names.h"

#include <filesystem>
#include <system_error>

namespace pellium {

std::string app_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

std::string strip_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  // For "..x" the last dot is at 1 and the first other character at 2, so the name stays whole.
  if (name.find_first_not_of('.') >= dot) return std::string(name);  // nothing but dots before the last dot
  return std::string(name.substr(0, dot));
}

}  // namespace pellium
