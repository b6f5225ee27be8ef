// The test players serve the bus from threads with event loops of their own,
// which need an application object; the tests themselves run on the main
// thread without one running.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
