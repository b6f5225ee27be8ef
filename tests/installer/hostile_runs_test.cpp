// Root's runs against what the invoking users left behind them: their
// folder settings file made a pipe, a device or a huge file; a second user
// upgrading what the first installed; a record folder handed to a user;
// a log folder linked elsewhere. Each run must finish, touch nothing it
// should not, and leave nothing of Orvane's behind it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "fixture.h"
#include "hostile.h"
#include "installer/entry.h"
#include "installer/install.h"
#include "installer/register.h"
#include "installer/uninstall.h"
#include "platform/registry/registry.h"

namespace pellium::installer::testing {
namespace {

constexpr std::uint32_t BOB = 65533;

class HostileRuns : public Hostile {
 public:
  std::string user_dirs() const { return home() + "/.config/user-dirs.dirs"; }
  std::string menu_entry() const { return tmp_.path() + "/usr/local/share/applications/Pellium.Ring.desktop"; }
  // Runs `run` with a time limit; a run stuck on a pipe at `fifo` is let
  // go (its reader gets an end of file) so that the test can end.
  SetupResult finishes(const std::function<SetupResult()>& run, const std::string& fifo) {
    auto done = std::async(std::launch::async, run);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not finish";
      int f = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (f >= 0) ::close(f);
    }
    return done.get();
  }
};

TEST_F(HostileRuns, UsersFolderSettingsThatAreNoPlainSmallFileAreIgnored) {
  struct Case {
    const char* name;
    std::function<void(HostileRuns&)> lay_out;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a pipe nobody writes", [](HostileRuns& t) { ASSERT_EQ(::mkfifo(t.user_dirs().c_str(), 0644), 0); },
       "it is not a plain file"},
      {"a link to an endless device", [](HostileRuns& t) { t.link("/dev/zero", t.user_dirs()); }, "it is a link"},
      {"a file of 1 GB",
       [](HostileRuns& t) {
         write_file(t.user_dirs(), "XDG_DESKTOP_DIR=\"$HOME/Elsewhere\"\n");
         ASSERT_EQ(::truncate(t.user_dirs().c_str(), 1LL << 30), 0);
       },
       "it is larger than 64 kB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() + "/.config");
    theirs(home() + "/.config");
    c.lay_out(*this);
    theirs(user_dirs());
    fs::remove(tmp_.path() + "/setup.log");
    ASSERT_EQ(finishes([this] { return install(); }, user_dirs()), SetupResult::Done) << message_;
    // The default folder is used, and the log says why.
    EXPECT_EQ(read_file(desktop_entry()), shortcut_text(app()));
    EXPECT_NE(log().find("Note: " + user_dirs() + " was not read (" + c.why + "); the desktop folder is taken as " +
                         desktop_folder() + "."),
              std::string::npos)
        << log();
    std::string message;
    ASSERT_EQ(finishes([&] { return run_uninstall(options(), message); }, user_dirs()), SetupResult::Done) << message;
    EXPECT_FALSE(exists(desktop_entry()));
    EXPECT_FALSE(exists(root()));
    EXPECT_FALSE(exists(menu_entry()));
  }
}

// One user installs under sudo, another upgrades, root alone removes it:
// every desktop entry an install made goes, whoever made it.
TEST_F(HostileRuns, EveryInvokingUsersDesktopEntryGoesWithTheUninstall) {
  const std::string bob_home = tmp_.path() + "/bob";
  const std::string bob_entry = bob_home + "/Desktop/Pellium.Ring.desktop";
  fs::create_directories(bob_home + "/Desktop");
  ASSERT_EQ(::chown(bob_home.c_str(), BOB, BOB), 0);
  ASSERT_EQ(::chown((bob_home + "/Desktop").c_str(), BOB, BOB), 0);
  files_->set_user("bob", files::User{BOB, BOB, bob_home});

  ASSERT_EQ(install(), SetupResult::Done) << message_;
  files_->set_env("SUDO_USER", "bob");
  ASSERT_EQ(install(), SetupResult::Done) << message_;
  // A second upgrade by the same user lists the entry once.
  ASSERT_EQ(install(), SetupResult::Done) << message_;
  for (const auto& [entry, owner] : {std::pair{desktop_entry(), OTHER}, std::pair{bob_entry, BOB}}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(read_file(entry), shortcut_text(app()));
    EXPECT_EQ(owner_of(entry), owner);
    EXPECT_EQ(mode_of(entry), 0644u);
  }
  EXPECT_EQ(mode_of(menu_entry()), 0644u);
  registry::Values values = *registry_->read_key(ENTRY_KEY);
  EXPECT_EQ(values.back(), (std::pair<std::string, registry::Value>{DESKTOP_ENTRY_VALUE,
                                                                    desktop_entry() + "\n" + bob_entry}));

  files_->set_env("SUDO_USER", std::nullopt);
  files_->set_env("HOME", tmp_.path() + "/roothome");
  std::string message;
  EXPECT_EQ(run_uninstall(options(), message), SetupResult::Done) << message;
  EXPECT_FALSE(exists(desktop_entry()));
  EXPECT_FALSE(exists(bob_entry));
  EXPECT_FALSE(exists(menu_entry()));
  EXPECT_FALSE(registry_->read_key(ENTRY_KEY));
}

// The record's folder given to a user after the install: the uninstall
// removes everything else, then says that the entry is left.
TEST_F(HostileRuns, RefusedRecordFolderLeavesOnlyTheRecord) {
  const std::string folder = tmp_.path() + "/var/lib/orvane/installed-apps";
  auto record = std::make_shared<registry::FileRegistry>(folder);
  registry::set_world(record);
  ASSERT_EQ(install(), SetupResult::Done) << message_;
  ASSERT_TRUE(record->read_key(ENTRY_KEY));
  theirs(tmp_.path() + "/var/lib");
  std::string message;
  EXPECT_EQ(run_uninstall(options(), message), SetupResult::Failed);
  EXPECT_EQ(message,
            "Orvane was removed, but its Installed apps entry could not be removed: Operation not permitted (error 1). "
            "It is still listed as installed in " + folder + ".");
  EXPECT_FALSE(exists(app()));
  EXPECT_FALSE(exists(root()));  // the uninstaller and its folders too
  EXPECT_FALSE(exists(menu_entry()));
  EXPECT_FALSE(exists(desktop_entry()));
  EXPECT_TRUE(exists(folder + "/Orvane.json"));
}

// "/LOG=" under folders another user could have linked: root appends only
// where every link on the way is one nobody else could have made.
TEST_F(HostileRuns, LogIsNeverWrittenThroughAFolderAUserLinked) {
  const std::string roots = tmp_.path() + "/roots-folder";
  struct Case {
    const char* name;
    std::function<void(HostileRuns&)> lay_out;
    std::string log;       // the /LOG= path
    std::string target;    // the file the path leads to
    bool written;
  };
  const std::vector<Case> cases = {
      {"the user's own folder linked to a folder of root's",
       [&](HostileRuns& t) { t.link(roots, t.home() + "/logs"); }, home() + "/logs/setup.log", roots + "/setup.log",
       false},
      {"a folder on the way linked by the user",
       [&](HostileRuns& t) {
         t.link(tmp_.path(), t.home() + "/up");
         t.theirs(t.home() + "/up");
       },
       home() + "/up/roots-folder/setup.log", roots + "/setup.log", false},
      {"a link of root's in a folder of root's",
       [&](HostileRuns&) { ASSERT_EQ(::symlink(roots.c_str(), (tmp_.path() + "/linked").c_str()), 0); },
       tmp_.path() + "/linked/setup.log", roots + "/setup.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(roots);
    fs::remove(home() + "/logs");
    fs::remove(home() + "/up");
    fs::remove(tmp_.path() + "/linked");
    fs::create_directories(roots);
    write_file(roots + "/setup.log", "root's own\n");
    ::chmod((roots + "/setup.log").c_str(), 0600);
    c.lay_out(*this);
    EXPECT_EQ(setup_main({"/S", "/LOG=" + c.log, "/X"}, nullptr), SetupResult::BadCommandLine);
    const std::string after = read_file(c.target);
    if (c.written) {
      EXPECT_NE(after.find("Unknown switch: /X"), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, "root's own\n");
    }
    EXPECT_EQ(mode_of(c.target), 0600u);
    expect_secret_untouched();
  }
}

}  // namespace
}  // namespace pellium::installer::testing
