/*
 * Holds the rows of the sliders, the check boxes and the help texts, and turns a slider's position
 * p into the text beside it. Each slider row carries a pointer to its formatter, so a caller that
 * has found the row needs only p. The HDR level's formatter also reads the shared record behind
 * HDR_NOW at each call, so its text can change while p stands still. The bug form's address and
 * the assets path are put together afresh at each call.
 */
#include "pellium/settings/tables.h"

#include <cmath>
#include <filesystem>

#include "pellium/base/names.h"
#include "pellium/base/numbers.h"
#include "pellium/dsp/axis.h"
#include "pellium/hdrview/level.h"

#ifndef PELLIUM_API_BASE
// Used when the build has not defined the macro. A value given there needs no slash at its end,
// since BUG_URL joins "/api/bug" straight on.
#define PELLIUM_API_BASE "https://orvane.invalid"
#endif

namespace pellium::app {

namespace {

std::string percent(double p) { return format_fixed(100.0 * p, 0) + "%"; }

std::string rings_text(double p) { return std::to_string(ring_count(p)); }
// Exponential, so equal slider steps multiply the decay by equal factors: p = 0 gives 0.25 beats,
// 0.5 gives 0.25 x 4 = 1.00, and 1 gives 4.00.
std::string decay_text(double p) { return format_fixed(0.25 * std::pow(16.0, p), 2) + " beats"; }
// Linear in decibels, from -70 dB at p = 0 to -30 dB at p = 1; the default 0.25 reads -60 dB.
std::string gate_text(double p) { return format_fixed(40.0 * p - 70.0, 0) + " dB"; }
std::string alpha_text(double p) { return percent(p); }
// The default 0.5 reads x1.00, with x0.25 and x1.75 at the two ends.
std::string size_text(double p) { return "x" + format_fixed(0.25 + 1.5 * p, 2); }
std::string pos_text(double p) {
  // Counted from the middle, so p = 0.75 reads +25% and p = 0.3 reads -20%. The number brings its
  // own minus; any other text gets a plus, so the middle reads +0%.
  std::string t = format_fixed(100.0 * (p - 0.5), 0);
  if (t.empty() || t[0] != '-') t = "+" + t;
  return t + "%";
}
std::string sharp_text(double p) { return p <= 0.0 ? "soft" : percent(p); }
std::string smoke_text(double p) { return p <= 0.0 ? "none" : percent(p); }

}  // namespace

std::string _hdr_level_text(double p) {
  const auto& info = HDR_NOW().info;
  // An absent optional, a JSON null and an empty object all count as no display facts. The test
  // must come first, since the level below dereferences the optional.
  if (!info || info->is_null() || (info->is_object() && info->size() == 0)) return "not in HDR";
  return format_fixed(level_nits(p, *info), 0) + " cd/m\u00b2";
}

// The third column is a slider position, not the shown value: the resolution's default is written
// as a ring count and converted by ring_param, and the decay's 0.5 stands for one beat. The
// array's size is part of its type, here and in the header, so a new row needs both changed.
const std::array<Param, 10> PARAMS = {{
    {"rings", "Resolution", ring_param(90), rings_text},
    {"decay", "Decay", 0.5, decay_text},
    {"gate", "Gate", 0.25, gate_text},
    {"alpha", "Alpha", 0.1, alpha_text},
    {"size", "Size", 0.5, size_text},
    {"posx", "Position X", 0.5, pos_text},
    {"posy", "Position Y", 0.5, pos_text},
    {"hdr_level", "HDR level", 0.5, _hdr_level_text},
    {"sphere_sharp", "Sharpness", 0.0, sharp_text},
    {"sphere_smoke", "Smoke", 0.5, smoke_text},
}};

const std::array<Check, 16> CHECKS = {{
    {"waveform", "Waveform", true},
    {"backdrop", "Backdrop", true},
    {"blend", "Diffusion", true},
    {"rise", "Amplification", true},
    {"rise_kernel", "Centered Amplification", true},
    {"hdr", "HDR", true},
    {"rect", "Rectangular Transformation", false},
    {"rect_fit", "Fit to Window", false},
    {"sphere", "Spherical Transformation", false},
    {"orb", "Orb", false},
    {"sphere_room", "Room", true},
    {"sphere_reflect", "Reflection", true},
    {"sphere_orbit", "Orbit", false},
    {"invert", "Invert Color", false},
    {"caption", "Title", false},
    {"caption_song", "Song name", false},
}};

// The pointer goes into the constant table, so it stays good for the whole run and must not be
// freed. A key that belongs to a check box gives nullptr.
const Param* find_param(std::string_view key) {
  for (const auto& p : PARAMS)
    if (p.key == key) return &p;
  return nullptr;
}

// Keys here reach beyond the sliders and check boxes ("source", "tempo", "overlay"), while "size",
// "posx" and "posy" have no row, so a lookup must cope with a miss. Raising the size without
// adding a row would compile and leave a pair of empty texts at the end.
const std::array<std::pair<std::string_view, std::string_view>, 34> INFO = {{
    {"alpha", "Transparency"},
    {"source", "The app whose sound the rings follow."},
    {"stems", "Separates vocals from instruments, so the rings can follow either one."},
    {"stem_picks", "What the rings listen to: the vocals, the instruments, or both."},
    {"stem_health", "How well the separator keeps pace with the music, and how far behind the sound its result is."},
    {"rings", "How many rings are drawn: more rings show finer detail in the sound."},
    {"decay", "How long a ring stays lit after its sound, counted in beats."},
    {"gate", "The volume threshold required to light a ring."},
    {"tempo", "The beat that Decay is counted in, which Auto takes from the music."},
    {"hdr_level", "How bright the rings are on an HDR monitor."},
    {"waveform", "Shows the sound's wave in a strip under the rings."},
    {"backdrop", "A black background behind the rings."},
    {"blend", "Blends the colours of neighbouring rings where they meet."},
    {"blend_vocal", "Diffusion for the vocals' light only."},
    {"blend_inst", "Diffusion for the instruments' light only."},
    {"rise", "Rings flare brighter while their sound is building."},
    {"rise_kernel", "Gathers that extra brightness at the middle of each ring."},
    {"hdr", "Brighter, richer colour on an HDR monitor, when the monitor is in HDR mode."},
    {"rect",
     "Keeps room for a wide 16:9 picture around the rings, so a narrow window draws them smaller; they stay circles."},
    {"rect_fit",
     "With Rectangular Transformation, the rings fill the window's shorter side in its middle, without the waveform."},
    {"sphere", "Kept for the ball of light, which this program does not draw; it changes nothing in the picture."},
    {"orb", "Kept for the orb of light, which this program does not draw; it changes nothing in the picture."},
    {"sphere_room", "Kept for the ball's room, which this program does not draw; it changes nothing in the picture."},
    {"sphere_reflect",
     "Kept for the room's glass floor, which this program does not draw; it changes nothing in the picture."},
    {"sphere_orbit",
     "Kept for the view circling the ball, which this program does not draw; it changes nothing in the picture."},
    {"sphere_sharp",
     "Kept for the ball's shells, which this program does not draw; it changes nothing in the picture."},
    {"sphere_smoke", "Kept for the room's smoke, which this program does not draw; it changes nothing in the picture."},
    {"invert", "Swaps the order of the rings: bass on the outside, treble in the middle."},
    {"caption", "Shows the Orvane name on the picture."},
    {"caption_song", "Shows the song's name beside the title."},
    {"hue_model", "Two ways of matching the colours to your display, which differ most in violet and green."},
    {"rec_fps", "Above 60 fps a live recording shows only as many different pictures a second as your monitor does."},
    {"rec_hdr", "Saves recordings and exports as vibrant HDR10 video."},
    {"overlay", "Shows the rings over your desktop, see-through, with clicks passing through to what is underneath."},
}};

std::string BUG_URL() { return std::string(PELLIUM_API_BASE) + "/api/bug"; }

std::string APP_DIR() { return app_folder(); }

std::string ASSETS() { return (std::filesystem::path(APP_DIR()) / "assets").string(); }

// Made on the first call, which spares callers from depending on the order in which files set up
// their globals. Every call returns the same object, so a write through the reference is what the
// next HDR level text reads.
HdrNow& HDR_NOW() {
  static HdrNow now;
  return now;
}

}  // namespace pellium::app
