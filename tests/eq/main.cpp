// The equaliser editor tests show real editors on the test X display.
#include "tests/support/gui_main.h"

int main(int argc, char** argv) { return pellium::testing::gui_test_main(argc, argv); }
