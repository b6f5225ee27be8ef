#pragma once
// The recording and export sizes and rates the Record box offers, and the
// default name of a new video file in the user's Videos folder. The encoder
// itself comes later; these are what the settings and the help actions need.
// Constants and functions without state: any thread (default_output_path
// asks the toolkit for the Videos folder, so call it on the GUI thread).

#include <QDateTime>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pellium::recorder {

struct Resolution {
  std::string_view label;
  int width;  // 0 with height 0: the view's own size in device pixels
  int height;
};

inline constexpr std::array<Resolution, 7> RESOLUTIONS = {{
    {"Window size", 0, 0},
    {"1280 x 720 (720p)", 1280, 720},
    {"1920 x 1080 (1080p)", 1920, 1080},
    {"2560 x 1440 (1440p)", 2560, 1440},
    {"3840 x 2160 (4K)", 3840, 2160},
    {"Vertical 1080 x 1920", 1080, 1920},
    {"iPhone 16 Pro 2622 x 1206", 2622, 1206},
}};

inline constexpr std::array<int, 5> FRAME_RATES = {30, 60, 120, 240, 360};

// The title made fit for a file name: ":" and "|" with the blanks around
// them become " - ", slashes "-", characters a file name cannot hold go,
// control characters become blanks, runs of blanks one blank, blanks and
// dots trimmed, at most 80 characters.
std::string safe_title(std::string_view title);

// The folder "Orvane" under the user's Videos folder (the toolkit's movies
// location, else "Videos" in the home folder).
std::string videos_folder();

// A path for a new video that is not taken: "Orvane - <title> - <date
// time>.mp4" in videos_folder() (without " <title> -" when the cleaned
// title is empty), " (2)", " (3)"... before ".mp4" while the name or one of
// its side files exists. With `create`, makes the folder first; a folder
// that cannot be made raises std::runtime_error.
std::string default_output_path(std::string_view title = {}, std::optional<QDateTime> when = std::nullopt,
                                bool create = true);

}  // namespace pellium::recorder
