#pragma once
// The main of a test program whose tests make windows, views and OpenGL
// contexts: an application object on the X display that scripts/test starts
// (the offscreen platform without one, where every test that needs a display
// fails saying so), with the program's default surface format.

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QSurfaceFormat>

namespace pellium::testing {

inline int gui_test_main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", QByteArray(qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb;offscreen"));
  QSurfaceFormat format;
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setAlphaBufferSize(8);
  format.setSwapInterval(1);
  QSurfaceFormat::setDefaultFormat(format);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace pellium::testing
