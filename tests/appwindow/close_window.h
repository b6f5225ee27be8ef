#pragma once
// Closing another program's window as a window manager does, for tests on
// an X display without one.

namespace pellium::testing {

// Sends the window the WM_DELETE_WINDOW request; false when the display
// cannot be opened or the request not sent.
bool ask_to_close(unsigned long window);

}  // namespace pellium::testing
