#pragma once
// The names of the equaliser editor's two lines, as the settings store them.

#include <array>
#include <string_view>

namespace pellium::eq {

inline constexpr std::string_view WEIGHT = "weight";  // the weight line ("weq")
inline constexpr std::string_view SIZE = "size";      // the size line ("eq")
// Both lines in the editor's display order.
inline constexpr std::array<std::string_view, 2> CURVES = {WEIGHT, SIZE};

}  // namespace pellium::eq
