#pragma once
// Shown editors, lines built point by point, mouse events at floating-point
// positions, and a log of the editor's four signals in the order they came.

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pellium/eq/curve.h"

// QStrings print as text in failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace pellium::testing {

inline const QString W = eq::key(eq::WEIGHT);
inline const QString S = eq::key(eq::SIZE);

// Every point of a line at one gain, at the home places.
inline EqPoints level(double g) {
  EqPoints p = EQ_DEFAULT;
  for (auto& pt : p) pt.gain = g;
  return p;
}

// Where the editors' windows go: the bottom-left of the shared X display,
// away from where windows without a place go and from the corners whose
// pictures other test programs read back from the server.
inline const QPoint PLACE{0, 680};

// A shown editor of a given size (its minimum size lifted when asked, for
// plots of exact heights).
struct Shown {
  std::unique_ptr<EqCurve> w;
  explicit Shown(bool compact = false, QSize size = {}, bool free_size = false) {
    w = std::make_unique<EqCurve>(Json(), Json(), compact);
    if (free_size) w->setMinimumSize(0, 0);
    w->resize(size.isValid() ? size : w->sizeHint());
    w->move(PLACE);
    w->setAttribute(Qt::WA_ShowWithoutActivating);  // the focus stays where other test programs put it
    w->show();
    // Nothing here needs the window on screen (events are sent to it and
    // pictures are grabbed from it), and another test program's full-screen
    // window may cover it for a while: the wait is bounded and not a check.
    (void)QTest::qWaitForWindowExposed(w.get(), 2000);
  }
  EqCurve* operator->() const { return w.get(); }
  EqCurve& operator*() const { return *w; }
};

inline void mouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                  Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, mods);
  QApplication::sendEvent(w, &e);
}
inline void press(QWidget* w, QPointF pos, Qt::MouseButton b = Qt::LeftButton) {
  mouse(w, QEvent::MouseButtonPress, pos, b, b);
}
inline void drag(QWidget* w, QPointF pos, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  mouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton, mods);
}
inline void hover(QWidget* w, QPointF pos) { mouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton); }
inline void release(QWidget* w, QPointF pos, Qt::MouseButton b = Qt::LeftButton) {
  mouse(w, QEvent::MouseButtonRelease, pos, b, Qt::NoButton);
}
inline void double_click(QWidget* w, QPointF pos, Qt::MouseButton b = Qt::LeftButton) {
  press(w, pos, b);
  release(w, pos, b);
  mouse(w, QEvent::MouseButtonDblClick, pos, b, b);
  release(w, pos, b);
}
inline void leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

// One signal as it came: "changed weight", "changed weight final",
// "selected size", "visible weight,size", "described ".
struct Signals {
  std::vector<std::string> log;
  std::vector<EqPoints> changed;  // the points of every changed, in order
  explicit Signals(EqCurve& w) {
    QObject::connect(&w, &EqCurve::changed, [this](const QString& which, const EqPoints& pts, bool fin) {
      log.push_back("changed " + which.toStdString() + (fin ? " final" : ""));
      changed.push_back(pts);
    });
    QObject::connect(&w, &EqCurve::selected,
                     [this](const QString& which) { log.push_back("selected " + which.toStdString()); });
    QObject::connect(&w, &EqCurve::visible,
                     [this](const QStringList& shown) { log.push_back("visible " + shown.join(',').toStdString()); });
    QObject::connect(&w, &EqCurve::described,
                     [this](const QString& which) { log.push_back("described " + which.toStdString()); });
  }
  // The log with runs of non-final changes folded: "changed weight x3".
  std::vector<std::string> folded() const {
    std::vector<std::string> out;
    int run = 0;
    for (std::size_t k = 0; k <= log.size(); ++k) {
      const bool step = k < log.size() && log[k].rfind("changed ", 0) == 0 && log[k].find(" final") == std::string::npos;
      if (step && run > 0 && log[k] == log[k - 1]) {
        ++run;
        continue;
      }
      if (run > 0) out.back() += " x" + std::to_string(run);
      run = 0;
      if (k == log.size()) break;
      out.push_back(log[k]);
      if (step) run = 1;
    }
    return out;
  }
};

// Where point i of a line lies on the editor's plot.
inline QPointF at(const EqCurve& w, const QString& which, int i) {
  const QRectF r = w._plot();
  const EqPoint& pt = w._curves.at(which)[static_cast<std::size_t>(i)];
  return {EqCurve::_x(pt.u, r), EqCurve::_y(pt.gain, r)};
}
// The place on the plot of axis fraction u at gain g.
inline QPointF at(const EqCurve& w, double u, double g) {
  const QRectF r = w._plot();
  return {EqCurve::_x(u, r), EqCurve::_y(g, r)};
}

}  // namespace pellium::testing
