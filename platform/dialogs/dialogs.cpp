/*
 * Shows message boxes through Qt and turns the button pressed into an Answer. QtDialogs::show()
 * makes an application object if the process has none, then runs show_now() on the thread that
 * owns it, directly or through a blocking call. Where a display may be missing, can_show() has to
 * come first, since show() does not test for one.
 */
#include "platform/dialogs/dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include "platform/world_slot.h"

namespace pellium::dialogs {

namespace {

platform::WorldSlot<World>& slot() {
  static platform::WorldSlot<World> s;
  return s;
}

Answer show_now(const Box& box) {
  QMessageBox m(static_cast<QWidget*>(box.owner));
  m.setWindowTitle(QString::fromStdString(box.title));
  m.setText(QString::fromStdString(box.text));
  switch (box.icon) {
    case Icon::error: m.setIcon(QMessageBox::Critical); break;
    case Icon::warning: m.setIcon(QMessageBox::Warning); break;
    case Icon::question: m.setIcon(QMessageBox::Question); break;
    case Icon::information: m.setIcon(QMessageBox::Information); break;
  }
  switch (box.buttons) {
    case Buttons::ok:
      m.setStandardButtons(QMessageBox::Ok);
      break;
    case Buttons::retry_cancel:
      m.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
      // Escape or closing the window then counts as Cancel.
      m.setEscapeButton(QMessageBox::Cancel);
      break;
    case Buttons::yes_no:
      m.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      m.setDefaultButton(box.default_no ? QMessageBox::No : QMessageBox::Yes);
      m.setEscapeButton(QMessageBox::No);
      break;
  }
  switch (m.exec()) {
    case QMessageBox::Retry: return Answer::retry;
    case QMessageBox::Yes: return Answer::yes;
    case QMessageBox::Ok: return Answer::ok;
    case QMessageBox::No: return Answer::no;
    // Cancel on a retry box lands here, as does a result without its own case. The button set
    // picks the fallback, so a yes/no box never answers cancel.
    default: return box.buttons == Buttons::ok ? Answer::ok : box.buttons == Buttons::yes_no ? Answer::no : Answer::cancel;
  }
}

}  // namespace

std::shared_ptr<World> world() {
  return slot().get([] { return std::shared_ptr<World>(std::make_shared<QtDialogs>()); });
}

void set_world(std::shared_ptr<World> w) { slot().set(std::move(w)); }

BoxesScope::~BoxesScope() { set_world(nullptr); }

// The application object made for boxes when the process had none (the
// uninstaller's question and closing box); argv must outlive it.
struct QtDialogs::App {
  // QApplication keeps referring to argc and argv. Members are destroyed in reverse order, so app,
  // declared last, goes before the storage it uses.
  int argc = 1;
  char name[16] = "Orvane Setup";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
};

// Defaulted here because unique_ptr needs the complete App to destroy it.
QtDialogs::QtDialogs() = default;
QtDialogs::~QtDialogs() = default;

bool QtDialogs::can_show() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return true;
  // A platform other than X (offscreen, Wayland...) is the toolkit's to
  // judge; X is the one whose missing display ends the process.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // Only the prefix counts: "xcb" and "xcb:..." go on to the display test, while "offscreen"
  // returns true at once.
  if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!platform || !*platform) && wayland && *wayland) return true;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

Answer QtDialogs::show(const Box& box) {
  if (!QCoreApplication::instance()) {
    if (!app_) app_ = std::make_unique<App>();
    app_->app = std::make_unique<QApplication>(app_->argc, app_->argv);
  }
  QCoreApplication* core = QCoreApplication::instance();
  if (QThread::currentThread() == core->thread()) return show_now(box);
  Answer answer = Answer::cancel;
  // Waits until the box is closed, which keeps the captured references valid. The owning thread
  // must be running its event loop or this never returns; called on that same thread it would
  // deadlock, hence the check above.
  QMetaObject::invokeMethod(core, [&] { answer = show_now(box); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace pellium::dialogs
