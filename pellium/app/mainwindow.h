#pragma once
// The main window: it owns the settings, the analyser, the audio engine, the
// song-title poller, the frame maker and the view (8-bit, or HDR where the
// monitor allows, chosen again when the window moves), and the side panel
// with every control. It carries the settings setter and reset, the 250 ms
// tick, the mouse gestures on the picture, the two equaliser editors, the
// source, song, recording and export controls, floating over the desktop,
// the tray icon and the keys, the usage-report hooks that tell the user's
// changes from the program's, the help actions and title, and the one
// ordered shutdown.
//
// Everything runs on the GUI thread. Workers (the program list, song
// import, recordings being completed) hand their results back through
// queued signals; the window joins its finishers, each wait bounded.

#include <QDockWidget>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <condition_variable>
#include <functional>
#include <initializer_list>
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

#include "pellium/app/eqwindow.h"
#include "pellium/app/overlay.h"
#include "pellium/app/songs.h"
#include "pellium/app/sourcelist.h"
#include "pellium/app/store.h"
#include "pellium/base/clock.h"
#include "pellium/dsp/eq.h"
#include "pellium/export/exporter.h"
#include "pellium/frames/frames.h"
#include "pellium/hdr/display_info.h"
#include "pellium/record/live.h"
#include "pellium/record/recording.h"
#include "pellium/render/view.h"
#include "pellium/settings/settings.h"
#include "pellium/usage/tracker.h"

class QKeyEvent;
class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QMenu;
class QProgressDialog;
class QSlider;
class QSystemTrayIcon;
class QMouseEvent;
class QWheelEvent;

namespace pellium {
namespace app {
class InstanceServer;
}
struct PostBox;  // pellium/app/sources.cpp
class DevOverlay;
class EqCurve;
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
namespace desktop {
class DesktopWorld;
}

// What the window is built over; every empty member takes the real one.
struct WindowParts {
  std::shared_ptr<usage::Tracker> usage;  // usage::start_for_app
  // The engine over the analyser; a factory giving null runs without one.
  std::function<std::unique_ptr<audio::AudioEngine>(RingAnalyzer&)> engine;
  std::function<std::unique_ptr<NowPlaying>()> now_playing;
  std::shared_ptr<keys::KeyWorld> keys;  // X11Keys
  // Whether see-through windows show the desktop; absent: X11Desktop.
  std::shared_ptr<desktop::DesktopWorld> compositor;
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
  // The recording and export controls' services: the recorder's seams,
  // the file dialogs (an empty text: cancelled) and the poll's services.
  record::LiveParts live_parts;
  // `folder` is where the dialog opens.
  std::function<QString(QWidget* parent, const QString& title, const QString& folder, const QString& filter)>
      open_file;
  std::function<QString(QWidget* parent, const QString& title, const QString& proposed, const QString& filter)>
      save_file;
  std::function<app::PollServices()> poll_services;  // real_poll_services
  std::function<audio::Decoded(const std::string& path)> decode;  // audio::decode_file
  std::function<exporter::ExportParts()> export_parts;             // the real exporter's pieces
  // Whether the toolkit runs on native Wayland, where no window floats or
  // stays on top; absent: session::native_wayland().
  std::optional<bool> native_wayland;
  // Whether a tray host shows tray icons now; absent:
  // QSystemTrayIcon::isSystemTrayAvailable.
  std::function<bool()> tray_available;
  // A desktop notification (title, text), for the notices the tray icon
  // shows where there is one; absent: the desktop's notification service
  // over D-Bus.
  std::function<void(const QString& title, const QString& text)> notify;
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
  app::InstanceServer* _instance_server = nullptr;  // owned by the window once handed over

  // ---- Settings and the setter.
  FrameValues step(double dt);
  void _set(const std::string& key, const Json& value, bool by_app = false);
  void _set_value(const std::string& key, const Json& value);
  void _save();

  // ---- Floating and always on top.
  void toggle_overlay();
  void _apply_on_top(bool on);
  // The notice shown once the picture floats: the ways back there are.
  void _float_notice();
  bool _frames_hdr() const;
  void _view_rate();

  // ---- Tray, shortcuts and keys.
  void _build_tray();
  // Makes and shows the tray icon once a tray host shows icons; before,
  // there is none (nothing promises a way back through it).
  void _tray_icon();
  // Esc or Ctrl+Shift+L pressed on the floating picture while it has the
  // keyboard focus.
  void _float_key(QKeyEvent* e);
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
  void _rec_saved(const Recording& r, const std::optional<std::string>& path, const std::string& error = {});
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
  QPointer<EqWindow> eq_win;
  std::unique_ptr<OverlayWindow> overlay;
  QTimer key_timer;
  std::set<std::string> _down;
  bool _dock_was_visible = true;
  bool _was_maximized = false;  // whether the window was maximized when full screen began
  QSystemTrayIcon* tray = nullptr;
  QAction* tray_overlay = nullptr;
  QAction* tray_rec = nullptr;
  std::unique_ptr<QMenu> _tray_menu;
  std::shared_ptr<Recording> rec;
  std::vector<Finishing> _finishing;
  // A start asked for while the last video was being completed: it follows
  // once that file is whole.
  bool _rec_start_waiting = false;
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

