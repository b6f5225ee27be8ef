#pragma once
// The main of a GUI test program that also runs under ThreadSanitizer: an
// application object on the X display that scripts/test starts (the
// offscreen platform without one), the program's default surface format,
// Mesa's software rasteriser on the calling thread (the picture is the
// same, and the thread checker sees only the program's own threads), and an
// application that is never torn down: Qt's X event thread still signals a
// wait condition while Qt's statics go at exit, a race inside Qt that the
// thread checker would report against whichever test ran last.

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QSurfaceFormat>

#include <cstdio>
#include <cstdlib>

namespace pellium::testing {

// `windowless`: the program shows no window, so it takes the offscreen
// platform (OpenGL still through GLX on the X display), which runs no X
// event thread: that thread hands event buffers to the GUI thread under
// libxcb's own lock, which the thread checker cannot see.
inline int kept_app_test_main(int argc, char** argv, bool windowless = false) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM",
            QByteArray(windowless || qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb;offscreen"));
  if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS")) qputenv("LP_NUM_THREADS", "0");
  QSurfaceFormat format;
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setAlphaBufferSize(8);
  format.setSwapInterval(1);
  QSurfaceFormat::setDefaultFormat(format);
  new QApplication(argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}

}  // namespace pellium::testing
