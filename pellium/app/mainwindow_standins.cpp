// Stand-ins for the window's parts that are not built yet: the background
// stem split and the mouse gestures on the picture.
#include <QLabel>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/nowplaying/nowplaying.h"

namespace pellium {

void MainWindow::_shadow() {}
void MainWindow::_drag_start(QMouseEvent*) {}
void MainWindow::_look_start(QMouseEvent*) {}
void MainWindow::_look_wheel(QWheelEvent*) {}
void MainWindow::_drag_move(QMouseEvent*) {}
void MainWindow::_drag_end(QMouseEvent*) {}

}  // namespace pellium
