#pragma once
// The main window as far as the application shell goes: it owns the
// settings, the analyser, the audio engine, the song-title poller, the frame
// maker and the view, and carries the shell's own operations: floating the
// picture over the desktop, the tray icon and the keys, the usage-report
// hooks that tell the user's changes from the program's, the help actions
// and the window title, and the one ordered shutdown. The full side panel
// comes with the main-window work; here the panel holds the controls the
// shell reads (sliders with their texts, check boxes, tempo box, record
// lists, the Window buttons).
//
// Everything runs on the GUI thread; recordings being completed run on
// worker threads the window joins, each wait bounded.

#include <QDockWidget>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pellium/app/overlay.h"
#include "pellium/app/recording.h"
#include "pellium/app/settings.h"
#include "pellium/app/store.h"
#include "pellium/base/clock.h"
#include "pellium/frames/frames.h"
#include "pellium/hdr/display_info.h"
#include "pellium/render/view.h"
#include "pellium/usage/tracker.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLocalServer;
class QMenu;
class QSlider;
class QSystemTrayIcon;
class QVBoxLayout;
class QWheelEvent;

namespace pellium {
class DevOverlay;
class FrameMaker;
class HdrRingView;
class NowPlaying;
class RingAnalyzer;
class RingView;
namespace audio {
class AudioEngine;
}
namespace keys {
class KeyWorld;
}

// What the window is built over; every empty member takes the real one.
struct WindowParts {
  std::shared_ptr<usage::Tracker> usage;  // OffTracker: this build sends no reports
  // The engine over the analyser; a factory giving null runs without one.
  std::function<std::unique_ptr<audio::AudioEngine>(RingAnalyzer&)> engine;
  std::function<std::unique_ptr<NowPlaying>()> now_playing;
  std::shared_ptr<keys::KeyWorld> keys;  // X11Keys
  Clock clock;                           // monotonic_seconds
  std::optional<app::SettingsPaths> paths;
  std::function<void(const Settings&)> save;  // save_settings to `paths`
  std::function<bool(const QUrl&)> open_url;  // QDesktopServices::openUrl
  std::function<void(QWidget* parent, const QString& title, const QString& text)> warn;
  // Starts a live recording on a view; absent: this build cannot record.
  std::function<std::shared_ptr<Recording>(View& view)> start_recording;
  // Longest wait for each recording being completed at the exit, seconds.
  double finish_limit_s = 60.0;
  // The 8-bit view over the frame step, handed to its container by the
  // window; absent: a RingView.
  std::function<View*(StepFn step)> make_view;
  // The HDR view over the frame step at an HDR level position; absent: an
  // HdrRingView.
  std::function<HdrRingView*(StepFn step, double level)> make_hdr_view;
  // Whether this run may show the HDR view; absent: hdr_view_available().
  std::optional<bool> hdr_available;
  // The facts of the monitor under a native window; absent: display_of.
  std::function<std::optional<hdr::DisplayInfo>(WId window)> display_of;
};

// A recording being completed on a worker thread: its result once done.
struct FinishState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> path;  // absent when completing failed
  std::string error;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  struct Hold {
    double t;
    Json from;
    bool moved;
  };
  // (press x, press y, first key's value, second key's value) of a drag.
  using Grab = std::tuple<double, double, Json, Json>;
  struct Finishing {
    std::shared_ptr<Recording> rec;
    std::thread worker;
    std::shared_ptr<FinishState> state;
  };

  explicit MainWindow(bool dev);
  // The same window over the given services (tests and tools).
  MainWindow(bool dev, WindowParts parts);
  ~MainWindow() override;

  // ---- Start-up and the single instance.
  void bring_back();
  QLocalServer* _instance_server = nullptr;  // owned by the window once handed over

  // ---- Settings and the setter.
  FrameValues step(double dt);
  void _set(const std::string& key, const Json& value, bool by_app = false);
  void _set_value(const std::string& key, const Json& value);
  void _save();

  // ---- Floating and always on top.
  void toggle_overlay();
  void _apply_on_top(bool on);
  bool _frames_hdr() const;
  void _view_rate();

