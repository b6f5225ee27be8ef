// The help bars under the panel's rows and the window's event filter, which
// shows them while the mouse is over their controls and tells the usage
// report when the mouse takes hold of a slider's track. The filter only
// watches: every event goes on to its widget.
#include <QBoxLayout>
#include <QFormLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <stdexcept>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"

namespace pellium {

void MainWindow::_info_bar(QLayout* layout, const std::string& key, std::initializer_list<QWidget*> over) {
  const std::string_view* text = app::info_of(key);
  if (text == nullptr) throw std::invalid_argument("no help text for " + key);
  auto* bar = new QLabel(app::qs(*text));
  bar->setWordWrap(true);
  bar->hide();
  if (auto* form = qobject_cast<QFormLayout*>(layout))
    form->addRow(bar);
  else
    layout->addWidget(bar);
  // Once it is in place: a widget with a sheet of its own is styled anew
  // each time it moves under another parent.
  bar->setStyleSheet(QStringLiteral("background: #1b1b1f; color: #b4b4bc; padding: 5px 8px; border-left: 3px solid "
                                    "#8a6cff; border-radius: 3px;"));
  info_bars[key] = bar;
  for (QWidget* w : over) {
    w->installEventFilter(this);
    info_names[w] = key;
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
  try {
    const auto t = e->type();
    if (auto it = info_names.find(watched); it != info_names.end()) {
      if (QLabel* bar = info_bars.at(it->second); t == QEvent::Enter)
        bar->show();
      else if (t == QEvent::Leave || t == QEvent::Hide)
        bar->hide();
    }
    auto it = _slider_keys.find(watched);
    if (it != _slider_keys.end() &&
        (t == QEvent::MouseButtonPress || t == QEvent::MouseButtonDblClick || t == QEvent::MouseButtonRelease)) {
      auto* slider = static_cast<QSlider*>(watched);
      auto* me = static_cast<QMouseEvent*>(e);
      // The buttons this style lets set the value or step pages on the track.
      const int acts = slider->style()->styleHint(QStyle::SH_Slider_AbsoluteSetButtons) |
                       slider->style()->styleHint(QStyle::SH_Slider_PageSetButtons);
      if ((acts & static_cast<int>(me->button())) != 0) {
        // A press starts the held change before the slider sees it, so the
        // change begins from the value before the click.
        if (t != QEvent::MouseButtonRelease) {
          if (me->buttons() == me->button()) _slider_hold(it->second, true);
        } else if (!slider->isSliderDown()) {
          // With the handle down, the slider's own released signal ends it.
          _slider_let_go(it->second);
        }
      }
    }
  } catch (const std::exception& ex) {
    qWarning("Orvane: %s", ex.what());
  } catch (...) {
    qWarning("Orvane: an unknown error");
  }
  return QMainWindow::eventFilter(watched, e);
}

}  // namespace pellium
