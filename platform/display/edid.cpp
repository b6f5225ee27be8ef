/*
 * Reads a monitor's name, colour coordinates and HDR luminance from raw EDID bytes, and maps
 * connector names to output technology codes. parse_edid() takes the 128-byte base block first,
 * then passes each CTA extension that is present to read_cta(), which adds to the same facts.
 */
#include "platform/display/edid.h"

#include <cmath>

#include "platform/display/win.h"

namespace pellium::display {
namespace {

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Luminance code values of the HDR static metadata block (CTA-861.3).
float max_code(std::uint8_t cv) { return 50.0f * std::pow(2.0f, cv / 32.0f); }

void read_cta(const std::uint8_t* block, EdidFacts& f) {
  // Byte 2 is the offset at which the data blocks end; the cap keeps the walk off the checksum in
  // byte 127.
  const unsigned end = std::min<unsigned>(block[2], 127);
  for (unsigned i = 4; i < end;) {
    // The top three bits are the tag, the low five the length: 0xE6 is tag 7 with 6 bytes
    // following.
    const unsigned tag = block[i] >> 5, len = block[i] & 31;
    if (i + 1 + len > end) break;
    if (tag == 7 && len >= 3 && block[i + 1] == 6) {  // extended tag 6: HDR static metadata
      f.hdr_block = true;
      const std::uint8_t* p = block + i + 2;  // EOTFs, descriptors, then the optional code values
      // Each optional value is read only if the length covers it. Code 96 gives 50 * 2^3 = 400.
      if (len >= 4) f.max_luminance = max_code(p[2]);
      if (len >= 5) f.max_full_frame_luminance = max_code(p[3]);
      // The minimum is relative to the maximum: with 400 and code 51 it is 400 * 0.2 * 0.2 / 100 =
      // 0.16.
      if (len >= 6) f.min_luminance = f.max_luminance * (p[4] / 255.0f) * (p[4] / 255.0f) / 100.0f;
    }
    i += 1 + len;
  }
}

}  // namespace

std::optional<EdidFacts> parse_edid(const std::vector<std::uint8_t>& b) {
  static const std::uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  if (b.size() < 128) return std::nullopt;
  for (int i = 0; i < 8; ++i)
    if (b[i] != header[i]) return std::nullopt;
  EdidFacts f;
  auto coord = [&](int high, int low_byte, int shift) {
    // Joins eight high bits and two low bits into a ten-bit fraction: 0xA3 with low bits 3 is 655
    // / 1024, about 0.64.
    return float((b[high] << 2) | ((b[low_byte] >> shift) & 3)) / 1024.0f;
  };
  f.red[0] = coord(27, 25, 6);
  f.red[1] = coord(28, 25, 4);
  f.green[0] = coord(29, 25, 2);
  f.green[1] = coord(30, 25, 0);
  f.blue[0] = coord(31, 26, 6);
  f.blue[1] = coord(32, 26, 4);
  f.white[0] = coord(33, 26, 2);
  f.white[1] = coord(34, 26, 0);
  for (int d = 54; d <= 108; d += 18) {
    // A detailed timing has a non-zero pixel clock in its first two bytes, so zeros mark a text
    // descriptor; 0xFC is the name.
    if (b[d] || b[d + 1] || b[d + 2] || b[d + 3] != 0xFC) continue;
    std::string name;
    for (int i = d + 5; i < d + 18 && b[i] != 0x0A; ++i) name += char(b[i]);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    f.name = name;
  }
  const std::size_t extensions = b[126];
  // Bounded by the bytes present as well as the declared count: 256 bytes declaring two extensions
  // yield only the first.
  for (std::size_t e = 1; e <= extensions && (e + 1) * 128 <= b.size(); ++e)
    if (b[e * 128] == 0x02) read_cta(b.data() + e * 128, f);
  return f;
}

std::uint32_t connector_of(const std::string& n) {
  if (starts(n, "eDP")) return DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EMBEDDED;
  if (starts(n, "DP") || starts(n, "DisplayPort")) return DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL;
  if (starts(n, "HDMI")) return DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  if (starts(n, "VGA")) return DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HD15;
  if (starts(n, "DVI")) return DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DVI;
  if (starts(n, "LVDS")) return DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL;
  // Names with no known prefix, the empty one included, end here.
  return DISPLAYCONFIG_OUTPUT_TECHNOLOGY_OTHER;
}

}  // namespace pellium::display
