// The services that scripts/test starts for the other tests: these fail,
// naming the service, when one of them is missing.
#include <gtest/gtest.h>

#include "tests/support/services.h"

namespace {

TEST(TestServices, DisplayAnswers) { pellium::testing::require_display(); }
TEST(TestServices, PulseAudioAnswers) { pellium::testing::require_pulse(); }
TEST(TestServices, SessionBusAnswers) { pellium::testing::require_session_bus(); }

}  // namespace
