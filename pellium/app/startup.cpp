#include "pellium/app/startup.h"

#include <QApplication>
#include <QOpenGLContext>
#include <QPalette>
#include <QStyleFactory>
#include <QSurfaceFormat>
#include <QTimer>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "pellium/app/instance.h"
#include "pellium/app/mainwindow.h"
#include "pellium/app/selfcheck.h"
#include "pellium/app/signals.h"
#include "pellium/brand/brand.h"
#include "pellium/export/parts.h"
#include "pellium/recorder/encoders.h"
#include "pellium/render/output.h"
#include "platform/session/session.h"

namespace pellium::app {

const char* const QSS =
    "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #55555c; border-radius: 3px; background: "
    "#1b1b1f; }\n"
    "QCheckBox::indicator:checked { background: #8a6cff; border-color: #8a6cff; }\n"
    "QCheckBox[child=\"true\"]::indicator:checked { background: #ffffff; border-color: #ffffff; }\n"
    "QCheckBox[orb=\"true\"]::indicator:checked { background: #e5383b; border-color: #e5383b; }\n"
    "QCheckBox[orb=\"true\"]::indicator:checked:disabled { background: #7a3033; border-color: #7a3033; }\n"
    "QCheckBox[child=\"true\"]::indicator:checked:disabled { background: #77777e; border-color: #77777e; }\n"
    "QToolButton#fold { border: none; background: transparent; color: #8c8c94; font-size: 13px; padding: 0; }\n"
    "QToolButton#fold:hover { color: #ffffff; }\n"
    "QSlider::groove:horizontal { height: 4px; background: #2c2c32; border-radius: 2px; }\n"
    "QSlider::sub-page:horizontal { background: #8a6cff; border-radius: 2px; }\n"
    "QSlider::handle:horizontal { width: 12px; margin: -5px 0; border-radius: 6px; background: #e4e4e8; }\n"
    "QGroupBox { font-weight: 600; }\n";

const char* const BALLOON_QSS =
    "\nQBalloonTip QLabel { color: #000000; }\n";

bool has_switch(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == flag) return true;
  return false;
}

bool dev_mode(const std::vector<std::string>& args) {
  const char* v = std::getenv("ORVANE_DEV");
  return has_switch(args, "--dev") || (v != nullptr && *v != '\0');
}

std::vector<std::string> without_dev(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || args[i] != "--dev") out.push_back(args[i]);
  return out;
}

void apply_style(QApplication& app) {
  brand::load();
  app.setStyleSheet(QString::fromLatin1(QSS) + brand::QSS + QString::fromLatin1(BALLOON_QSS));
}

void install_look(QApplication& app) {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette pal;
  const std::pair<QPalette::ColorRole, const char*> roles[] = {
      {QPalette::Window, "#121214"},        {QPalette::WindowText, "#d8d8dc"}, {QPalette::Base, "#1b1b1f"},
      {QPalette::AlternateBase, "#222226"}, {QPalette::Text, "#d8d8dc"},       {QPalette::Button, "#232327"},
      {QPalette::ButtonText, "#d8d8dc"},    {QPalette::Highlight, "#6b4ce6"},  {QPalette::HighlightedText, "#ffffff"},
      {QPalette::ToolTipBase, "#232327"},   {QPalette::ToolTipText, "#d8d8dc"}};
  for (const auto& [role, colour] : roles) pal.setColor(role, QColor(QString::fromLatin1(colour)));
  QApplication::setPalette(pal);
  apply_style(app);
}

namespace {

// Loads the OpenGL driver on a thread of its own while the window is built:
// the first OpenGL call of a process loads and links the driver (a software
// renderer brings a whole compiler), which would otherwise happen on the GUI
// thread when the view's native window is made. A context made and dropped
// there is enough; the driver stays loaded for the run. Joined when it goes
// (at once, unless the run ends within its first moments).
class DriverWarmUp {
 public:
  DriverWarmUp() {
    // Not QOpenGLContext::supportsThreadedOpenGL(): on X11 it answers by
    // making a context itself, on this thread. Contexts on other threads are
    // what X11 and Wayland offer here (Qt opens Xlib for threads).
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland"))) return;
    try {
      thread_ = std::thread([] {
        ::pthread_setname_np(::pthread_self(), "Orvane GL load");
        try {
          QOpenGLContext context;  // the application's default format
          (void)context.create();  // a failure is the view's to report, later
        } catch (...) {
          // The same: nothing is lost but the head start.
        }
      });
    } catch (const std::system_error&) {
      // No thread: the driver loads with the view's window.
    }
  }
  ~DriverWarmUp() {
    if (thread_.joinable()) thread_.join();
  }
  DriverWarmUp(const DriverWarmUp&) = delete;
  DriverWarmUp& operator=(const DriverWarmUp&) = delete;

