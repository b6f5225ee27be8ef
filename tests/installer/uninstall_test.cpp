// The uninstall: the question, the removal of everything the install made,
// files in use, foreign folders and files, and failures.

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "installer/install.h"
#include "installer/register.h"
#include "installer/uninstall.h"

namespace pellium::installer::testing {
namespace {

namespace fs = std::filesystem;

// Starts each Uninstall test from a complete install, then runs the removal in one of two ways.
// run_uninstall_flow covers the questions, boxes and log, while run_uninstall returns the result
// with its message. Failures, running processes and held files are scripted through the fixture's
// files_, registry_, processes_, lockers_ and dialogs_, which have to be set before the call they
// should affect. The last test uses InstallerTest directly, because it has to prepare the disk
// before installing.
class Uninstall : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    // Made before the install, so that the desktop entry the tests look for has a folder to go
    // into.
    fs::create_directories(tmp_.path() + "/home/Desktop");
    InstallRequest request;
    ASSERT_EQ(run_install(options(), request), SetupResult::Done) << request.message;
  }
  std::string menu() const { return tmp_.path() + "/usr/local/share/applications/Pellium.Ring.desktop"; }
  std::string desktop() const { return tmp_.path() + "/home/Desktop/Pellium.Ring.desktop"; }
};

TEST_F(Uninstall, SilentRemovesEverythingAndTwiceStillSucceeds) {
  // A leftover beside the uninstaller must not keep the Orvane folder from being removed.
  write_file(tmp_.path() + "/opt/Orvane/Uninstall/uninstall.new", "left by an earlier run");
  EXPECT_EQ(run_uninstall_flow(options()), SetupResult::Done);
  EXPECT_FALSE(exists(root()));
  EXPECT_TRUE(exists(tmp_.path() + "/opt"));
  EXPECT_FALSE(exists(menu()));
  EXPECT_FALSE(exists(desktop()));
  EXPECT_FALSE(registry_->read_key(ENTRY_KEY));
  EXPECT_TRUE(dialogs_->shown().empty());
  EXPECT_NE(log().find("Removing Orvane from " + app() + "\n"), std::string::npos);

  // Nothing is left to remove now, yet the run still counts as a success.
  EXPECT_EQ(run_uninstall_flow(options()), SetupResult::Done);
  EXPECT_NE(log().find("The App folder is not there (already removed).\n"), std::string::npos);
  // "Removed.\n" is 9 characters long, so this holds only when it is the very end of the log.
  EXPECT_EQ(log().rfind("Removed.\n") + 9, log().size());
}

// Installs before the menu category and the window's class were added wrote
// the entries without those two lines: they are still Orvane's.
TEST_F(Uninstall, EntriesAnEarlierInstallWroteAreRemoved) {
  std::string earlier = read_file(menu());
  // Cuts from the Categories line to the end of the entry. If that line were absent, find would
  // return npos and erase would throw, so the test cannot pass on an unchanged entry.
  earlier.erase(earlier.find("Categories="));
  for (const std::string& entry : {menu(), desktop()}) write_file(entry, earlier);
  EXPECT_EQ(run_uninstall_flow(options()), SetupResult::Done);
  EXPECT_FALSE(exists(menu()));
  EXPECT_FALSE(exists(desktop()));
  EXPECT_EQ(log().find("Note:"), std::string::npos) << log();
}

TEST_F(Uninstall, QuestionAndClosingBox) {
  // Answers are used in the order given. The first flow takes this No, and the second takes the
  // Yes below.
  dialogs_->answer(dialogs::Answer::no);
  const std::string log_before = log();
  EXPECT_EQ(run_uninstall_flow(options(false)), SetupResult::Cancelled);
  EXPECT_TRUE(exists(app() + "/Pellium"));
  EXPECT_EQ(log(), log_before);  // nothing logged
  dialogs_->answer(dialogs::Answer::yes);
  EXPECT_EQ(run_uninstall_flow(options(false)), SetupResult::Done);
  const auto shown = dialogs_->shown();
  // Three boxes over both flows: the question declined, the question accepted, and the closing box
  // at index 2.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Orvane");
  EXPECT_EQ(shown[0].text, UNINSTALL_QUESTION);
  EXPECT_EQ(shown[0].buttons, dialogs::Buttons::yes_no);
  EXPECT_TRUE(shown[0].default_no);
  EXPECT_EQ(shown[2].text, "Orvane was removed.");
  EXPECT_EQ(shown[2].icon, dialogs::Icon::information);
}

TEST_F(Uninstall, InUseCancelKeepsEverythingWithoutASecondBox) {
  processes_->add(4242, 1, "/usr/bin/sleep");
  lockers_->hold(app() + "/Pellium", 4242);
  const auto before = tree(app());
  // Yes answers the removal question and cancel the box about the file in use; a count of two
  // boxes then shows that no further one reports the outcome.
  dialogs_->answer(dialogs::Answer::yes);
  dialogs_->answer(dialogs::Answer::cancel);
  EXPECT_EQ(run_uninstall_flow(options(false)), SetupResult::InUse);
  EXPECT_EQ(dialogs_->shown().size(), 2u);
  EXPECT_EQ(tree(app()), before);
  EXPECT_TRUE(exists(menu()));
  EXPECT_TRUE(registry_->read_key(ENTRY_KEY));
  EXPECT_TRUE(exists(root() + "/Uninstall/uninstall"));
  EXPECT_NE(log().find("Orvane is running. Nothing was removed.\n"), std::string::npos);
  EXPECT_NE(log().find("Orvane is in use (sleep; file " + app() + "/Pellium)."), std::string::npos);
}

