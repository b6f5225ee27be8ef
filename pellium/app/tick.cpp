// The window's 250 ms tick: it pulls what other threads and services
// produce (the engine's lines, the song title, the tempo, the frame rate)
// onto the screen and paces the slower jobs (view choice and usage tick
// once a second, the program and device lists every three seconds).
#include <QLabel>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/base/numbers.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/hdrview/view.h"
#include "pellium/render/ringview.h"
#include "pellium/stems/stems.h"

namespace pellium {

namespace {
QString whole(double x) { return QString::number(round_half_even_int(x)); }

void put_text(QLabel* label, const QString& text) {
  if (label) label->setText(text);
}
}  // namespace

QString MainWindow::_stem_line(const std::pair<std::string, std::string>& health, bool off,
                               std::optional<double> behind_s) {
  if (off) return {};
  const auto& [word, colour] = health;
  // The label shows rich text: a plain word is escaped like a coloured one,
  // so no word of the separator's is read as markup.
  const QString text = QString::fromStdString(word).toHtmlEscaped();
  if (colour.empty()) return text;
  const QString late = behind_s ? QStringLiteral(" \u00b7 ") + whole(*behind_s * 1000.0) + QStringLiteral(" ms behind")
                                : QString();
  return QStringLiteral("<span style=\"color: %1;\">%2</span>%3")
      .arg(QString::fromStdString(colour).toHtmlEscaped(), text, late);
}

void MainWindow::_tick() {
  // The song title, read once: the caption shows it and step 7 watches it.
  const std::string song = _now_title();

  // A tray host started after the program gets the icon now.
  if (!tray) _tray_icon();

  // 1. The caption on the picture (and on the floating one).
  const Caption cap = caption(song);
  if (view) view->caption = cap;
  if (overlay) overlay->view->caption = cap;

  // 2-3. The engine's own lines, as it words them.
  if (audio) {
    put_text(status, QString::fromStdString(audio->status()));
    put_text(pass_status, QString::fromStdString(audio->pass_status()));
  }

  // 4. The stem separator's health, coloured when it names a colour.
  if (audio) {
    const bool off = stems::is_off(s);
    std::optional<double> behind;
    if (auto split = audio->stems.split_()) behind = split->delay();
    put_text(stem_status, _stem_line(audio->stems.health(), off, behind));
  }

  // 5. The engine followed another output: remember it as the program's own
  // change.
  if (audio) {
    const std::optional<std::string> real = audio->last_real.load();
    const Json engine_value = real ? Json(*real) : Json();
    if (!(engine_value == s.get("last_real", Json()))) _set("last_real", engine_value, true);
  }

  // 6. The tempo read-out.
  const double bpm = an->bpm();
  put_text(bpm_label, s.get("tempo_auto", false).truthy()
                      ? QStringLiteral("detected ") + whole(bpm) + QStringLiteral(" BPM")
                      : QString());

  // 7. Another song: the tempo tracker locks anew (not on the run's first).
  if (!_song_title || *_song_title != song) {
    const bool first = !_song_title;
    _song_title = song;
    if (!first) an->tempo_relock();
  }

  // 8. The frame rate, with the level of a full ring while HDR shows.
  const View* measured = overlay ? static_cast<const View*>(overlay->view) : view;
  if (measured) {
    const QString fps = whole(measured->fps);
    QString text = fps + QStringLiteral(" fps");
    if (!overlay) {
      if (HdrRingView* hv = _hdr_view())
        if (auto n = hv->nits())
          text = fps + QStringLiteral(" fps, HDR ") + whole(n->first) + QStringLiteral(" cd/m\u00b2");
    }
    put_text(fps_label, text);
  }

  // 9-10. The recording line and the song buttons.
  _rec_tick();
  _song_buttons();

  // 11-13. The slower jobs.
  ++_tick_n;
  if (_tick_n % 4 == 0) {
    _choose_view();
    _usage_tick();
  }
  if (_tick_n % 12 == 0) _poll_apps();
}

}  // namespace pellium
