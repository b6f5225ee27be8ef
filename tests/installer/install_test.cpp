// The install routine: first install, re-install, files in use, leftovers,
// cancel, failed renames and rollback, foreign folders, registration.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "fixture.h"
#include "installer/folders.h"
#include "installer/install.h"
#include "installer/register.h"
#include "installer/resources.h"

namespace pellium::installer::testing {
namespace {

namespace fs = std::filesystem;

// Runs the install routine against a scripted world (files, processes, lockers, dialogs, registry)
// and checks what it leaves on disk, in the log and in the request. A test typically calls
// install() once to have an earlier App, scripts a failure or a holder, then calls it again and
// compares trees. The scripted state lasts for the whole test, so call counts and waits add up
// over its runs, while the request is new for each run.
class Install : public InstallerTest {
 protected:
  // Each call replaces request_, so message and changed describe the latest run only. A test that
  // needs a progress callback has to build the request itself and call run_install, because a
  // callback set beforehand would be dropped here.
  SetupResult install(bool silent = true) {
    request_ = std::make_unique<InstallRequest>();
    return run_install(options(silent), *request_);
  }
  // The payload's files under App, and nothing but them and the marker.
  void expect_app_holds(const std::vector<CabFile>& payload) {
    // The whole tree is compared, so a file left over from an earlier install fails the check just
    // as a missing one does.
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& f : payload) {
      std::string rel = f.name;
      // Payload names use backslashes while the tree on disk has forward slashes:
      // "assets\icon.png" is expected as "assets/icon.png".
      std::replace(rel.begin(), rel.end(), '\\', '/');
      want.emplace_back(rel, f.data);
    }
    want.emplace_back(MARKER, "Orvane\n");
    // The comparison depends on order, and the marker was appended last, so the wanted list is
    // sorted before it is held against the tree.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(app()), want);
  }
  // No staging or old folder is left beside App.
  void expect_no_side_folders() {
    // Root must exist here, since directory_iterator throws on a missing folder. Uninstall is
    // allowed because the uninstaller lives beside App, not in it.
    for (const auto& e : fs::directory_iterator(root())) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "App" || name == "Uninstall") << name;
    }
  }
  // Sorted, because directory iteration has no fixed order. For tests that expect an exact set of
  // names, such as a foreign folder that stays.
  std::vector<std::string> side_folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void hold_program() {
    // The process is registered under the same id as the lock; that link is how the message can
    // say "sleep". A lock whose id has no process gives "name unknown".
    processes_->add(4242, 1, "/usr/bin/sleep");
    lockers_->hold(app() + "/Pellium", 4242);
  }
  // Kept after the run so that tests can read the message and the changed flag, and print the
  // message when an assertion fails.
  std::unique_ptr<InstallRequest> request_;
};

