#pragma once
// Which of FFmpeg's video encoders makes a recording: every candidate is
// tried with a one-frame test run of FFmpeg, and the pieces of the encoding
// command line the test and the frame writer share (raw frame size, colour
// tags, quality settings per encoder, HDR10 metadata parameters).
//
// An EncoderChoice holds one program run's answers: the best 8-bit and
// HDR10 encoders and the size-and-rate tests that passed, under one lock
// that is held through every test that fills them (never across
// pick_encoder, which takes it itself). Its methods may be called from any
// thread; program() is the one the writer uses unless given another.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pellium/recorder/record.h"

namespace pellium::recorder {

using Args = std::vector<std::string>;

inline const std::vector<std::string> ENCODERS = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libx264"};
inline const std::string FALLBACK = "libx264";
inline const std::vector<std::string> HDR_ENCODERS = {"hevc_nvenc", "hevc_qsv", "hevc_amf", "libx265", "libsvtav1"};
inline const std::string HDR_FALLBACK = "libsvtav1";

inline constexpr int HW_MAX_SIDE = 4096;
inline constexpr int HDR_HW_MAX_SIDE = 8192;
inline constexpr int HW_MIN_W = 160;
inline constexpr int HW_MIN_H = 64;

inline const Args _INPUT_PARAMS = {
    "-vf", "setparams=field_mode=prog:range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709"};
inline const Args _HDR_INPUT_PARAMS = {
    "-vf", "setparams=field_mode=prog:range=tv:color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc"};
inline const Args _COLOUR_TAGS = {"-pix_fmt",  "yuv420p", "-colorspace", "bt709", "-color_primaries",
                                  "bt709",     "-color_trc", "bt709",    "-color_range", "tv"};
inline const Args _HDR_TAGS = {"-colorspace", "bt2020nc", "-color_primaries", "bt2020",
                               "-color_trc",  "smpte2084", "-color_range",    "tv"};

}  // namespace pellium::recorder

namespace pellium::hdrrec {
class HdrSpec;
}

namespace pellium::recorder {

long long _frame_bytes(int w, int h, bool hdr = false);
// Whether the encoder makes HEVC (its video gets the "hvc1" sample entry).
bool is_hevc(const std::string& name);
Args _hdr_tags(const std::string& name);
// Raises std::invalid_argument "unknown encoder <name>" for a name outside
// the quality table.
Args _encoder_args(const std::string& name, int w, int h, long long fps, bool realtime = false);
// The HDR10 mastering display and content light level as the encoder's own
// parameters; nothing for encoders whose FFmpeg wrapper takes none (they
// carry the colour tags only).
Args _hdr_params(const std::string& name, const hdrrec::HdrSpec& hdr10);
// Whether the encoder's videos carry that metadata. FFmpeg 5.1 gives the
// graphics-card HEVC encoders no way to it (no option, and no bitstream
// filter that writes the SEI), so the HDR10 search tries them only after
// every encoder that carries it has failed.
bool _carries_hdr10(const std::string& name);
// The one-frame test's command line.
Args _test_args(const std::string& ff, const std::string& name, int w, int h, long long fps, bool hdr);

// Calls fn and swallows anything it raises.
template <class F>
void _quiet(F&& fn) {
  try {
    fn();
  } catch (...) {
  }
}

class EncoderChoice {
 public:
  // `ffmpeg`: the program to ask for (checked with ffmpeg_exe at each use).
  explicit EncoderChoice(std::string ffmpeg = FFMPEG, Limits limits = {});

  // The one choice of the program run, never destroyed (its background
  // search may outlive main).
  static EncoderChoice& program();

  // True when FFmpeg encodes one zero frame with `name` and ends with 0
  // within the test limit; RecordError when FFmpeg cannot be started.
  bool _try_encoder(const std::string& ff, const std::string& name, int w = 256, int h = 256, long long fps = 30,
                    bool hdr = false) const;
  std::string pick_encoder(bool hdr = false);
  std::string choose_encoder(int w, int h, long long fps = 30, bool hdr = false);
  std::string _choose_hdr(int w, int h, long long fps);
  // Starts the 8-bit search on a background thread and returns at once.
  void warm_up();

  const std::string& ffmpeg() const;
  const Limits& limits() const;
  // FFmpeg runs made so far (tests count them).
  int runs() const;

 private:
  using Key = std::tuple<std::string, int, int, long long, bool>;
  struct State;
  std::string choose(int w, int h, long long fps, bool hdr);
  std::shared_ptr<State> state_;
};

}  // namespace pellium::recorder
