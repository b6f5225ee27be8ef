#pragma once
// Checks for the services that some tests need. scripts/test starts all of
// them; a test that needs one calls the matching function first, which fails
// the test with a message naming the missing service (never a silent skip).

#include <string>

namespace pellium::testing {

// Fails the current test unless an X display answers.
void require_display();
// Fails the current test unless a PulseAudio server answers.
void require_pulse();
// Fails the current test unless a D-Bus session bus is reachable.
void require_session_bus();

}  // namespace pellium::testing

// Use as the first statement of a test body.
#define PELLIUM_REQUIRE(check)                \
  do {                                        \
    check();                                  \
    if (::testing::Test::HasFatalFailure()) { \
      return;                                 \
    }                                         \
  } while (0)
