#pragma once
// The floating equaliser window: a top-level window of its own holding a
// full-size equaliser editor (`curve`) and one button that names the line
// being edited and switches to the other. Every time it is hidden it tells
// its place as [x, y, w, h] in screen coordinates, which `restore` takes
// back. The main window makes it on first use, then only hides and shows it.
//
// GUI thread only.

#include <QStringList>
#include <QWidget>

#include "pellium/base/json.h"

class QPushButton;

namespace pellium {

class EqCurve;

class EqWindow : public QWidget {
  Q_OBJECT

 public:
  // The two lines, the active line's key and the shown keys as the settings
  // hold them ("eq", "weq", "eq_active", "eq_show"); owner owns the window.
  EqWindow(const Json& size_points, const Json& weight_points, const QString& active, QWidget* owner,
           const QStringList& shown);

  // Puts the window at a place `hidden` gave; false (and nothing moved)
  // for anything else or for a place that lies off every screen.
  bool restore(const Json& geom);
  // The button in line with the editor: it names the active line and is
  // disabled while only one line shows.
  void sync_button();

  EqCurve* curve = nullptr;
  QPushButton* button = nullptr;

 signals:
  void hidden(const pellium::Json& geom);

 protected:
  void hideEvent(QHideEvent* e) override;

 private:
  void _switch_line();
};

}  // namespace pellium
