#pragma once
// The X server's RandR outputs that drive a monitor, each with its name and
// EDID bytes (empty when the server has none). Opens a connection of its own
// for each call, so any thread may call it; no outputs without an X server.

#include <cstdint>
#include <string>
#include <vector>

namespace pellium::display {

struct RandrOutput {
  std::string name;
  std::vector<std::uint8_t> edid;
};

std::vector<RandrOutput> randr_outputs();

}  // namespace pellium::display
