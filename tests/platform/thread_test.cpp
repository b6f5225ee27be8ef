// Named threads: the full name stays with the program, the system gets at
// most 15 bytes of it.
#include "platform/thread/named_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace pellium {
namespace {

TEST(NamedThread, LongNamesAreCutForTheSystemOnly) {
  struct Case {
    const char *name, *os;
  } cases[] = {
      {"proccap-4194304", "proccap-4194304"},      // exactly 15 bytes
      {"devcap-passthrough", "devcap-passthro"},
      {"pellium-analysis", "pellium-analysi"},
      {"caf\xC3\xA9-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x", "caf\xC3\xA9-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_thread_name(c.name), c.os) << c.name;
    std::string seen, full;
    NamedThread t(c.name, [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
      full = current_thread_name();
    });
    t.join();
    EXPECT_EQ(seen, c.os);
    EXPECT_EQ(full, c.name);
    EXPECT_EQ(t.name(), c.name);
    EXPECT_FALSE(t.alive());
  }
}

}  // namespace
}  // namespace pellium
