// The button-picture tests draw into pixmaps and grab widgets: the offscreen
// platform serves. A test that starts the program again with other screens
// (PELLIUM_PLAYICONS_CHILD set) hands it the platform to use.
#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("PELLIUM_PLAYICONS_CHILD")) {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    qunsetenv("QT_SCALE_FACTOR");  // one screen at ratio 1
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
