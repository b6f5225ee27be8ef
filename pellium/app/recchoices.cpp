// The recording choices: the Size and Frame rate lists, the size and HDR
// facts a recording or an export takes from them, and when "Record in HDR"
// may be changed.
#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/app/recstatus.h"
#include "pellium/hdrview/view.h"
#include "pellium/recorder/paths.h"
#include "pellium/settings/tables.h"

namespace pellium {

namespace {

// Fills a list with its signals blocked and shows the saved value, or the
// first item, unstored, when the list does not hold it.
template <class Text>
void fill_choice(QComboBox* combo, int count, Text text_and_value, const Json& saved) {
  if (!combo) return;
  const QSignalBlocker block(combo);
  combo->clear();
  for (int i = 0; i < count; ++i) {
    const auto [text, value] = text_and_value(i);
    combo->addItem(text, value);
  }
  const int at = saved.is_int() && !saved.is_big_int() ? combo->findData(static_cast<int>(saved.as_int())) : -1;
  combo->setCurrentIndex(at >= 0 ? at : 0);
}

}  // namespace

void MainWindow::_rec_choices() {
  if (_rec_choices_for.value_or(false)) return;
  _rec_choices_for = true;
  fill_choice(
      res_combo, static_cast<int>(recorder::RESOLUTIONS.size()),
      [](int i) {
        const auto& label = recorder::RESOLUTIONS[static_cast<std::size_t>(i)].label;
        return std::make_pair(app::qs(label), i);
      },
      s.get("rec_res"));
  fill_choice(
      fps_combo, static_cast<int>(recorder::FRAME_RATES.size()),
      [](int i) {
        const int fps = recorder::FRAME_RATES[static_cast<std::size_t>(i)];
        return std::make_pair(QStringLiteral("%1 fps").arg(fps), fps);
      },
      s.get("rec_fps"));
}

std::pair<int, int> MainWindow::_rec_size() const {
  const QVariant data = res_combo ? res_combo->currentData() : QVariant();
  const int i = data.isValid() ? data.toInt() : 0;
  if (i < 0 || i >= static_cast<int>(recorder::RESOLUTIONS.size())) return {0, 0};
  const auto& row = recorder::RESOLUTIONS[static_cast<std::size_t>(i)];
  return {row.width, row.height};
}

bool MainWindow::_hdr_showing() const {
  const HdrRingView* hv = _hdr_view();
  return hv != nullptr && !overlay && hv->info.has_value();
}

void MainWindow::_rec_hdr_state() {
  if (!rec_hdr) return;
  rec_hdr->setEnabled(!rec && !exporter);
  rec_hdr->setToolTip(app::qs(app::REC_HDR_TIP));
}

std::optional<hdrrec::HdrSpec> MainWindow::_rec_hdr_spec() const {
  if (!s.get("rec_hdr", false).truthy()) return std::nullopt;
  std::optional<hdrrec::HdrSpec> shown;
  if (_hdr_showing() && view) shown = hdrrec::HdrSpec::from_view(*view);
  const Json level = s.get("hdr_level", 0.5);
  return app::rec_hdr_facts(true, std::move(shown), level.is_number() ? level.as_double() : 0.5);
}

}  // namespace pellium
