// The main window tests build real windows, views and tray icons.
#include "tests/support/gui_main.h"

int main(int argc, char** argv) { return pellium::testing::gui_test_main(argc, argv); }
