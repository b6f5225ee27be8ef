// The brand and caption tests need an application object for the font
// database and the widgets; they draw into images only, so the offscreen
// platform serves and no display is needed.
#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