  // ---- Construction, the frame step and the 250 ms tick.
  // The window's size on a screen whose free area is `available`: nine
  // tenths of each side, cut to an integer, at most 1280 x 760.
  static QSize window_size(const QSize& available);
  // The song title the engine's song file or else the title reader gives.
  std::string _now_title() const;
  Caption caption() const;
  // The caption over a song title already read.
  Caption caption(const std::string& song) const;
  std::string _song() const;
  // The separator's line (rich text) from its health (word, colour), empty
  // when the "stems" setting is off; behind_s: how far its split lags.
  static QString _stem_line(const std::pair<std::string, std::string>& health, bool off,
                            std::optional<double> behind_s);
  // The message of an error that reached a slot, logged the first time only.
  void _log_once(const std::string& what);

  QTimer timer;  // the 250 ms tick
  std::optional<std::string> _song_title;  // the title the last tick saw
  int _tick_n = 0;                         // ticks so far
  std::optional<Json> _apps, _devs;
  bool _apps_busy = false;
  std::set<std::string> _logged;  // error messages already logged

  // What construction, the tick and the view installation call of the
  // window's other parts (the source, song and recording controls: their
  // bodies are in sources.cpp, songrow.cpp, recchoices.cpp, reccontrols.cpp).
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

  // ---- View choice, installation and the HDR fall-back.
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

  // ---- The side panel, its slider rows and the information bar.
  // The value text of a slider row: a position 0..1 to the short text.
  using ValueText = std::string (*)(double);

  // Builds the whole panel once; its groups, top down.
  void _build_panel();
  void _panel_sources(QVBoxLayout* column);
  void _panel_groups(QVBoxLayout* column);
  void _panel_rings(QFormLayout* form);
  void _panel_response(QFormLayout* form);
  void _panel_display(QFormLayout* form);
  void _panel_record(QVBoxLayout* column);
  void _panel_window(QVBoxLayout* column);
  // One slider row for a 0..1 setting: the slider and its value text, set
  // from the settings before it is wired to the setter. Returns the row.
  QWidget* _slider(const std::string& key, ValueText fmt);
  // The help bar under the row just added to `layout`, shown while the
  // mouse is over one of `over`.
  void _info_bar(QLayout* layout, const std::string& key, std::initializer_list<QWidget*> over);

  // "Listen to" and "Stem Separator".
  QComboBox* src_combo = nullptr;
  QLabel* status = nullptr;
  QWidget* pass_row = nullptr;
  QComboBox* pass_combo = nullptr;
  QLabel* pass_status = nullptr;
  QLabel* src_hint = nullptr;
  QComboBox* stem_combo = nullptr;
  std::map<std::string, QCheckBox*> stem_checks;
  QLabel* stem_status = nullptr;
  // Slider rows: key to (slider, units per whole position), to (value
  // label, its text); `_slider_keys` (above) maps each slider to its key.
  std::map<std::string, std::pair<QSlider*, double>> sliders;
  std::map<std::string, std::pair<QLabel*, ValueText>> slider_labels;
  // "Rings" and "Response".
  EqCurve* eq_mini = nullptr;
  QPushButton* eq_btn = nullptr;
  QCheckBox* tempo_auto = nullptr;
  QDoubleSpinBox* bpm_spin = nullptr;
  QLabel* bpm_label = nullptr;
  // "Display": its boxes, the rows under each fold box, the fold buttons,
  // the two Diffusion boxes, the ball's slider rows and the hue models.
  std::map<std::string, QCheckBox*> checks;
  QFormLayout* fold_form = nullptr;
  std::map<std::string, std::vector<QWidget*>> fold_rows;
  std::map<std::string, QToolButton*> fold_btns;
  std::map<std::string, QCheckBox*> blend_boxes;
  std::map<std::string, QWidget*> ball_rows;
  QComboBox* model_combo = nullptr;
  // "Record" and "Window".
  QComboBox* res_combo = nullptr;
  QComboBox* fps_combo = nullptr;
  QPushButton* rec_btn = nullptr;
  QCheckBox* rec_hdr = nullptr;
  QLabel* rec_label = nullptr;
  QPushButton* import_btn = nullptr;
  QPushButton* back_btn = nullptr;
  QPushButton* play_btn = nullptr;
  QPushButton* next_btn = nullptr;
  QLabel* song_label = nullptr;
  QCheckBox* export_audio = nullptr;
  QPushButton* bug_btn = nullptr;
  QCheckBox* top_check = nullptr;
  QLabel* fps_label = nullptr;
  // Help bars by key, and the key each watched widget shows.
  std::map<std::string, QLabel*> info_bars;
  std::map<QObject*, std::string> info_names;


