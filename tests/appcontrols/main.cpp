// The window's source, song and recording controls: widgets on the X display.
#include "tests/support/gui_main.h"

int main(int argc, char** argv) { return pellium::testing::gui_test_main(argc, argv); }