  // ---- Tray, shortcuts and keys.
  void _build_tray();
  void _shortcuts();
  void toggle_panel();
  void toggle_fullscreen();
  void toggle_equalizer();
  void _escape();
  void _dev_key(const std::string& name);
  void _tray_clicked(int reason);
  void _poll_keys();
  void _show_normal();

  // ---- Recording (the shell's side).
  void toggle_recording();
  void _rec_finished(bool wait = false);
  void _rec_saved(const std::string& path);
  void _update_title();

  // ---- Usage hooks.
  template <class F>
  void _by_app(F&& body);
  template <class F>
  void _user_change(F&& body, std::optional<std::string> how = std::nullopt);
  void _usage_report(const Settings& before, const std::optional<std::string>& how);
  std::optional<std::string> _usage_shown(const std::string& key, const Json& value) const;
  usage::SettingsBlock _usage_settings() const;
  void _slider_hold(const std::string& key, bool fresh = false);
  void _slider_moved(const std::string& key);
  void _slider_let_go(const std::string& key);
  void _grab_end();
  void _usage_media();
  void _usage_tempo();
  void _usage_tick();
  void _tick();

  // ---- Help actions and title.
  QString _title_text() const;
  void _open_videos();
  QUrl _bug_url() const;
  void report_bug();

  // ---- Shutdown.
  void _shutdown();
  void _quit();

  // ---- Members.
  WindowParts parts;
  Settings s;
  std::shared_ptr<usage::Tracker> usage;
  std::unique_ptr<RingAnalyzer> an;
  std::unique_ptr<audio::AudioEngine> audio;
  std::unique_ptr<NowPlaying> now;
  std::unique_ptr<FrameMaker> frames;
  std::shared_ptr<DevOverlay> dev;
  View* view = nullptr;  // owned by its widget container inside the window
  QDockWidget* dock = nullptr;
  QPointer<QWidget> eq_win;
  std::unique_ptr<OverlayWindow> overlay;
  QTimer key_timer;
  std::set<std::string> _down;
  bool _dock_was_visible = true;
  QSystemTrayIcon* tray = nullptr;
  QAction* tray_overlay = nullptr;
  QAction* tray_rec = nullptr;
  std::unique_ptr<QMenu> _tray_menu;
  std::shared_ptr<Recording> rec;
  std::vector<Finishing> _finishing;
  bool _done = false;
  bool _dev_title = false;
  QString title;

  // Usage-hook state.
  bool _usage_live = false;
  std::vector<std::string> _usage_keys;
  std::optional<Settings> _usage_snap;
  int _app_made = 0;
  std::map<std::string, Hold> _usage_hold;
  std::map<QObject*, std::string> _slider_keys;
  std::optional<Grab> _look, _drag;
  std::optional<double> _grab_t;

  // The panel's controls the shell reads.
  std::map<std::string, QSlider*> sliders;
  std::map<std::string, std::pair<QLabel*, std::string (*)(double)>> slider_labels;
  std::map<std::string, QCheckBox*> checks;
  QDoubleSpinBox* bpm_spin = nullptr;
  QComboBox* res_combo = nullptr;
  QComboBox* fps_combo = nullptr;
  QCheckBox* on_top_box = nullptr;

  // >>> core: construction, the frame step and the 250 ms tick
  // The window's size on a screen whose free area is `available`: nine
  // tenths of each side, cut to an integer, at most 1280 x 760.
  static QSize window_size(const QSize& available);
  // The song title the engine's song file or else the title reader gives.
  std::string _now_title() const;
  Caption caption() const;
  std::string _song() const;
  // The message of an error that reached a slot, logged the first time only.
  void _log_once(const std::string& what);

  QTimer timer;  // the 250 ms tick
  std::optional<std::string> _song_title;  // the title the last tick saw
  int _tick_n = 0;                         // ticks so far
  std::optional<Json> _apps, _devs;
  bool _apps_busy = false;
  std::set<std::string> _logged;  // error messages already logged

  // The panel's labels the tick writes; made by the panel.
  QLabel* status = nullptr;
  QLabel* pass_status = nullptr;
  QLabel* stem_status = nullptr;
  QLabel* bpm_label = nullptr;
  QLabel* fps_label = nullptr;
  QWidget* pass_row = nullptr;
  QLabel* src_hint = nullptr;

