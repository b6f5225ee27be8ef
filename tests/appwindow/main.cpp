// The main window tests build real windows, views and tray icons.
#include "tests/support/gui_main.h"

int main(int argc, char** argv) {
  // The floating picture covers the whole display and Mesa's software
  // renderer would take every core for it; two threads draw it well enough
  // and leave the machine to the real-time sound tests that run alongside.
  if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS")) qputenv("LP_NUM_THREADS", "2");
  return pellium::testing::gui_test_main(argc, argv);
}
