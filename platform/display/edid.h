#pragma once
// What a monitor's EDID says about its colours and, from the CTA-861 HDR
// static metadata block, its luminances; and the connector type that a RandR
// output's name stands for. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellium::display {

struct EdidFacts {
  std::string name;  // the monitor-name descriptor; empty without one
  float red[2] = {}, green[2] = {}, blue[2] = {}, white[2] = {};
  bool hdr_block = false;  // the CTA-861 HDR static metadata block is there
  float min_luminance = 0, max_luminance = 0, max_full_frame_luminance = 0;  // cd/m2, 0 unknown
};

// The facts of an EDID; no value when the bytes are no EDID.
std::optional<EdidFacts> parse_edid(const std::vector<std::uint8_t>& bytes);

// DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY of a RandR output name ("HDMI-1",
// "DP-2", "eDP-1", "VGA-0", "DVI-D-0", "LVDS1"); OTHER for the rest.
std::uint32_t connector_of(const std::string& output_name);

}  // namespace pellium::display
