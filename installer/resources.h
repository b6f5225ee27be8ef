#pragma once
// The data the setup program carries inside itself, by number: the payload
// cabinet (100), the uninstaller (101) and the licence agreement (102). The
// program registers its embedded blocks once at start; tests register their
// own. The blocks are never freed.

#include <cstdint>
#include <span>
#include <vector>

namespace pellium::installer {

inline constexpr int RES_PAYLOAD = 100;
inline constexpr int RES_UNINSTALLER = 101;
inline constexpr int RES_AGREEMENT = 102;

// A block that lives as long as the process (embedded in the program).
void register_resource(int id, const std::uint8_t* data, std::size_t size);
// A copy kept for the rest of the process (tests); an empty one removes it.
void set_resource(int id, std::vector<std::uint8_t> bytes);
// The block, empty when there is none.
std::span<const std::uint8_t> find_resource(int id);

}  // namespace pellium::installer
