// Recording texts and the sizes and HDR facts of the recording choices.
#include "pellium/app/recstatus.h"

#include <QFileInfo>
#include <cmath>

#include "pellium/app/songs.h"
#include "pellium/base/numbers.h"

namespace pellium::app {

namespace {

// The sentence that follows a recording's line when time was given up.
QString too_much(long long seconds) {
  // The text opens with a full stop because it is appended to an unfinished sentence, such as the
  // saved file's path.
  return QStringLiteral(". This size and frame rate are more than this computer can record live: %1 s left out")
      .arg(seconds);
}

}  // namespace

QString rec_status_line(const RecFacts& r) {
  QString suffix;
  if (r.dropped != 0) suffix += QStringLiteral(", %1 dropped").arg(r.dropped);
  // Less than half a second goes unmentioned; 1.6 s is told as 2 s.
  if (r.left_out >= 0.5)
    suffix += too_much(round_half_even_int(r.left_out));
  // At 1920 x 1080 and 60 fps with 3 frames dropped, the brackets read "(1920 x 1080, 60 fps, 3
  // dropped)".
  return QStringLiteral("\u25CF Recording ") + mmss(r.seconds) +
         QStringLiteral("  (%1 x %2, %3 fps").arg(r.width).arg(r.height).arg(r.fps) + suffix + QLatin1Char(')');
}

QString rec_status_text(const RecFacts& r) {
  const QString line = rec_status_line(r);
  if (!r.hdr) return line;
  // The badge is markup, so the line before it is escaped. _rec_tick picks the label's text format
  // by the same hdr flag; the two must agree or the markup would show as text.
  return line.toHtmlEscaped() + QString::fromUtf8(HDR_BADGE.data(), static_cast<qsizetype>(HDR_BADGE.size()));
}

QString rec_title(double seconds) { return QStringLiteral("Orvane  \u25CF REC ") + mmss(seconds); }

namespace {

// Time given up is told as the running line tells it: from half a second
// on, in whole seconds.
std::optional<long long> left_out_seconds(double left_out) {
  // The negated comparison also turns NaN away before it reaches the rounding.
  if (!(left_out >= 0.5)) return std::nullopt;
  return round_half_even_int(left_out);
}

}  // namespace

QString rec_saved_line(const std::string& path, double seconds, int width, int height,
                       const std::optional<std::string>& sound_error, double left_out) {
  // Only the file's name is shown, without its folders. The arg calls fill the last literal alone,
  // so a "%1" within a file name stays untouched.
  QString text = QStringLiteral("Saved ") + QFileInfo(QString::fromStdString(path)).fileName() +
                 QStringLiteral("  (%1 s, %2 x %3").arg(round_half_even_int(seconds)).arg(width).arg(height);
  if (const auto k = left_out_seconds(left_out)) text += QStringLiteral(", %1 s left out").arg(*k);
  text += QLatin1Char(')');
  // A problem with the sound goes on a second line; the video itself still counts as saved.
  if (sound_error && !sound_error->empty()) text += QLatin1Char('\n') + QString::fromStdString(*sound_error);
  return text;
}

QString rec_saved_message(const std::string& path, double left_out) {
  QString text = QStringLiteral("Recording saved to ") + QString::fromStdString(path);
  if (const auto k = left_out_seconds(left_out))
    text += too_much(*k);
  return text;
}

std::pair<int, int> device_size(double width, double height, double ratio) {
  // Halves round to the even number: at ratio 1.5, 333 gives 499.5 and so 500, while 335 gives
  // 502.5 and so 502.
  return {static_cast<int>(round_half_even_int(width * ratio)), static_cast<int>(round_half_even_int(height * ratio))};
}

std::optional<hdrrec::HdrSpec> rec_hdr_facts(bool rec_hdr, std::optional<hdrrec::HdrSpec> from_view,
                                             double hdr_level) {
  if (!rec_hdr) return std::nullopt;
  // Facts taken from the view win over hdr_level, which matters only without them.
  if (from_view) return from_view;
  // Level 0.5 gives the reference white itself, 1 gives twice that and 0 gives half.
  return hdrrec::HdrSpec::standard(hdrrec::REF_WHITE_NITS * std::pow(4.0, hdr_level - 0.5));
}

}  // namespace pellium::app