TEST_F(Install, FirstInstallPutsAppUninstallerEntryAndMenuEntryInPlace) {
  ASSERT_EQ(install(), SetupResult::Done) << request_->message;
  expect_app_holds(standard_payload());
  expect_no_side_folders();
  EXPECT_EQ(mode_of(app() + "/Pellium"), 0755u);
  const std::string exe = root() + "/Uninstall/uninstall";
  EXPECT_EQ(read_file(exe), std::string(1000, '\x7F'));
  EXPECT_EQ(mode_of(exe), 0755u);
  // The uninstaller is written as a .new file and renamed over the real name, so a successful run
  // must leave no .new behind.
  EXPECT_FALSE(exists(exe + ".new"));

  auto values = registry_->read_key(ENTRY_KEY);
  ASSERT_TRUE(values);
  // The values are compared as a sequence, so the order in which they are written counts too. The
  // desktop entry value is absent because this world has no desktop folder.
  const registry::Values want = {
      {"DisplayName", std::string("Orvane Zuve")},
      {"DisplayVersion", std::string("3.2.0")},
      {"Publisher", std::string("Orvane LLC")},
      {"InstallLocation", app()},
      {"UninstallString", "\"" + exe + "\""},
      {"QuietUninstallString", "\"" + exe + "\" /S"},
      {"DisplayIcon", app() + "/Pellium,0"},
      {"EstimatedSize", std::uint32_t{(100000 + 12 + 4 + 1000) >> 10}},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
      {"MadeApplicationsFolder", std::uint32_t{1}},
  };
  EXPECT_EQ(*values, want);
  const std::string menu = tmp_.path() + "/usr/local/share/applications/Pellium.Ring.desktop";
  EXPECT_EQ(read_file(menu), shortcut_text(app()));
  EXPECT_EQ(mode_of(menu), 0644u);
  // No desktop folder: only a note.
  EXPECT_NE(log().find("Note: the desktop icon could not be made: No such file or directory (error 2)"), std::string::npos);
  EXPECT_NE(log().find("Installing Orvane 3.2.0 to " + app()), std::string::npos);
  // 100000 + 12 + 4 = 100016 bytes, the payload alone. EstimatedSize above also counts the 1000
  // bytes of the uninstaller: 101016 >> 10 gives 98.
  EXPECT_NE(log().find("Installed 3 files, 100016 bytes.\n"), std::string::npos);
  // With no earlier App there is nothing that could be in use, so the routine must not spend time
  // waiting.
  EXPECT_TRUE(files_->waits().empty());
}

