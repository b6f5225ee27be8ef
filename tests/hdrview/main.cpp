// The HDR view tests make windows, widget containers and OpenGL contexts
// over the scripted display world, on the X display that scripts/test starts.
#include <QByteArray>

#include "tests/support/gui_main.h"

int main(int argc, char** argv) {
  // Mesa's software rasteriser draws on the thread that draws instead of on
  // helpers of its own: a timed frame loop then does all of its work on the
  // one thread a test raises (tests/support/realtime.h), and a machine busy
  // on every processor cannot hold its frames back through helpers left at
  // the ordinary priority. A choice the caller made stands.
  if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS")) qputenv("LP_NUM_THREADS", QByteArray("0"));
  return pellium::testing::gui_test_main(argc, argv);
}
