#pragma once
// The texts a live recording shows while it runs and when it ends (the
// status line under the record button, the window title and tray tooltip,
// the saved line), and the sizes and HDR facts a recording or an export
// takes from the window's choices. Pure functions of their arguments; the
// window calls them on the GUI thread.

#include <QString>

#include <optional>
#include <string>
#include <utility>

#include "pellium/recorder/hdrrec.h"

namespace pellium::app {

// What the status line says of a running recording.
struct RecFacts {
  double seconds = 0.0;
  int width = 0, height = 0;
  int fps = 0;
  long long dropped = 0;
  double left_out = 0.0;
  bool hdr = false;
};

// The bold red badge after an HDR recording's status line.
inline constexpr std::string_view HDR_BADGE = "  <b><span style=\"color: #ff3b3b;\">HDR</span></b>";

// "● Recording m:ss  (W x H, F fps[, n dropped][. This size ...: k s left out])".
QString rec_status_line(const RecFacts& r);
// What the label shows: the line as plain text, or for an HDR recording the
// line HTML-escaped with the badge after it (the label then takes rich text).
QString rec_status_text(const RecFacts& r);
// "Orvane  ● REC m:ss".
QString rec_title(double seconds);
// "Saved <file name>  (s s, W x H[, k s left out])", a second line with the
// sound's failure. The seconds the recorder gave up (`left_out`) are named
// from half a second on, rounded as in the running line.
QString rec_saved_line(const std::string& path, double seconds, int width, int height,
                       const std::optional<std::string>& sound_error, double left_out = 0.0);
// The tray's "Recording saved to <path>", followed by the running line's
// ". This size and frame rate ...: k s left out" by the same rule.
QString rec_saved_message(const std::string& path, double left_out = 0.0);

// The view's size in device pixels: each side times the ratio, halves to even.
std::pair<int, int> device_size(double width, double height, double ratio);

// The HDR facts of a recording or export starting now: none when "Record in
// HDR" is off; the shown view's own facts when it has them; else a standard
// HDR10 master at 203 cd/m2 x 4^(hdr_level - 0.5).
std::optional<hdrrec::HdrSpec> rec_hdr_facts(bool rec_hdr, std::optional<hdrrec::HdrSpec> from_view,
                                             double hdr_level);

}  // namespace pellium::app
