#pragma once
// The whole system's keyboard state, read by key code: which keys are down
// at this moment, whichever program has the focus. The floating picture
// never takes the keyboard focus, so its keys are polled through this.
//
// Keys are named by the Windows virtual-key codes the program's tables use
// (0x11 Ctrl, 0x10 Shift, 0x1B Esc, 0x41.. letters, 0x70.. F1..); Ctrl,
// Shift and Alt stand for either side's key. The X11 world reads the X
// server's keymap; the scripted one answers from a set tests hold. One
// world is used from one thread at a time (the GUI thread).

#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace pellium::keys {

inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;  // Alt
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_F1 = 0x70;

// The keyboard state cannot be read.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KeyWorld {
 public:
  virtual ~KeyWorld() = default;
  // Whether the key is down now; KeyError when the state cannot be read.
  virtual bool down(int vk) = 0;
};

// The X server of $DISPLAY, on a connection of its own opened on first use.
// Without a display every read fails.
class X11Keys : public KeyWorld {
 public:
  X11Keys();
  ~X11Keys() override;
  X11Keys(const X11Keys&) = delete;
  X11Keys& operator=(const X11Keys&) = delete;
  bool down(int vk) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Keys a test holds down. Any thread may change it.
class ScriptedKeys : public KeyWorld {
 public:
  bool down(int vk) override;
  // Exactly these keys are down from now on.
  void hold(std::set<int> vks);
  void release_all();
  void set_failing(bool failing);

 private:
  std::mutex mu_;
  std::set<int> held_;
  bool failing_ = false;
};

// True when every key is down now (asked in turn, stopping at the first
// that is not); false otherwise and false when the state cannot be read.
bool keys_down(KeyWorld& world, std::initializer_list<int> vks);

}  // namespace pellium::keys
