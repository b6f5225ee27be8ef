#pragma once
// The one application object a widget benchmark needs, made on first use on
// the offscreen platform unless the caller chose one; it lives to the end of
// the program, as the toolkit wants.

#include <QApplication>
#include <QByteArray>

namespace pellium::bench {

inline QApplication& qt_app(const char* program) {
  static int argc = 1;
  static QByteArray name(program);
  static char* argv[] = {name.data(), nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static auto* a = new QApplication(argc, argv);
  return *a;
}

}  // namespace pellium::bench
