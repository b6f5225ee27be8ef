#pragma once
// What FFmpeg itself reads of a media file: its length as the container
// states it, read from the header alone (no decoding), and FFmpeg's own
// error lines when it cannot open the file. A song's decode is checked
// against it; a recording or an export counts as saved only once this reads
// the length it should have.
//
// Threads: any; media_length blocks for at most its limit.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellium::probe {

struct Length {
  // The container's length in seconds; none when FFmpeg cannot open the
  // file or the container gives none ("N/A").
  std::optional<double> seconds;
  // FFmpeg guessed the length from the bit rate (a stream without an index,
  // as ADTS AAC or MP3 without a header of lengths): it may be well off.
  bool estimated = false;
  // FFmpeg's last error line when it could not open the file, else empty.
  std::string error;
};

// How long FFmpeg reads `input` to be. `stdin_fd`, when not -1, becomes
// FFmpeg's standard input (for an input named "/proc/self/fd/0"); FFmpeg
// never reads it as keys. A run that does not end within `limit` is killed
// and gives an empty Length with the error "FFmpeg did not answer"; one that
// `cancelled` stops (asked every 0.1 s), the error "stopped".
Length media_length(const std::string& ffmpeg, const std::string& input, int stdin_fd = -1,
                    std::chrono::milliseconds limit = std::chrono::seconds(20),
                    const std::function<bool()>& cancelled = {});

// The arguments of that run, the program first.
std::vector<std::string> length_args(const std::string& ffmpeg, const std::string& input);

// The first "Duration: HH:MM:SS.ss" of FFmpeg's report, in seconds.
std::optional<double> parse_duration(std::string_view report);

}  // namespace pellium::probe
