#pragma once
// The program's constant tables: the sliders (PARAMS) with the text shown
// beside each, the check boxes (CHECKS), how the side panel groups, indents
// and folds them, the help texts under the controls (INFO), the play-through
// texts, the keys the usage report leaves out, and the constants several
// parts of the program share (version, file-dialog filters, tooltips).
//
// Everything here is made once when the program loads and never changes, so
// any thread may read it; the one exception is HDR_NOW, which the main
// window writes and the HDR level's read-out reads, both on the GUI thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pellium/base/json.h"

namespace pellium::app {

inline constexpr std::string_view APP_VERSION = "3.2.0";

// A slider: settings key, label, default position, text for a position.
struct Param {
  std::string_view key;
  std::string_view label;
  double def;
  std::string (*text)(double p);
};

// A check box: settings key, label, default.
struct Check {
  std::string_view key;
  std::string_view label;
  bool def;
};

// The text beside the "HDR level" slider: "not in HDR" unless HDR_NOW holds
// the facts of the monitor the HDR view draws on, else the level in cd/m2.
std::string _hdr_level_text(double p);

extern const std::array<Param, 10> PARAMS;
extern const std::array<Check, 16> CHECKS;

// The slider row of key, or nullptr.
const Param* find_param(std::string_view key);

struct Group {
  std::string_view title;
  std::array<std::string_view, 3> keys;
  int count;
};
inline constexpr std::array<Group, 3> GROUPS = {{
    {"Rings", {"rings"}, 1},
    {"Response", {"decay", "gate"}, 2},
    {"Display", {"alpha", "size", "hdr_level"}, 3},
}};
inline constexpr std::array<std::string_view, 6> INDENTED = {"rise_kernel",    "rect_fit",     "sphere_room",
                                                             "sphere_reflect", "sphere_orbit", "caption_song"};
inline constexpr std::array<std::string_view, 1> HALF_INDENTED = {"orb"};
inline constexpr int INDENT_PX = 18;
inline constexpr std::array<std::string_view, 5> FOLDING = {"blend", "rise", "rect", "sphere", "caption"};
inline constexpr std::array<std::string_view, 5> BALL_KEYS = {"sphere_room", "sphere_reflect", "sphere_orbit",
                                                              "sphere_sharp", "sphere_smoke"};
inline constexpr std::array<std::string_view, 2> ROOM_KEYS = {"sphere_reflect", "sphere_smoke"};
inline constexpr std::array<std::string_view, 3> SHAPES = {"rect", "sphere", "orb"};

// Help text under a control, by settings key or control name.
extern const std::array<std::pair<std::string_view, std::string_view>, 34> INFO;

// The shown texts of the two fixed play-through choices.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> PASS_TEXTS = {{
    {"auto", "Automatic (your usual speakers)"},
    {"off", "Off (only listen)"},
}};

// Settings the usage report never carries.
inline constexpr std::array<std::string_view, 7> USAGE_LEFT_OUT = {"eq_geom",    "folded",    "eq_active", "eq_show",
                                                                   "ring_count", "last_real", "stems_last"};

inline constexpr std::string_view AUDIO_FILTER =
    "Audio (*.wav *.flac *.mp3 *.ogg *.aiff *.aif *.m4a *.mp4 *.aac *.opus *.webm);;All files (*)";
inline constexpr std::string_view SONG_FILTER =
    "Songs and videos (*.mp3 *.mp4 *.wav *.flac *.m4a *.aac *.ogg *.opus *.webm *.aiff *.aif *.mov *.mkv);;All "
    "files (*)";
inline constexpr std::array<std::string_view, 13> SONG_EXTS = {
    ".mp3", ".mp4", ".wav", ".flac", ".m4a", ".aac", ".ogg", ".opus", ".webm", ".aiff", ".aif", ".mov", ".mkv"};
inline constexpr std::string_view REC_HDR_TIP = "HDR10 video (10-bit, BT.2020, PQ).";

// The bug-report form: the web service's base address (a build setting)
// and "/api/bug".
std::string BUG_URL();

// The folder that holds the program file, and its "assets" folder.
std::string APP_DIR();
std::string ASSETS();

// The display facts of the monitor the HDR view draws on while it draws;
// absent otherwise. GUI thread only.
struct HdrNow {
  std::optional<Json> info;
};
HdrNow& HDR_NOW();

template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& list, std::string_view key) {
  for (auto k : list)
    if (k == key) return true;
  return false;
}

}  // namespace pellium::app
