#pragma once
// Boxes for tests: every box shown is recorded; the answers come from a
// queue the test fills (an empty queue answers Cancel, No or OK).

#include <deque>
#include <mutex>
#include <vector>

#include "platform/dialogs/dialogs.h"

namespace pellium::dialogs {

class ScriptedDialogs : public World {
 public:
  void answer(Answer a);
  std::vector<Box> shown() const;
  Answer show(const Box& box) override;
  // True unless a test said there is no display.
  bool can_show() override;
  void set_can_show(bool yes);

 private:
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Box> shown_;
  bool can_show_ = true;
};

}  // namespace pellium::dialogs
