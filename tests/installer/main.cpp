// The installer tests share one application object: the window tests need
// it, and the engine never makes one of its own while it exists. Under the
// test services the window is shown on their X display (the screenshots
// are taken there); without a display the offscreen platform serves.

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