  // What construction, the tick and the view installation call of the
  // window's other parts. The source, song and recording controls below
  // are stand-ins (mainwindow_standins.cpp) until those controls exist:
  // opening a source is real, the list and song jobs do nothing yet.
  void _shadow();
  void _drag_start(QMouseEvent* e);
  void _look_start(QMouseEvent* e);
  void _look_wheel(QWheelEvent* e);
  void _drag_move(QMouseEvent* e);
  void _drag_end(QMouseEvent* e);
  void _poll_apps();
  void _apps_arrived(const Json& result);
  void _song_arrived(const Json& result);
  void _open_source(const Json& source);
  void _fill_pass();
  void _rec_tick();
  void _song_buttons();
  void _rec_hdr_state();
 signals:
  void _apps_ready(const Json& result);
  void _song_ready(const Json& result);

 public:
  // <<< core

  // >>> view: view choice, installation and the HDR fall-back
  // A monitor: its device name (none without facts) and whether it is
  // ready for HDR.
  using MonitorKey = std::pair<std::optional<std::string>, bool>;
  bool _hdr_available() const;
  bool _hdr_wanted();
  void _install_view(bool want_hdr);
  void _choose_view();
  // The HDR view `from` could not show; ignored unless it is the view shown.
  void _hdr_failed(const QPointer<HdrRingView>& from, const QString& reason);
  void _hdr_labels();
  // The HDR view while it is the window's view, else null.
  HdrRingView* _hdr_view() const;

  std::optional<MonitorKey> _hdr_key;
  std::optional<MonitorKey> _hdr_refused;
  QString _hdr_note;
  QWidget* _view_holder = nullptr;
  QVBoxLayout* _view_layout = nullptr;
  QPointer<HdrRingView> _hdr;  // the HDR view while it is installed
  // <<< view

  // >>> panel: the side panel, its slider rows and the information bar
  // <<< panel

  // >>> setter: the settings setter and reset
  // <<< setter

  // >>> gestures: check-box families and mouse gestures on the picture
  // <<< gestures

  // >>> eqhub: the equaliser panel and floating window
  // <<< eqhub

  // >>> sources: sources, songs, recording and export controls
  // <<< sources

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void _build_panel();
  void _slider(QSlider* slider, const std::string& key);
  double now_s() const { return parts.clock(); }
  // A slot body that no error leaves: the toolkit cannot carry one.
  template <class F>
  auto slot(F f) {
    return [this, f = std::move(f)](auto&&... args) mutable {
      try {
        if constexpr (std::is_invocable_v<F&, decltype(args)...>)
          f(std::forward<decltype(args)>(args)...);
        else
          f();
      } catch (const std::exception& e) {
        _log_once(e.what());
      } catch (...) {
        _log_once("an unknown error");
      }
    };
  }
};

// Runs body, then leave, also when body throws: that error goes on to the
// caller (an error of leave on the way out is dropped so as not to hide it).
template <class Body, class Leave>
void run_then(Body& body, Leave& leave) {
  try {
    body();
  } catch (...) {
    try {
      leave();
    } catch (...) {
    }
    throw;
  }
  leave();
}

template <class F>
void MainWindow::_by_app(F&& body) {
  ++_app_made;
  const Settings before = s;
  auto leave = [&] {
    --_app_made;
    if (!_usage_snap) return;
    for (const auto& [key, value] : s) {
      const Json* was = before.find(key);
      if (was == nullptr || !usage::same_value(*was, value)) _usage_snap->set(key, value);
    }
  };
  run_then(body, leave);
}

template <class F>
void MainWindow::_user_change(F&& body, std::optional<std::string> how) {
  if (_usage_snap || _app_made != 0 || !_usage_live) {
    body();
    return;
  }
  // The snapshot is the change's "before": program-made blocks inside it
  // write their keys into it, so the report sees those as unchanged.
  _usage_snap = s;
  auto leave = [&] {
    const Settings before = std::move(*_usage_snap);
    _usage_snap.reset();
    _usage_report(before, how);
  };
  run_then(body, leave);
}

}  // namespace pellium