TEST_F(Install, MenuEntryTextAndDesktopCopy) {
  // The space in the path is why Exec is quoted. The four backslashes in this literal are two in
  // the file: one escapes the $ inside the quotes, and it is doubled because a desktop entry's
  // string values escape the backslash themselves. Path and Icon are not command lines and take
  // the path unchanged.
  EXPECT_EQ(shortcut_text("/opt/Or $x/App"),
            "[Desktop Entry]\nType=Application\nName=Orvane Zuve\nComment=Orvane Zuve\n"
            "Exec=\"/opt/Or \\\\$x/App/Pellium\"\nPath=/opt/Or $x/App\nIcon=/opt/Or $x/App/assets/icon.png\n"
            "Terminal=false\nCategories=AudioVideo;Audio;\nStartupWMClass=Orvane\n");
  fs::create_directories(tmp_.path() + "/home/Schreibtisch");
  // The desktop folder is read from the user's own settings; a folder with a localised name shows
  // that "Desktop" is not simply assumed.
  write_file(tmp_.path() + "/home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  ASSERT_EQ(install(), SetupResult::Done) << request_->message;
  const std::string desktop = tmp_.path() + "/home/Schreibtisch/Pellium.Ring.desktop";
  EXPECT_EQ(read_file(desktop), shortcut_text(app()));
  EXPECT_EQ(mode_of(desktop), 0644u);
  EXPECT_EQ(log().find("Note:"), std::string::npos);
}

// Under sudo the desktop entry goes on the invoking user's desktop and
// becomes theirs.
TEST_F(Install, DesktopEntryOfTheSudoUser) {
  // The user id and environment seen by the installer are scripted, but the chown below is a real
  // one. The test therefore stops at that assertion unless the process may change file owners.
  files_->set_effective_uid(0);
  files_->set_env("SUDO_USER", "alice");
  files_->set_user("alice", files::User{1234, 1234, tmp_.path() + "/alice"});
  fs::create_directories(tmp_.path() + "/alice/Desktop");
  ASSERT_EQ(::chown((tmp_.path() + "/alice/Desktop").c_str(), 1234, 1234), 0);
  ASSERT_EQ(install(), SetupResult::Done) << request_->message;
  const std::string entry = tmp_.path() + "/alice/Desktop/Pellium.Ring.desktop";
  EXPECT_EQ(read_file(entry), shortcut_text(app()));
  EXPECT_EQ(owner_of(entry), 1234u);
  EXPECT_EQ(mode_of(entry), 0644u);
  // Only the desktop entry changes hands; the menu entry is shared by all users and must not be
  // given to the one who ran sudo.
  EXPECT_EQ(files_->calls("chown", "/applications/Pellium.Ring.desktop.new"), 0);
  // The uninstall finds it through the entry, whoever runs it.
  EXPECT_EQ(registry_->read_key(ENTRY_KEY)->back(), (std::pair<std::string, registry::Value>{DESKTOP_ENTRY_VALUE, entry}));
}

TEST_F(Install, EstimatedSizeIsWholeKibibytes) {
  // The sum is taken before the shift, and the rest is cut off: 623463551 / 1024 is 608851 with
  // 127 bytes over. In the same way 1023 bytes count as 0.
  EXPECT_EQ(estimated_size(623240559, 222992), 608851u);
  EXPECT_EQ(estimated_size(1023, 0), 0u);
}

TEST_F(Install, ReinstallReplacesAppAndRemovesTheEarlierOne) {
  ASSERT_EQ(install(), SetupResult::Done);
  // Copying the new files over the old App would leave this file there. It disappears only if the
  // folder is replaced as a whole.
  write_file(app() + "/old-only.txt", "gone after");
  std::vector<CabFile> next = {{"Pellium", "new program", 0x60}, {"assets\\icon.png", "new icon"}};
  set_payload(next);
  ASSERT_EQ(install(), SetupResult::Done) << request_->message;
  expect_app_holds(next);
  expect_no_side_folders();
}

TEST_F(Install, InUseCancelLeavesAppUnchangedAndNamesTheHolder) {
  ASSERT_EQ(install(), SetupResult::Done);
  const auto before = tree(app());
  hold_program();
  // The new payload differs from the installed one, so a replacement that went ahead in spite of
  // Cancel would show in the tree.
  set_payload({{"Pellium", "new program", 0x60}});
  dialogs_->answer(dialogs::Answer::cancel);
  EXPECT_EQ(install(false), SetupResult::InUse);
  EXPECT_EQ(request_->message, "Orvane is running. Nothing was changed.");
  EXPECT_EQ(tree(app()), before);
  expect_no_side_folders();
  EXPECT_NE(log().find("Orvane is in use (sleep; file " + app() + "/Pellium)."), std::string::npos);
  const auto shown = dialogs_->shown();
  ASSERT_EQ(shown.size(), 1u);
  const auto& box = shown[0];
  EXPECT_EQ(box.title, "Orvane Setup");
  EXPECT_EQ(box.buttons, dialogs::Buttons::retry_cancel);
  EXPECT_EQ(box.text,
            "Close Orvane (also from its icon by the clock, if it is there) and press Retry.\n\n"
            "The system says it is in use by: sleep\n\nCancel leaves Orvane on this computer as it is.");
  // Ten looks 300 ms apart before the question.
  EXPECT_EQ(files_->waits(), std::vector<int>(10, 300));
}

TEST_F(Install, SilentInUseEndsWithoutAQuestion) {
  ASSERT_EQ(install(), SetupResult::Done);
  const auto before = tree(app());
  // Process 77 is never added to the process list, so the log has to fall back to "name unknown".
  // The lock is on a file other than the program: a hold on any payload file found this way counts
  // as in use.
  lockers_->hold(app() + "/assets/icon.png", 77);  // a holder without a name
  EXPECT_EQ(install(true), SetupResult::InUse);
  EXPECT_TRUE(dialogs_->shown().empty());
  EXPECT_EQ(tree(app()), before);
  EXPECT_NE(log().find("Orvane is in use (name unknown; file " + app() + "/assets/icon.png)."), std::string::npos);
}

TEST_F(Install, RetryAfterTheProgramEnded) {
  ASSERT_EQ(install(), SetupResult::Done);
  hold_program();
  files_->on_wait([&] {
    // Waits 1 to 10 come before the question, so the twelfth is the second one after Retry. The
    // release thus happens inside the second round, which must notice it and go on without asking
    // again.
    if (files_->waits().size() == 12) lockers_->release(app() + "/Pellium");
  });
  dialogs_->answer(dialogs::Answer::retry);
  set_payload({{"Pellium", "new program", 0x60}});
  EXPECT_EQ(install(false), SetupResult::Done) << request_->message;
  EXPECT_EQ(read_file(app() + "/Pellium"), "new program");
  EXPECT_EQ(dialogs_->shown().size(), 1u);
}

TEST_F(Install, LeftoversWithTheMarkerGoOthersStay) {
  // The three kinds of folder an interrupted run can leave: a staging folder, an earlier App set
  // aside, and a folder on its way out.
  for (const char* name : {"App.installing", "App.old-1a2b3c4d", "App.removing-1a2b3c4d"}) {
    write_file(root() + "/" + name + "/bundle/x", "partial");
    write_file(root() + "/" + name + "/" + MARKER, "Orvane\n");
  }
  // The name fits the pattern but there is no marker inside. The marker decides, not the name, so
  // the folder stays, and the install still succeeds with a note.
  write_file(root() + "/App.old-foreign/mine.txt", "someone else's");
  ASSERT_EQ(install(), SetupResult::Done) << request_->message;
  EXPECT_EQ(side_folder_names(), (std::vector<std::string>{"App", "App.old-foreign", "Uninstall"}));
  EXPECT_NE(log().find("Note: could not remove leftover folder " + root() + "/App.old-foreign"), std::string::npos);
}

TEST_F(Install, PayloadWithoutTopLevelProgramIsDamaged) {
  // Names differ by case on Linux: "PELLIUM" is not the program.
  for (const auto& payload : {std::vector<CabFile>{{"bin\\Pellium", "x"}}, std::vector<CabFile>{},
                              std::vector<CabFile>{{"PELLIUM", "x", 0x60}}}) {
    // The three payloads have the program in a subfolder only, no files at all, and the name in
    // the wrong case.
    set_payload(payload);
    EXPECT_EQ(install(), SetupResult::Failed);
    EXPECT_EQ(request_->message, "The setup program is damaged (Pellium is missing).");
    // Not even the root folder exists, so the payload is checked before anything is created on
    // disk.
    EXPECT_FALSE(exists(root()));
  }
}

TEST_F(Install, CancelDuringCopyingLeavesTheEarlierApp) {
  ASSERT_EQ(install(), SetupResult::Done);
  const auto before = tree(app());
  request_ = std::make_unique<InstallRequest>();
  // Progress is reported during unpacking, so the cancel arrives while files are going into the
  // staging folder and App has not been touched yet.
  request_->progress = [&](std::uint64_t, std::uint64_t) { request_->cancel.store(1); };
  EXPECT_EQ(run_install(options(), *request_), SetupResult::Cancelled);
  EXPECT_EQ(request_->message, "Cancelled. Nothing was changed.");
  EXPECT_EQ(tree(app()), before);
  expect_no_side_folders();
}

TEST_F(Install, RenameOfAppRefusedAsksAboutTheFolder) {
  ASSERT_EQ(install(), SetupResult::Done);
  // EACCES on moving App aside is treated as the folder being in use, which leads to the question.
  // Other errors, such as EXDEV in the next test, end the setup as a failure.
  files_->fail("rename", "/App", EACCES);
  dialogs_->answer(dialogs::Answer::cancel);
  EXPECT_EQ(install(false), SetupResult::InUse);
  // No lock is scripted, so there is no holder to name, and the file given is App itself.
  EXPECT_NE(log().find("Orvane is in use (name unknown; file " + app() + ")."), std::string::npos);
  expect_no_side_folders();
}

TEST_F(Install, RenameFailuresAndRollback) {
  ASSERT_EQ(install(), SetupResult::Done);
  const auto before = tree(app());
  set_payload({{"Pellium", "new program", 0x60}});

  // The first of the two renames fails, the one that moves App aside. Nothing has moved yet, so
  // there is nothing to roll back.
  files_->fail("rename", "/App", EXDEV, 1);
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message, "Could not replace the older Orvane: Invalid cross-device link (error 18)");
  EXPECT_EQ(tree(app()), before);
  expect_no_side_folders();

  // The new folder cannot be moved in: the earlier one is put back.
  files_->fail("rename", "/bundle", EIO, 1);
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message, "Could not put Orvane in place: Input/output error (error 5)");
  // App was moved away and back again, so in the end nothing counts as changed.
  EXPECT_FALSE(request_->changed);
  EXPECT_EQ(tree(app()), before);
  expect_no_side_folders();

  // Neither can the earlier one be put back: the message says where it is.
  const std::string old = root() + "/App.old-" + run_suffix();
  files_->fail("rename", "/bundle", EIO, 1);
  files_->fail("rename", old, EIO, 1);
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message, "Could not put Orvane in place: Input/output error (error 5); the earlier Orvane could "
                               "not be put back and is in " + old + ".");
  // App is gone and the earlier one sits under another name, so this failure, unlike the two
  // before, must report a change.
  EXPECT_TRUE(request_->changed);
  EXPECT_FALSE(exists(app()));
  EXPECT_EQ(tree(old), before);
  EXPECT_FALSE(exists(root() + "/App.installing"));
  // The next install takes the earlier folder as a leftover.
  ASSERT_EQ(install(), SetupResult::Done) << request_->message;
  // The folder set aside was a complete App and still carries its marker, which is why the next
  // install may delete it.
  EXPECT_EQ(side_folder_names(), (std::vector<std::string>{"App", "Uninstall"}));
}

