// The render tests draw in real OpenGL 3.3 core contexts and windows, so they
// run with an application object on the X display that scripts/test starts.
// Tests without a display (the colour outputs, the pure rules) run as well.
#include "tests/support/gui_main.h"

int main(int argc, char** argv) { return pellium::testing::gui_test_main(argc, argv); }
