// The overlay tests paint into images only: the offscreen platform serves
// for the fonts and no display is needed.
#include <QByteArray>
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
