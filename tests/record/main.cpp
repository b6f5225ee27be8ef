// These tests draw in real OpenGL 3.3 core contexts and windows, so the
// program runs with an application object on the X display.
#include "tests/support/kept_app_main.h"

int main(int argc, char** argv) { return pellium::testing::kept_app_test_main(argc, argv); }
