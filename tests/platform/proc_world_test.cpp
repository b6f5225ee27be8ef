// Process facts read from /proc for this test's own processes.
#include "platform/process/proc_world.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace pellium::process {
namespace {

TEST(ProcWorld, FactsOfThisProcess) {
  ProcWorld w;
  Pid me = w.current_pid();
  auto snap = w.snapshot();
  ASSERT_TRUE(snap);
  auto entry = std::find_if(snap->begin(), snap->end(), [&](const auto& e) { return e.pid == me; });
  ASSERT_NE(entry, snap->end());
  EXPECT_EQ(entry->parent, static_cast<Pid>(::getppid()));
  auto ids = w.process_ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), me));
  auto path = w.image_path(me);
  ASSERT_EQ(path.access, Access::ok);
  EXPECT_EQ(file_name(path.value), "test_platform");
  // The creation time lies between the boot and now, and reads the same.
  auto t = w.creation_time(me);
  ASSERT_TRUE(t);
  EXPECT_EQ(w.creation_time(me), t);
  EXPECT_LE(*t, static_cast<double>(::time(nullptr)) + 1);
  EXPECT_GT(*t, 1e9);
  EXPECT_TRUE(w.open(me).valid());
}

TEST(ProcWorld, AnEndedChildIsGoneEvenBeforeItIsReaped) {
  ProcWorld w;
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto pid = static_cast<Pid>(child);
  auto born = w.creation_time(pid);
  ASSERT_TRUE(born);
  EXPECT_EQ(w.parent(pid).value, w.current_pid());
  ::kill(child, SIGKILL);
  // A zombie: its entry stays until it is reaped, but it runs no more.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  EXPECT_EQ(w.creation_time(pid), std::nullopt);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(w.creation_time(pid), std::nullopt);
  EXPECT_EQ(w.image_path(pid).access, Access::gone);
  EXPECT_FALSE(w.open(pid).valid());
}

TEST(ProcWorld, ExecutablesHaveNoVersionResources) {
  ProcWorld w;
  ASSERT_NE(w.version_library(), nullptr);
  std::uint32_t handle = 7;
  EXPECT_EQ(w.version_library()->GetFileVersionInfoSizeW("/bin/sh", &handle), 0u);
}

}  // namespace
}  // namespace pellium::process
