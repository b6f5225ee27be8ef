// The HDR tests make real OpenGL 3.3 core contexts and windows, so they run
// with an application object on the X display that scripts/test starts.
#include <QGuiApplication>
#include <QSurfaceFormat>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", QByteArray(qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb;offscreen"));
  // Mesa's software rasteriser draws on the calling thread: the picture is
  // the same, and the thread checker sees only the program's own threads.
  if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS")) qputenv("LP_NUM_THREADS", "0");
  QSurfaceFormat format;
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setAlphaBufferSize(8);
  QSurfaceFormat::setDefaultFormat(format);
  // The application is never torn down: Qt's X event thread still signals a
  // wait condition while Qt's statics go at exit, a race inside Qt that the
  // thread checker would report against whichever test ran last.
  new QGuiApplication(argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