TEST_F(Install, ForeignAppIsNeverReplaced) {
  // An App folder without the marker is taken for someone else's, whatever is in it.
  write_file(app() + "/notes.txt", "mine");
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message, app() + " is not an Orvane folder. Nothing was changed.");
  EXPECT_EQ(tree(app()), (std::vector<std::pair<std::string, std::string>>{{"notes.txt", "mine"}}));
  EXPECT_FALSE(exists(root() + "/App.installing"));
}

TEST_F(Install, EveryEntryWriteIsChecked) {
  for (const char* value : {"", "DisplayName", "InstallLocation", "EstimatedSize", "NoRepair"}) {
    SCOPED_TRACE(value);
    // Each round gets a new registry, so the failure scripted for one value cannot reach into the
    // next round.
    auto reg = std::make_shared<registry::ScriptedRegistry>();
    registry::set_world(reg);
    // An empty name makes creating the key fail; the others make the write of that one value fail.
    // The message is the same for all of them.
    reg->fail(*value ? "set_value" : "create_key", value, EACCES);
    EXPECT_EQ(install(), SetupResult::Failed);
    EXPECT_EQ(request_->message, "Orvane was copied, but the uninstall entry could not be written. Could not write the "
                                 "Installed apps entry: Permission denied (error 13)");
    // A failure after the files are in place does not undo them: App stays complete, and changed
    // tells the caller so.
    EXPECT_TRUE(request_->changed);
    expect_app_holds(standard_payload());
  }
}

