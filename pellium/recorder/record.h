#pragma once
// What the recorder's parts share: the error a recording reports to the
// user, where the FFmpeg program lives and the check that it is there, the
// rule that makes frame sides even, and the limits on FFmpeg's runs. The
// constants are fixed once the program is loaded and read from any thread;
// the functions keep no state.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellium::recorder {

// A failure of recording, with a message written for the user.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The FFmpeg program in the application folder: <the folder of this
// program's executable>/ffmpeg/ffmpeg, an absolute path.
extern const std::string FFMPEG;

// No creation flag: Linux opens no console window for a child program.
inline constexpr unsigned NO_WINDOW = 0;

// `exe` when a regular file is there (checked at every call, so a program
// put back is found), else RecordError naming the path.
std::string ffmpeg_exe(const std::string& exe = FFMPEG);

// The frame side to use for a wanted side n: its whole part rounded down to
// an even number, at least 2.
int even(double n);

// Limits on FFmpeg's runs. The defaults are the program's; tests shorten
// them to see a hung FFmpeg met.
struct Limits {
  std::chrono::milliseconds test{60000};          // one encoder test, start to end
  std::chrono::milliseconds close{60000};         // finishing a video, plus per_frame for each queued frame
  std::chrono::milliseconds per_frame{2000};
  std::chrono::milliseconds mux{60000};           // laying sound under a video, plus a tenth of its length
};

// The last n code points of text read as UTF-8 (an invalid byte becomes
// the replacement character).
std::string last_chars(const std::string& utf8, std::size_t n);

// FFmpeg's error output as a failure message quotes it: without the white
// space around it, its last 1200 code points (the reason is at the end).
std::string error_tail(std::string_view err);

// Text of a number in plain decimal ("1920", "60").
std::string decimal(long long n);

}  // namespace pellium::recorder
