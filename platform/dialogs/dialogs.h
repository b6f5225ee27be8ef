#pragma once
// Message boxes of the installer programs: a title, a text, an icon and a
// set of buttons, answered by the user. The Qt world shows a QMessageBox,
// making the application object first when the process has none, and from
// a thread other than the GUI thread waits for the box on the GUI thread.
// The scripted world (scripted_dialogs.h) records the boxes and gives the
// answers a test queued.

#include <memory>
#include <string>

namespace pellium::dialogs {

enum class Icon { error, warning, question, information };
enum class Buttons { ok, retry_cancel, yes_no };
enum class Answer { ok, retry, cancel, yes, no };

struct Box {
  std::string title;
  std::string text;
  Icon icon = Icon::error;
  Buttons buttons = Buttons::ok;
  bool default_no = false;  // yes/no: No is the default button
  void* owner = nullptr;    // the owning QWidget, or none
};

class World {
 public:
  virtual ~World() = default;
  virtual Answer show(const Box& box) = 0;
  // Whether a box or a window can be shown at all (a display can be
  // opened); asked before any of the toolkit's GUI objects is made, since
  // making one without a display ends the process.
  virtual bool can_show() = 0;
};

std::shared_ptr<World> world();
void set_world(std::shared_ptr<World> w);

// Held by an installer program's main for the whole run: when it ends, the
// boxes' world goes, and with it the application object the boxes made.
// That object must end before main returns; ended by the static slot's
// own destruction, it would outlive the toolkit's state and crash the
// program on its way out.
class BoxesScope {
 public:
  BoxesScope() = default;
  ~BoxesScope();
  BoxesScope(const BoxesScope&) = delete;
  BoxesScope& operator=(const BoxesScope&) = delete;
};

class QtDialogs : public World {
 public:
  QtDialogs();
  ~QtDialogs() override;
  Answer show(const Box& box) override;
  bool can_show() override;

 private:
  struct App;
  std::unique_ptr<App> app_;
};

}  // namespace pellium::dialogs
