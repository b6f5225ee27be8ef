// The installer tests share one application object: the window tests need
// it, and the engine never makes one of its own while it exists.
//
// Keyboard focus on the test services' X display is shared with every test
// program that shows a window there at the same time, so the window tests
// run on the offscreen platform, where focus is this program's own; only
// the screenshot test, run on its own, draws on the X display.

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool screenshots = ::testing::GTEST_FLAG(filter) == "Window.Screenshots";
  if (!screenshots || qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
