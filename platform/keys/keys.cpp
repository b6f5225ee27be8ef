/*
 * Answers whether keys are down, from the X server's keymap or from a set held in memory. Both
 * worlds throw KeyError when they cannot read, and keys_down() turns that into a plain false.
 */
#include "platform/keys/keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <vector>

namespace pellium::keys {

namespace {

// The X key symbols that stand for a virtual-key code.
std::vector<KeySym> symbols(int vk) {
  if (vk == VK_SHIFT) return {XK_Shift_L, XK_Shift_R};
  if (vk == VK_CONTROL) return {XK_Control_L, XK_Control_R};
  if (vk == VK_MENU) return {XK_Alt_L, XK_Alt_R};
  if (vk == VK_ESCAPE) return {XK_Escape};
  // 0x43 gives XK_a + 2, which is XK_c.
  if (vk >= 0x41 && vk <= 0x5A) return {static_cast<KeySym>(XK_a + (vk - 0x41))};
  if (vk >= 0x30 && vk <= 0x39) return {static_cast<KeySym>(XK_0 + (vk - 0x30))};
  if (vk >= VK_F1 && vk < VK_F1 + 24) return {static_cast<KeySym>(XK_F1 + (vk - VK_F1))};
  // An unknown code has no symbols, so down() reports it as up.
  return {};
}

}  // namespace

struct X11Keys::Impl {
  Display* display = nullptr;
  bool tried = false;
  ~Impl() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

X11Keys::X11Keys() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
X11Keys::~X11Keys() = default;

bool X11Keys::down(int vk) {
  if (!impl_->tried) {
    // Set before the attempt, so a failed open is not tried again and later calls throw at once.
    impl_->tried = true;
    impl_->display = XOpenDisplay(nullptr);
  }
  if (impl_->display == nullptr) throw KeyError("no X display");
  // One bit per key code, 256 in all: code 38 is bit 6 of byte 4.
  char map[32] = {};
  XQueryKeymap(impl_->display, map);
  for (KeySym sym : symbols(vk)) {
    const KeyCode code = XKeysymToKeycode(impl_->display, sym);
    // Code 0 means that no key on this keyboard gives the symbol.
    if (code != 0 && (map[code / 8] & (1 << (code % 8))) != 0) return true;
  }
  return false;
}

bool ScriptedKeys::down(int vk) {
  std::lock_guard lock(mu_);
  if (failing_) throw KeyError("the keyboard cannot be read");
  return held_.count(vk) > 0;
}

void ScriptedKeys::hold(std::set<int> vks) {
  std::lock_guard lock(mu_);
  held_ = std::move(vks);
}

void ScriptedKeys::release_all() {
  std::lock_guard lock(mu_);
  held_.clear();
}

void ScriptedKeys::set_failing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

// An empty list gives true.
bool keys_down(KeyWorld& world, std::initializer_list<int> vks) {
  try {
    for (int vk : vks)
      if (!world.down(vk)) return false;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pellium::keys