TEST_F(Install, UninstallerAndMenuFailures) {
  const std::string exe = root() + "/Uninstall/uninstall";
  // The uninstaller is written before the entry that points to it, and its failure is reported
  // with the same opening words. The .new file must be removed when the rename fails.
  files_->fail("rename_replace", "/Uninstall/uninstall", ETXTBSY, 1);
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message, "Orvane was copied, but the uninstall entry could not be written. Could not write " +
                                   exe + ": Text file busy (error 26)");
  EXPECT_FALSE(exists(exe + ".new"));

  // With a desktop folder present a desktop entry would be possible, so this run can show that a
  // failed menu entry ends the setup before one is made.
  fs::create_directories(tmp_.path() + "/home/Desktop");
  files_->fail("create", "/applications/Pellium.Ring.desktop.new", EACCES, 1);
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message,
            "Orvane was copied, but the applications menu entry could not be made: Permission denied (error 13)");
  EXPECT_EQ(files_->calls("create", "/Desktop/Pellium.Ring.desktop"), 0);

  // Both failures above were scripted for one time only, so this run gets as far as the missing
  // uninstaller.
  set_resource(RES_UNINSTALLER, {});
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message, "Orvane was copied, but the uninstall entry could not be written. The setup program is "
                               "damaged (no uninstaller inside).");
}

