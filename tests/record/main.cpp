// The exporter draws in real OpenGL 3.3 core contexts,
// so the program runs with an application object on the X display.
#include "tests/support/gui_main.h"

int main(int argc, char** argv) { return pellium::testing::gui_test_main(argc, argv); }
