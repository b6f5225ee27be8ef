// The main window tests build real windows, views and tray icons, so they
// run with an application object on the X display that scripts/test starts.
// Tests without a display (the colour outputs, the pure rules) run as well:
// without a display the offscreen platform serves, and every test that needs
// one fails with a message saying so.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QSurfaceFormat>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", QByteArray(qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb;offscreen"));
  // The program's default format: every view and context is made with it.
  QSurfaceFormat format;
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setAlphaBufferSize(8);
  format.setSwapInterval(1);
  QSurfaceFormat::setDefaultFormat(format);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