  // ---- The settings setter and reset.
  // A program-made change while it lives: nothing set inside is the user's,
  // and the keys it changed inside an open user's change are taken out of
  // that change's report when it ends, also when its body failed.
  class ProgramScope {
   public:
    explicit ProgramScope(MainWindow& w);
    ~ProgramScope();
    ProgramScope(const ProgramScope&) = delete;
    ProgramScope& operator=(const ProgramScope&) = delete;

   private:
    MainWindow& w_;
    Settings before_;
  };
  // A user's change while it lives: the outermost one (opened while the
  // report is live and no program-made change runs) copies the settings and
  // reports what differs when it ends, also when its body failed; nested
  // ones are part of it.
  class UserScope {
   public:
    UserScope(MainWindow& w, std::optional<std::string> how);
    ~UserScope();
    UserScope(const UserScope&) = delete;
    UserScope& operator=(const UserScope&) = delete;

   private:
    MainWindow& w_;
    bool outer_ = false;
    std::optional<std::string> how_;
  };
  void _tempo_mode(bool on);
  void _reset();

  // ---- Check-box families and mouse gestures on the picture.
  void _fold(const std::string& key, std::optional<bool> folded = std::nullopt);
  void _blend_boxes();
  void _blend_parent();
  void _blend_child();
  void _shadow();
  void _stem_picks();
  void _stem_enable();
  void _ball_controls();
  bool _in_room() const;
  void _look_start(QMouseEvent* e);
  void _drag_start(QMouseEvent* e);
  void _drag_move(QMouseEvent* e);
  void _drag_end(QMouseEvent* e);
  void _look_wheel(QWheelEvent* e);

  // ---- The equaliser panel and floating window.
  // An edit of one line begun outside a user's change: when its first step
  // came, the line before it, and whether that step was a shaping one.
  struct EqEdit {
    double t0;
    Json was;
    bool shaped;
  };
  std::map<std::string, EqEdit> _eq_was;  // by settings key, "eq" or "weq"
  // The editors' three reports; source is the editor that sent it, null for
  // a reset (both editors then follow).
  void _eq_changed(const QString& which, const EqPoints& pts, bool final, EqCurve* source);
  void _eq_selected(const QString& which, EqCurve* source);
  void _eq_shown(const QStringList& shown, EqCurve* source);
  // The editors that follow a change made in source.
  std::vector<EqCurve*> _eq_others(EqCurve* source) const;

  // ---- Sources, songs, recording and export controls.
  // Source list and play-through list.
  void _fill_sources();
  void _select_source_in_combo();
  void _source_chosen(int index);
  void _use_source(const Json& src);
  void _pass_chosen(int index);
  // Songs.
  void import_song(std::optional<std::string> path = std::nullopt,
                   std::optional<std::string> forward_from = std::nullopt);
  void _back_to_source(const Json& prev, std::optional<app::SongDecoded> prev_song,
                       std::optional<std::pair<std::int64_t, bool>> prev_at);
  std::set<std::string>& _song_bad();
  static std::string _song_key(const std::string& path);
  void toggle_play();
  void song_back();
  void song_next();
  std::optional<std::string> _song_path() const;
  std::optional<std::string> _next_song(const std::string& path);
  // Recording choices.
  void _rec_choices();
  std::pair<int, int> _rec_size() const;
  bool _hdr_showing() const;
  std::optional<hdrrec::HdrSpec> _rec_hdr_spec() const;
  // Recording status.
  void _rec_start();
  void _rec_stop();
  // True while a stopped recording without a song's sound is being completed.
  bool _video_finishing() const;
  // Export control.
  exporter::FileExporter* export_song(std::optional<std::string> song = std::nullopt,
                                      std::optional<std::string> out = std::nullopt);
  void _export_progress(double x);
  void _export_done(const QString& path);
  void _export_failed(const QString& msg);
  // Either end's first steps: the dialog closed, the exporter let go (deleted
  // later), "Record in HDR" free again.
  void _export_ended();
  // Where workers post their results: post() of pellium/app/sources.cpp
  // runs a call on the GUI thread later, unless the window has gone by then.
  std::shared_ptr<PostBox> _mailbox();
  void _warn(const QString& text);

  // Where the song dialogs open: the folder of the last song picked in
  // them, else the user's music folder, else the home folder.
  QString _song_folder() const;
  void _song_picked(const QString& path);
  QString _last_song_folder;

  std::optional<std::string> _forward_from;
  std::set<std::string> _song_bad_set;
  // Decoded songs between their worker and _song_arrived, by parcel number.
  std::map<long long, app::SongDecoded> _song_parcels;
  long long _parcel_n = 0;
  std::optional<bool> _rec_choices_for;  // none until the two lists are filled
  exporter::FileExporter* exporter = nullptr;
  QPointer<QProgressDialog> _export_dlg;
  std::shared_ptr<PostBox> _postbox;

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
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

template <class F>
void MainWindow::_by_app(F&& body) {
  ProgramScope scope(*this);
  body();
}

template <class F>
void MainWindow::_user_change(F&& body, std::optional<std::string> how) {
  UserScope scope(*this, std::move(how));
  body();
}

}  // namespace pellium
