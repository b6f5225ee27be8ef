#pragma once
// The recording and export sizes and rates the Record box offers, and the
// default name of a new video file in the user's Videos folder, and the
// file helpers the recorder shares (through the injectable file world).
// Constants and functions without state: any thread (default_output_path
// asks the toolkit for the Videos folder, so call it on the GUI thread).

#include <QDateTime>
#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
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

// The title made fit for a file name: ":" and "|" with the white space
// around them become " - ", slashes "-", characters a file name cannot hold
// go, control characters become blanks, format characters (but the
// zero-width joiner) go, runs of white space one blank, blanks and dots
// trimmed, at most 80 code points and TITLE_MAX_BYTES bytes of UTF-8 (cut
// between characters; a cut drops the marks it left dangling).
std::string _safe_title(std::optional<std::string_view> title);

// The folder "Orvane" under the user's Videos folder (the toolkit's movies
// location, else "Videos" in the home folder).
std::string videos_folder();

// Makes the folder and its missing parents: 0 or the errno of the failure
// (ENOTDIR when a file stands in the way).
int make_folders(const std::string& folder);

// The endings of the side files that a recording keeps beside its video
// until it is finished: the picture alone, the song's raw sound, its WAV.
inline constexpr std::array<std::string_view, 3> SIDE_ENDINGS = {".video-part.mp4", ".audio-part.raw",
                                                                 ".audio-part.wav"};
// The bytes a file name holds at most (ext4, XFS, Btrfs and the rest), and
// what a recording's name leaves of them for the title: "Orvane - ", the
// title, " - ", the time ("2026-12-27 214500"), a number against a taken
// name (" (999999)" at most) and the longest ending (".video-part.mp4").
inline constexpr std::size_t NAME_MAX_BYTES = 255;
inline constexpr std::size_t TITLE_MAX_BYTES = NAME_MAX_BYTES - 9 - 3 - 17 - 9 - 15;
// A side file of a video: its path less the extension, then `ending`.
std::string side_file(const std::string& video_path, std::string_view ending);

// Whether path, or one of the side files of a recording still being
// finished there (SIDE_ENDINGS), exists.
bool _name_taken(const std::string& path);

// Whether two paths name one file: by device and inode when both exist,
// else by their absolute, normalised, lower-cased texts.
bool _same_file(const std::string& a, const std::string& b);

// Deletes the file at path when there is one, retrying for up to 0.5 s
// while the system refuses; never reports a failure.
void _remove(const std::string& path);

// Renames src over dst, retrying for up to 1.9 s; false when every try failed.
bool _replace(const std::string& src, const std::string& dst);

// A path for a new video that is not taken: "Orvane - <title> - <date
// time>.mp4" in videos_folder() (without " <title> -" when the cleaned
// title is empty), " (2)", " (3)"... before ".mp4" while the name or one of
// its side files exists. With `create`, makes the folder first; a folder
// that cannot be made raises std::system_error.
std::string default_output_path(std::string_view title = {}, std::optional<QDateTime> when = std::nullopt,
                                bool create = true);

}  // namespace pellium::recorder
