/*
 * Records each box and answers from a first-in, first-out queue, with one mutex guarding all state
 * so that a test and the code it drives may use different threads.
 */
#include "platform/dialogs/scripted_dialogs.h"

namespace pellium::dialogs {

void ScriptedDialogs::answer(Answer a) {
  std::lock_guard lock(mu_);
  answers_.push_back(a);
}

std::vector<Box> ScriptedDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

bool ScriptedDialogs::can_show() {
  std::lock_guard lock(mu_);
  return can_show_;
}

void ScriptedDialogs::set_can_show(bool yes) {
  std::lock_guard lock(mu_);
  can_show_ = yes;
}

Answer ScriptedDialogs::show(const Box& box) {
  std::lock_guard lock(mu_);
  shown_.push_back(box);
  // A queued answer is returned as it is, without being matched to the box's buttons.
  if (!answers_.empty()) {
    Answer a = answers_.front();
    answers_.pop_front();
    return a;
  }
  switch (box.buttons) {
    case Buttons::ok: return Answer::ok;
    case Buttons::yes_no: return Answer::no;
    case Buttons::retry_cancel: break;
  }
  return Answer::cancel;
}

}  // namespace pellium::dialogs