TEST_F(Install, FolderGivenInstallsFilesOnly) {
  SetupOptions o = options();
  o.folder_given = true;
  o.root_folder = tmp_.path() + "/elsewhere";
  InstallRequest request;
  ASSERT_EQ(run_install(o, request), SetupResult::Done) << request.message;
  EXPECT_EQ(read_file(o.root_folder + "/App/Pellium"), "main program");
  // With a folder given there is no registration at all: no registry key, no menu entry, nothing
  // outside the chosen folder.
  EXPECT_FALSE(registry_->read_key(ENTRY_KEY));
  EXPECT_FALSE(exists(tmp_.path() + "/opt"));
  EXPECT_FALSE(exists(tmp_.path() + "/usr"));
}

// The record names every desktop entry the install made: one it cannot
// write fails the setup, and the entry it would have named is taken back.
TEST_F(Install, FailedRecordOfTheDesktopEntryFailsTheSetup) {
  fs::create_directories(tmp_.path() + "/home/Desktop");
  // Only this one value fails, so the uninstall entry itself is written and the run gets as far as
  // making the desktop entry.
  registry_->fail("set_value", DESKTOP_ENTRY_VALUE, ENOSPC);
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message,
            "Orvane was copied, but the desktop entry could not be recorded: No space left on device (error 28)");
  EXPECT_TRUE(request_->changed);
  // An entry that is not on record could not be found by the uninstall, so it may not stay behind.
  EXPECT_FALSE(exists(tmp_.path() + "/home/Desktop/Pellium.Ring.desktop"));
}

