// One setup or uninstall at a time: a run that finds the lock held waits
// for a while, then says so and ends with its own code, having changed
// nothing; the lock file itself is never taken through a link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <numeric>

#include "fixture.h"
#include "installer/entry.h"
#include "installer/lock.h"

namespace pellium::installer::testing {
namespace {

namespace fs = std::filesystem;

// Drives the real setup and uninstaller entry points in this process while a SetupLock is already
// held, then puts unwanted files at the lock's path and calls take() directly. The fixture builds
// paths under the temporary root and adds up the waits recorded by files_. Both tests are skipped
// unless run as root, since they check for a lock file owned by uid 0 and change a file's owner.
class Lock : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the lock of root's runs needs root";
  }
  std::string lock_file() const { return tmp_.path() + "/run/" + LOCK_NAME; }
  std::string log_switch() const { return "/LOG=" + tmp_.path() + "/setup.log"; }
  // The recorded waits pile up over the whole test, so a caller takes the total before and after a
  // run and compares the difference.
  int waited() const {
    auto w = files_->waits();
    return std::accumulate(w.begin(), w.end(), 0);
  }
};

TEST_F(Lock, ARunThatFindsTheLockHeldWaitsThenEndsBusyWithNothingChanged) {
  {
    // Lives only in this block: the setup after it can succeed only once this object has gone out
    // of scope.
    SetupLock held;
    std::string message;
    ASSERT_EQ(held.take(message), SetupResult::Done) << message;
    const struct {
      const char* name;
      std::function<SetupResult()> run;
    } runs[] = {
        {"setup", [&] { return setup_main({"/S", log_switch()}, nullptr); }},
        {"setup /uninstall", [&] { return setup_main({"/S", "/uninstall", log_switch()}, nullptr); }},
        {"uninstaller", [&] { return uninstaller_main({"/S", log_switch()}); }},
    };
    for (const auto& r : runs) {
      SCOPED_TRACE(r.name);
      const int before = waited();
      // Each run must write the busy message itself, so the log of the run before is removed
      // first.
      fs::remove(tmp_.path() + "/setup.log");
      EXPECT_EQ(r.run(), SetupResult::Busy);
      EXPECT_EQ(static_cast<int>(SetupResult::Busy), 5);
      EXPECT_EQ(waited() - before, LOCK_WAIT_MS);
      EXPECT_NE(log().find(std::string(BUSY_MESSAGE) + "\n"), std::string::npos) << log();
      EXPECT_FALSE(exists(root()));
    }
  }
  // Once it is free the run goes ahead, and leaves the lock file in place:
  // root's, plain, 0644.
  ASSERT_EQ(setup_main({"/S", log_switch()}, nullptr), SetupResult::Done) << log();
  EXPECT_TRUE(exists(app() + "/Pellium"));
  struct stat st {};
  ASSERT_EQ(::lstat(lock_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Lock, LockFileIsNeverALinkOrAnotherUsersFile) {
  const std::string target = tmp_.path() + "/target";
  const struct {
    const char* name;
    std::function<void()> lay_out;
    int err;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(::symlink(target.c_str(), lock_file().c_str()), 0); }, ELOOP},
      {"a hard link", [&] { ASSERT_EQ(::link(target.c_str(), lock_file().c_str()), 0); }, EPERM},
      {"another user's file",
       [&] {
         write_file(lock_file(), "");
         ASSERT_EQ(::chown(lock_file().c_str(), 65534, 65534), 0);
       },
       EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entry the last case laid out; symlink() and link() would otherwise fail with
    // EEXIST.
    fs::remove_all(tmp_.path() + "/run");
    fs::create_directories(tmp_.path() + "/run");
    // The hard link shares this file's inode, so any write or mode change made through the lock's
    // path would show up in the content and the 0600 checked below.
    write_file(target, "root's own");
    ::chmod(target.c_str(), 0600);
    c.lay_out();
    SetupLock lock;
    std::string message;
    EXPECT_EQ(lock.take(message), SetupResult::Failed);
    EXPECT_EQ(message, "Could not take the setup lock " + lock_file() + ": " + windows_error_text(c.err));
    EXPECT_EQ(read_file(target), "root's own");
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

}  // namespace
}  // namespace pellium::installer::testing
