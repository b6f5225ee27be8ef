#include "installer/window.h"

namespace pellium::installer {

SetupResult run_setup_window(const SetupOptions&, int, char**) { return SetupResult::Failed; }

}  // namespace pellium::installer