// Before a byte is unpacked, the disk must have room for the payload; the
// message says how much and where.
TEST_F(Install, TooLittleFreeSpaceIsToldBeforeUnpacking) {
  const struct {
    std::uint64_t free;
    // The payload needs 100016 bytes: one byte less is refused, and exactly that much is enough.
    bool enough;
  } cases[] = {{0, false}, {100015, false}, {100016, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    // Each round starts without an earlier App, so the checks for missing folders speak about this
    // round alone.
    fs::remove_all(root());
    files_->set_free_bytes(c.free);
    // Calls are counted over the whole test, so the number before the run is the baseline that
    // must not grow when the install is refused.
    const int writes = files_->calls("write", "/bundle/Pellium");
    if (c.enough) {
      EXPECT_EQ(install(), SetupResult::Done) << request_->message;
      continue;
    }
    EXPECT_EQ(install(), SetupResult::Failed);
    // Both figures are rounded up to whole kB: (100016 + 999) / 1000 is 101, and 0 bytes free stay
    // 0.
    EXPECT_EQ(request_->message, "Not enough free space for Orvane in " + root() + ": it needs 101 kB, and " +
                                     std::to_string((c.free + 999) / 1000) + " kB are free there.");
    EXPECT_EQ(files_->calls("write", "/bundle/Pellium"), writes);
    EXPECT_FALSE(exists(app()));
    EXPECT_FALSE(exists(root() + "/App.installing"));
  }
  // A disk that fills up all the same names the file and the need.
  fs::remove_all(root());
  // Without a scripted figure the run gets past the check made up front, so it is the failing
  // write that ends it.
  files_->set_free_bytes(std::nullopt);
  files_->fail("write", "/bundle/ffmpeg/ffmpeg", ENOSPC, 1);
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(request_->message, "Could not write " + root() +
                                   "/App.installing/bundle/ffmpeg/ffmpeg: No space left on device (error 28) (Orvane "
                                   "needs 101 kB in " + root() + ".)");
}

// Another run that removed the staging folder's marks while this one was
// unpacking: the unmarked folder never becomes App.
TEST_F(Install, StagingThatLostItsMarkIsNeverPutInPlace) {
  // Both the staging folder and the bundle folder inside it carry a mark, and losing either one
  // must be enough to stop the install.
  for (const char* marked : {"App.installing", "App.installing/bundle"}) {
    SCOPED_TRACE(marked);
    fs::remove_all(root());
    request_ = std::make_unique<InstallRequest>();
    const std::string marker = root() + "/" + marked + "/" + MARKER;
    // The callback may run many times; fs::remove on a file that is already gone just returns
    // false, so repeated calls do no harm.
    request_->progress = [&](std::uint64_t, std::uint64_t) { fs::remove(marker); };
    EXPECT_EQ(run_install(options(), *request_), SetupResult::Failed);
    EXPECT_EQ(request_->message,
              root() + "/App.installing changed while Orvane was unpacked into it. Nothing was changed.");
    EXPECT_FALSE(exists(app()));
    EXPECT_FALSE(request_->changed);
  }
}

// Entries of the name earlier installs used go with an upgrade while they
// are Orvane's; one that says something else stays.
TEST_F(Install, UpgradeRemovesEntriesOfTheOldName) {
  const std::string menu_folder = tmp_.path() + "/usr/local/share/applications";
  const std::string desktop_folder = tmp_.path() + "/home/Desktop";
  const std::string elsewhere = tmp_.path() + "/home/Other";
  fs::create_directories(desktop_folder);
  struct Case {
    std::string path;
    std::string text;
    bool recorded;
    bool stays;
  };
  // The first two lie where the installer puts entries itself and are found without a record. The
  // third can be found only through the record. The fourth is on record too, but its text is not
  // what Orvane writes for this App, so it must stay.
  const std::vector<Case> cases = {
      {menu_folder + "/" + OLD_SHORTCUT_NAME, shortcut_text(app()), false, false},
      {desktop_folder + "/" + OLD_SHORTCUT_NAME, shortcut_text(app()), false, false},
      {elsewhere + "/" + OLD_SHORTCUT_NAME, shortcut_text(app()), true, false},
      {tmp_.path() + "/home/Mine/" + OLD_SHORTCUT_NAME, "[Desktop Entry]\nName=Mine\n", true, true},
  };
  // What an earlier install left: its entries and its record.
  std::string recorded;
  for (const auto& c : cases) {
    write_file(c.path, c.text);
    // The record holds one path per line, with no line break before the first.
    if (c.recorded) recorded += (recorded.empty() ? "" : "\n") + c.path;
  }
  registry_->create_key(ENTRY_KEY);
  // The earlier install is only simulated: the registry names App as its location and the old
  // entries carry the text for that same path, though no App folder exists yet.
  registry_->set_value(ENTRY_KEY, "InstallLocation", app());
  registry_->set_value(ENTRY_KEY, DESKTOP_ENTRY_VALUE, recorded);
  ASSERT_EQ(install(), SetupResult::Done) << request_->message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exists(c.path), c.stays);
  }
  EXPECT_EQ(read_file(menu_folder + "/Pellium.Ring.desktop"), shortcut_text(app()));
  EXPECT_EQ(read_file(desktop_folder + "/Pellium.Ring.desktop"), shortcut_text(app()));
  // The record keeps only the new entry: the rest is gone or not Orvane's.
  const auto values = *registry_->read_key(ENTRY_KEY);
  const auto value = std::find_if(values.begin(), values.end(), [](const auto& v) { return v.first == DESKTOP_ENTRY_VALUE; });
  // Must be an ASSERT: if the value is missing, the iterator is the end and the next line may not
  // read through it.
  ASSERT_NE(value, values.end());
  EXPECT_EQ(value->second, registry::Value(desktop_folder + "/Pellium.Ring.desktop"));
}

}  // namespace
}  // namespace pellium::installer::testing
