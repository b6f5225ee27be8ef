// The setup program: the install engine, the setup window, and the data it
// carries (the payload cabinet, the uninstaller, the licence agreement),
// embedded at build time by setup_resources.S.

#include <cstdint>

#include "installer/entry.h"
#include "installer/resources.h"
#include "installer/window.h"
#include "platform/dialogs/dialogs.h"

extern "C" {
extern const std::uint8_t orvane_payload_start[], orvane_payload_end[];
extern const std::uint8_t orvane_uninstaller_start[], orvane_uninstaller_end[];
extern const std::uint8_t orvane_agreement_start[], orvane_agreement_end[];
}

int main(int argc, char** argv) {
  using namespace pellium::installer;
  register_resource(RES_PAYLOAD, orvane_payload_start, static_cast<std::size_t>(orvane_payload_end - orvane_payload_start));
  register_resource(RES_UNINSTALLER, orvane_uninstaller_start,
                    static_cast<std::size_t>(orvane_uninstaller_end - orvane_uninstaller_start));
  register_resource(RES_AGREEMENT, orvane_agreement_start,
                    static_cast<std::size_t>(orvane_agreement_end - orvane_agreement_start));
  pellium::dialogs::BoxesScope boxes;
  std::vector<std::string> args(argv + 1, argv + argc);
  return static_cast<int>(setup_main(args, [&](const SetupOptions& options) {
    return run_setup_window(options, argc, argv);
  }));
}