 private:
  std::thread thread_;
};

int run_app(int& qt_argc, char** qt_argv, bool dev) {
  QApplication app(qt_argc, qt_argv);
  QApplication::setApplicationName(QStringLiteral("Orvane"));
  install_look(app);
  // From here on a logout, `kill` or Ctrl+C closes the program as its tray
  // menu's Quit does. Without the handlers the signals keep their default
  // action, as before.
  std::optional<ExitSignals> exit_signals;
  try {
    exit_signals.emplace();
  } catch (const std::exception& e) {
    qWarning("the close signals are not caught: %s", e.what());
  }

  QString taken;  // why the single-instance name is not in its usual place
  const std::optional<QString> name = instance_name(&taken);
  if (name && hand_over(*name)) return 0;
  std::unique_ptr<InstanceServer> server = name ? listen_instance(*name) : nullptr;
  // The side files of exports that were killed before they could remove them.
  try {
    exporter::sweep_parts(exporter::part_records_folder());
  } catch (const std::exception& e) {
    qWarning("the side files of ended exports were not looked for: %s", e.what());
  }

  const DriverWarmUp driver;
  // The 8-bit colour table that the first frame of the 8-bit view and the
  // panel's first rainbow need, made on a thread while the window is built:
  // for the hue model in use now (the default) and, when its settings chose
  // another, for that one once the window has read them. Each is waited for
  // before the run ends.
  const std::shared_future<std::shared_ptr<const Output>> table = make_sdr_output_ahead();
  MainWindow window(dev);
  const std::shared_future<std::shared_ptr<const Output>> chosen_table = make_sdr_output_ahead();
  window._instance_server = server.get();
  if (server) server->on_call = [&window] { window.bring_back(); };
  if (exit_signals) exit_signals->on_signal([&window] { window._quit(); });
  window.show();
  // Said once, by the copy that starts in full, once its window is up.
  if (!taken.isEmpty())
    QTimer::singleShot(0, &window, [&window, taken] {
      try {
        window._warn(taken);
      } catch (...) {
        // The log has it too.
      }
    });
  // The first recording should not wait for the encoder search: it starts
  // now, in the background. A search that cannot start is tried again by
  // the first recording.
  try {
    recorder::EncoderChoice::program().warm_up();
  } catch (...) {
  }
  const int code = app.exec();
  for (const auto& making : {table, chosen_table})
    if (making.valid()) making.wait();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (has_switch(args, "--selfcheck")) std::exit(_selfcheck(args));

  QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
  fmt.setVersion(3, 3);
  fmt.setProfile(QSurfaceFormat::CoreProfile);
  fmt.setAlphaBufferSize(8);
  fmt.setSwapInterval(1);
  QSurfaceFormat::setDefaultFormat(fmt);
  QGuiApplication::setDesktopFileName(QStringLiteral("Pellium.Ring"));
  const bool dev = dev_mode(args);
  // The display layer asks the environment whether this is a developer run
  // (its simulated HDR monitor needs one), so "--dev" says so there too.
  if (dev) qputenv("ORVANE_DEV", "1");

  // The toolkit keeps pointers into the argument list for the whole run.
  static std::vector<std::string> kept;
  static std::vector<char*> qt_argv;
  // On a Wayland session with XWayland the window runs through X11 (see
  // session.h), asked for by argument so that no child program inherits it.
  kept = session::with_platform(session::facts_now(), without_dev(args));
  for (auto& a : kept) qt_argv.push_back(a.data());
  qt_argv.push_back(nullptr);
  static int qt_argc = static_cast<int>(kept.size());
  // The window, the server and the application object go, in that order,
  // before the process ends with the event loop's code.
  std::exit(run_app(qt_argc, qt_argv.data(), dev));
}

}  // namespace pellium::app
