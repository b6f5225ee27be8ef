#pragma once
// Stand-ins for the views and the monitor facts the main window is built
// over: a plain window that is a view but draws nothing, an HDR view that
// never makes a context, and monitors scripted by name and HDR state.

#include <QWidget>
#include <QWindow>
#include <optional>
#include <string>
#include <vector>

#include "pellium/app/mainwindow.h"
#include "pellium/hdrview/view.h"
#include "pellium/record/recording.h"
#include "pellium/render/view.h"

namespace pellium::testing {

// A view that is an ordinary window: it only counts the frames asked of it.
class PlainView : public QWindow, public View {
 public:
  explicit PlainView(StepFn s) { step = std::move(s); }
  RingGL* gl() const override { return nullptr; }
  double max_fps() const override { return 60.0; }
  QWidget* widget(QWidget* parent = nullptr) override {
    if (!container_) container_ = QWidget::createWindowContainer(this, parent);
    return container_;
  }
  QWindow* window() override { return this; }
  double devicePixelRatioF() const override { return 1.0; }
  void update() override {}
  int width() const override { return QWindow::width(); }
  int height() const override { return QWindow::height(); }
  void makeCurrent() override {}
  void doneCurrent() override {}
  GLuint defaultFramebufferObject() const override { return 0; }
  QWidget* container() const { return container_; }

 private:
  QWidget* container_ = nullptr;
};

// An HDR view whose start always fails to make its context; its shutdowns
// are counted.
class InertHdrView : public HdrRingView {
 public:
  InertHdrView(StepFn s, double level) : HdrRingView(std::move(s), level) {}

 protected:
  bool _create_context() override { return false; }
};

// A recording that notes the views it was attached to and let go of.
class NotingRecording : public Recording {
 public:
  explicit NotingRecording(bool hdr = false) : hdr_(hdr) {}
  void attach(View& v) override { log.push_back({"attach", &v}); }
  void detach(View& v) override { log.push_back({"detach", &v}); }
  void stop_drawing() override {}
  double fps() const override { return 50.0; }
  bool hdr() const override { return hdr_; }
  bool tapped() const override { return false; }
  double seconds() const override { return 1.0; }
  std::string finish() override { return "/videos/a.mp4"; }
  std::vector<std::pair<std::string, View*>> log;

 private:
  bool hdr_;
};

// Floats the picture or brings it back; the floating view, which would
// cover the whole display that other tests read back, is hidden at once.
inline void toggle_float(MainWindow& w) {
  w.toggle_overlay();
  if (w.overlay) w.overlay->view->hide();
}

// A monitor: its device name and whether it is in HDR mode.
struct Monitor {
  std::string name;
  bool hdr = false;
};

// The facts display_of gives for a monitor (none for no monitor).
inline std::optional<hdr::DisplayInfo> facts_of(const std::optional<Monitor>& m) {
  if (!m) return std::nullopt;
  hdr::DisplayInfo i;
  i.device_name = m->name;
  i.hdr_enabled = m->hdr;
  i.max_luminance = 400.0;
  i.sdr_white_nits = 240.0;
  i.red_xy = {0.64, 0.33};
  i.green_xy = {0.30, 0.60};
  i.blue_xy = {0.15, 0.06};
  i.white_xy = {0.3127, 0.3290};
  return i;
}

}  // namespace pellium::testing
