#pragma once
// The developer overlay: a dark panel over the top-left corner of the ring
// picture with three sound-power meters (input, bands, weighted, with the
// gate's threshold marked) and a histogram of one bar per ring (band power,
// weighted power or rise multiplier, linear or in dB). Shown in developer
// mode only; the main window makes one over its analyser and settings and
// both ring views paint it after the rings and the caption.
//
// Everything here runs on the GUI thread. The analyser is read through two
// calls only (levels, rise levels), each a copy the analyser makes under its
// own rules; the overlay has no lock of its own.

#include <QImage>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pellium/base/clock.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/render/view.h"

class QPainter;
class QRectF;

namespace pellium {

class Settings;

inline constexpr double DB_FLOOR = -90.0;  // bottom of the meters, dB
inline constexpr double LOG_RANGE = 60.0;  // dB span of the decibel histogram
inline constexpr int HIST_ROWS = 160;      // rows of the histogram image

// The two reads the overlay makes of the analyser. The main window's view
// reads a RingAnalyzer; tests hand in their own.
struct LevelsView {
  std::function<RingLevels()> levels;
  std::function<std::vector<double>()> rise_levels;
};
// A view over `an`, which must outlive it.
LevelsView levels_view(RingAnalyzer& an);

// Everything the overlay shows for one frame.
struct OverlayValues {
  int nb = 0;
  std::vector<double> heights;  // 0..1, innermost ring first
  double top = 0.0;             // largest value of the shown quantity
  int k_top = 0;                // first ring that holds it
  double in_db = 0.0;
  double bands_db = 0.0;
  double weighted_db = 0.0;
  double gate_db = 0.0;
  bool gate_open = false;
};

// What the panel holds for 0.1 s at a time so that it can be read.
struct OverlayText {
  double in_db = 0.0;
  double bands_db = 0.0;
  double weighted_db = 0.0;
  QString peak;  // the line about the largest ring
};

// 10 log10(power), or -300 for powers at or below 1e-30.
double _db(double power);
// "40 Hz", "1000 Hz" (999.6 rounds below the switch), "1.00 kHz".
QString _hz(double f);

class DevOverlay : public DevOverlayHook {
 public:
  using HueFn = std::function<std::array<int, 3>(double f)>;
  // Draws one text into a box with Qt alignment flags, in the painter's pen.
  using TextFn = std::function<void(QPainter& p, const QRectF& box, int flags, const QString& text)>;

  // `s` is read only and must outlive the overlay; `clock` times the 0.1 s
  // hold of the numbers.
  DevOverlay(RingAnalyzer& an, const Settings& s, Clock clock = monotonic_seconds);
  DevOverlay(LevelsView an, const Settings& s, Clock clock = monotonic_seconds);

  // F10: P_k -> E_k -> gamma_k -> P_k; the next paint makes new texts.
  void next_what();
  // One snapshot of the analyser turned into what the panel shows.
  OverlayValues values();
  // Paints the panel into a view of w x h device-independent pixels; dpr
  // only sets the histogram image's resolution. The painter's state is
  // saved and restored; it is neither begun nor ended here.
  void paint(QPainter& p, double w, double h, double dpr = 1.0) override;

  // The packed colours (0xFFrrggbb) of nb rings, made again only when the
  // ring count or the hue model changes.
  const std::vector<std::uint32_t>& _ring_colours(int nb);
  // The bars as an image of HIST_ROWS rows and min(cols, nb) columns over
  // _img_data (no copy): valid until the next call.
  QImage _histogram(const std::vector<double>& heights, int cols);

  LevelsView an;
  const Settings& s;
  // `visible` (F8) comes from DevOverlayHook.
  bool log = false;       // F9: decibel heights
  bool weighted = false;  // the histogram shows E_k
  bool rise = false;      // the histogram shows gamma_k

  struct ColourCache {
    int nb = -1;  // matches no ring count
    std::string model;
    std::vector<std::uint32_t> colours;
  };
  ColourCache _colours;
  std::vector<std::uint32_t> _img_data;
  std::optional<OverlayText> _text;
  double _text_t = 0.0;

  // The ring colour at an axis fraction (hue_rgb of the model in use).
  HueFn hue;
  // Every text of the panel goes through here; empty draws with the painter.
  TextFn draw_text;

 private:
  void text(QPainter& p, const QRectF& box, int flags, const QString& t);
  Clock clock_;
};

}  // namespace pellium