TEST_F(Uninstall, ForeignFilesAndFoldersStay) {
  write_file(root() + "/notes.txt", "mine");
  EXPECT_EQ(run_uninstall_flow(options()), SetupResult::Done);
  // The uninstall succeeds although its folder cannot go: the foreign file is the only thing left
  // in it.
  EXPECT_EQ(tree(root()), (std::vector<std::pair<std::string, std::string>>{{"notes.txt", "mine"}}));

  // App was removed above, so this brings it back holding only a foreign file, which makes the
  // next run refuse it.
  write_file(app() + "/other.txt", "not ours");
  std::string message;
  EXPECT_EQ(run_uninstall(options(), message), SetupResult::Failed);
  EXPECT_EQ(message, app() + " is not an Orvane folder. Nothing was removed.");
  EXPECT_TRUE(exists(app() + "/other.txt"));
}

TEST_F(Uninstall, FolderGivenRemovesOnlyThatApp) {
  SetupOptions o = options();
  // With a folder given, the second copy is installed and removed by itself; the menu entry and
  // the registry key of the install made in SetUp must survive both.
  o.folder_given = true;
  o.root_folder = tmp_.path() + "/elsewhere";
  InstallRequest request;
  ASSERT_EQ(run_install(o, request), SetupResult::Done);
  EXPECT_EQ(run_uninstall_flow(o), SetupResult::Done);
  EXPECT_FALSE(exists(o.root_folder + "/App"));
  EXPECT_TRUE(exists(app() + "/Pellium"));
  EXPECT_TRUE(exists(menu()));
  EXPECT_TRUE(registry_->read_key(ENTRY_KEY));
}

TEST_F(Uninstall, FailuresLeaveWhatTheySay) {
  // The moved folder keeps a file through all ten tries.
  files_->fail("unlink", "/ffmpeg/ffmpeg", EBUSY, 10);
  std::string message;
  EXPECT_EQ(run_uninstall(options(), message), SetupResult::Failed);
  // rfind with position 0 only matches at the start, so this is a prefix test. The rest of the
  // moved folder's name is left open.
  EXPECT_EQ(message.rfind("Orvane was taken out of its folder, but some files could not be deleted from " + root() +
                              "/App.removing-",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("(run the uninstaller again later): Device or resource busy (error 16)"), std::string::npos);
  // Ten failed tries give ten waits of 500 ms, 5000 ms in all, recorded by files_.
  EXPECT_EQ(files_->waits(), std::vector<int>(10, 500));
  // The entry and the menu item stay while files are left over, so Orvane is still listed for the
  // later run that the message asks for.
  EXPECT_TRUE(registry_->read_key(ENTRY_KEY));
  EXPECT_TRUE(exists(menu()));

  // The next run removes the leftover; a registry that refuses is reported.
  registry_->fail("delete_key", "", EACCES, 1);
  // By now the files and the menu entry are gone and only the registry key is left. The failure is
  // scripted for one call, so the run after this one finishes the job.
  EXPECT_EQ(run_uninstall(options(), message), SetupResult::Failed);
  EXPECT_EQ(message,
            "Orvane was removed, but its Installed apps entry could not be removed: Permission denied (error 13). It "
            "is still listed as installed.");
  EXPECT_FALSE(exists(menu()));
  EXPECT_EQ(run_uninstall(options(), message), SetupResult::Done);
  EXPECT_FALSE(exists(root()));

  // A move refused for another reason.
  InstallRequest request;
  ASSERT_EQ(run_install(options(), request), SetupResult::Done);
  // One refusal is enough to end the run: unlike the busy file above, EXDEV leads straight to
  // Failed, and App stays where it was.
  files_->fail("rename", "/App", EXDEV, 1);
  EXPECT_EQ(run_uninstall(options(), message), SetupResult::Failed);
  EXPECT_EQ(message, "Could not remove Orvane: Invalid cross-device link (error 18)");
  EXPECT_TRUE(exists(app() + "/Pellium"));
}

// The applications folder goes with the uninstall only when an install
// made it and nothing else is left in it.
TEST_F(InstallerTest, MenuFolderGoesOnlyWhenTheInstallMadeItAndItIsEmpty) {
  const struct {
    const char* name;
    bool there_before;
    const char* other_entry;  // another program's, made after the install
    // Whether the applications folder is still there after the uninstall.
    bool stays;
  } cases[] = {
      {"made by the install", false, nullptr, false},
      {"made by the install, another program's entry since", false, "other.desktop", true},
      {"there before, empty", true, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder that stayed in one case would count as there before in the next, so each case gets
    // a new root.
    fresh_root();
    const std::string folder = tmp_.path() + "/usr/local/share/applications";
    // Has to come before the install, which is what decides whether the folder counts as made by
    // it.
    if (c.there_before) fs::create_directories(folder);
    InstallRequest request;
    ASSERT_EQ(run_install(options(), request), SetupResult::Done) << request.message;
    if (c.other_entry) write_file(folder + "/" + c.other_entry, "[Desktop Entry]\n");
    std::string message;
    EXPECT_EQ(run_uninstall(options(), message), SetupResult::Done) << message;
    // Orvane's own entry goes in every case, also where the folder stays.
    EXPECT_FALSE(exists(folder + "/Pellium.Ring.desktop"));
    EXPECT_EQ(exists(folder), c.stays);
    // Even when the applications folder is removed, its parent is kept.
    EXPECT_TRUE(exists(tmp_.path() + "/usr/local/share"));
  }
}

}  // namespace
}  // namespace pellium::installer::testing
