// The HDR view tests make windows, widget containers and OpenGL contexts
// over the scripted display world, on the X display that scripts/test starts.
#include "tests/support/gui_main.h"

int main(int argc, char** argv) { return pellium::testing::gui_test_main(argc, argv); }
