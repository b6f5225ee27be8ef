// The uninstaller: the install engine with uninstall mode always on.

#include "installer/entry.h"
#include "platform/dialogs/dialogs.h"

int main(int argc, char** argv) {
  pellium::dialogs::BoxesScope boxes;
  std::vector<std::string> args(argv + 1, argv + argc);
  return static_cast<int>(pellium::installer::uninstaller_main(args));
}
