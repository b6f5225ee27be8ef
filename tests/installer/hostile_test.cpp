// Root's install and uninstall against a file world another user has
// prepared: links, dangling links, pipes and folders of theirs where the
// installer writes, marks or deletes. Each case is laid out for real in the
// temporary root (the other user is uid 65534) and must leave what it aimed
// at untouched.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fixture.h"
#include "hostile.h"
#include "installer/entry.h"
#include "installer/folders.h"
#include "installer/install.h"
#include "installer/register.h"
#include "installer/uninstall.h"
#include "platform/registry/registry.h"

namespace pellium::installer::testing {
namespace {

TEST_F(Hostile, DesktopEntryIsNeverWrittenThroughALinkOrIntoAFolderNotTheUsers) {
  struct Case {
    const char* name;
    std::function<void(Hostile&)> lay_out;
    bool entry_made;  // on the user's desktop, as theirs
  };
  const std::vector<Case> cases = {
      {"link at the entry to a root-only file",
       [](Hostile& t) { t.link(t.secret(), t.desktop_entry()); }, true},
      {"dangling link at the entry",
       [](Hostile& t) { t.link(t.tmp_.path() + "/made-by-root", t.desktop_entry()); }, true},
      {"desktop folder outside the home",
       [](Hostile& t) {
         fs::create_directories(t.tmp_.path() + "/autostart");
         write_file(t.home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + t.tmp_.path() + "/autostart\"\n");
       },
       false},
      {"desktop folder reached through a link out of the home",
       [](Hostile& t) {
         t.theirs(t.tmp_.path() + "/autostart/Desktop");
         t.link(t.tmp_.path() + "/autostart", t.home() + "/sub");
         write_file(t.home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/sub/Desktop\"\n");
       },
       false},
      {"desktop folder of someone else in the home",
       [](Hostile& t) { ASSERT_EQ(::chown(t.desktop_folder().c_str(), 0, 0), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    c.lay_out(*this);
    ASSERT_EQ(install(), SetupResult::Done) << message_;
    expect_secret_untouched();
    EXPECT_FALSE(exists(tmp_.path() + "/made-by-root"));
    EXPECT_FALSE(exists(tmp_.path() + "/autostart/Pellium.Ring.desktop"));
    EXPECT_FALSE(exists(tmp_.path() + "/autostart/Desktop/Pellium.Ring.desktop"));
    if (c.entry_made) {
      struct stat st {};
      ASSERT_EQ(::lstat(desktop_entry().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, OTHER);
      EXPECT_EQ(read_file(desktop_entry()), shortcut_text(app()));
    } else {
      EXPECT_NE(log().find("Note: the desktop icon could not be made: "), std::string::npos);
      EXPECT_FALSE(exists(desktop_entry()));
    }
    // The system-wide entry is root's, a plain file.
    EXPECT_EQ(owner_of(tmp_.path() + "/usr/local/share/applications/Pellium.Ring.desktop"), 0u);
  }
}

TEST_F(Hostile, ForeignStagingFolderIsNeitherUsedMarkedNorDeleted) {
  struct Case {
    const char* name;
    std::function<void(Hostile&)> lay_out;
  };
  const std::vector<Case> cases = {
      {"a user's folder with a file of theirs",
       [](Hostile& t) {
         write_file(t.staging() + "/keep.txt", "mine");
         t.theirs(t.staging() + "/keep.txt");
         t.theirs(t.staging());
       }},
      {"a linked marker",
       [](Hostile& t) {
         t.link(t.secret(), t.staging() + "/" + MARKER);
         t.theirs(t.staging());
       }},
      {"a marker of theirs and a linked bundle/Pellium",
       [](Hostile& t) {
         write_file(t.staging() + "/" + MARKER, "Orvane\n");
         t.theirs(t.staging() + "/" + MARKER);
         t.link(t.secret(), t.staging() + "/bundle/Pellium");
         t.theirs(t.staging() + "/bundle");
         t.theirs(t.staging());
       }},
      {"a link to a folder",
       [](Hostile& t) {
         write_file(t.tmp_.path() + "/victim/keep.txt", "mine");
         t.link(t.tmp_.path() + "/victim", t.staging());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(tmp_.path() + "/victim");
    c.lay_out(*this);
    const auto before = tree(staging());
    EXPECT_EQ(install(), SetupResult::Failed);
    EXPECT_EQ(message_, staging() + " is not an Orvane folder. Nothing was changed.");
    EXPECT_EQ(tree(staging()), before);
    EXPECT_FALSE(exists(app()));
    expect_secret_untouched();
    if (exists(tmp_.path() + "/victim")) {
      EXPECT_EQ(read_file(tmp_.path() + "/victim/keep.txt"), "mine");
    }
  }
}

// The unpack fails and the staging folder is deleted; between the listing
// of "bundle" and the removal of its "assets" folder, that folder becomes a
// link to a folder of someone else's.
TEST_F(Hostile, DeleteNeverEntersAFolderSwappedForALink) {
  write_file(tmp_.path() + "/victim/keep.txt", "mine");
  files_->fail("write", "/bundle/ffmpeg/ffmpeg", ENOSPC, 1);
  files_->after_list("/App.installing/bundle", [this] {
    fs::rename(staging() + "/bundle/assets", tmp_.path() + "/moved-assets");
    ::symlink((tmp_.path() + "/victim").c_str(), (staging() + "/bundle/assets").c_str());
  });
  EXPECT_EQ(install(), SetupResult::Failed);
  EXPECT_EQ(read_file(tmp_.path() + "/victim/keep.txt"), "mine");
  EXPECT_FALSE(exists(staging()));
  EXPECT_FALSE(exists(app()));
}

TEST_F(Hostile, DefaultLogIsRootsOwnPlainFile) {
  const std::string log_folder = tmp_.path() + "/var/log";
  const std::string log_file = log_folder + "/orvane-setup.log";
  struct Case {
    const char* name;
    std::function<void(Hostile&)> lay_out;
    std::string after;  // what the log's place then holds
  };
  const std::vector<Case> cases = {
      {"a link to a root-only file", [&](Hostile& t) { t.link(t.secret(), log_file); }, "root's own"},
      {"a file of another user",
       [&](Hostile& t) {
         write_file(log_file, "");
         t.theirs(log_file);
       },
       ""},
      {"a pipe nobody reads", [&](Hostile&) { ASSERT_EQ(::mkfifo(log_file.c_str(), 0666), 0); }, ""},
      {"a hard link to a root-only file",
       [&](Hostile& t) { ASSERT_EQ(::link(t.secret().c_str(), log_file.c_str()), 0); }, "root's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_folder);
    fs::create_directories(log_folder);
    c.lay_out(*this);
    // Returns at once (a pipe never holds it up) and writes nothing there.
    EXPECT_EQ(setup_main({"/S", "/X"}, nullptr), SetupResult::BadCommandLine);
    expect_secret_untouched();
    if (!fs::is_fifo(log_file)) {
      EXPECT_EQ(read_file(log_file), c.after);
    }
  }
  // With nothing in the way the log is made there, root's.
  fs::remove_all(log_folder);
  fs::create_directories(log_folder);
  EXPECT_EQ(setup_main({"/S", "/X"}, nullptr), SetupResult::BadCommandLine);
  EXPECT_NE(read_file(log_file).find("Unknown switch: /X"), std::string::npos);
  EXPECT_EQ(owner_of(log_file), 0u);
}

TEST_F(Hostile, UninstallRemovesExactlyTheRecordedDesktopEntryWhenStillOurs) {
  ASSERT_EQ(install(), SetupResult::Done) << message_;
  ASSERT_TRUE(exists(desktop_entry()));
  // Root uninstalls on its own, without sudo: its own desktop is elsewhere.
  files_->set_env("SUDO_USER", std::nullopt);
  files_->set_env("HOME", tmp_.path() + "/roothome");
  fs::create_directories(tmp_.path() + "/roothome/Desktop");
  std::string message;
  EXPECT_EQ(run_uninstall(options(), message), SetupResult::Done) << message;
  EXPECT_FALSE(exists(desktop_entry()));
  EXPECT_FALSE(exists(tmp_.path() + "/usr/local/share/applications/Pellium.Ring.desktop"));

  // An entry the user has since turned into a link, or into another file,
  // is no longer ours: it stays, and what the link names is not touched.
  for (bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "link" : "other file");
    files_->set_env("SUDO_USER", "alice");
    ASSERT_EQ(install(), SetupResult::Done) << message_;
    fs::remove(desktop_entry());
    if (as_link)
      link(secret(), desktop_entry());
    else
      write_file(desktop_entry(), "[Desktop Entry]\nName=Mine\n");
    files_->set_env("SUDO_USER", std::nullopt);
    EXPECT_EQ(run_uninstall(options(), message), SetupResult::Done) << message;
    EXPECT_TRUE(exists(desktop_entry()));
    EXPECT_NE(log().find("Note: " + desktop_entry() + " is not Orvane's entry any more; it was left as it is."),
              std::string::npos);
    expect_secret_untouched();
    fs::remove(desktop_entry());
  }
}

TEST_F(Hostile, RootFolderIsResolvedOnceAndMustBeRoots) {
  // /opt is a link to the real folder, as on many systems.
  fs::create_directories(tmp_.path() + "/real-opt");
  ASSERT_EQ(::symlink((tmp_.path() + "/real-opt").c_str(), (tmp_.path() + "/opt").c_str()), 0);
  const std::string log_switch = "/LOG=" + tmp_.path() + "/setup.log";
  ASSERT_EQ(setup_main({"/S", log_switch}, nullptr), SetupResult::Done) << log();
  const std::string real_app = tmp_.path() + "/real-opt/Orvane/App";
  EXPECT_EQ(read_file(real_app + "/Pellium"), "main program");
  EXPECT_EQ(read_file(tmp_.path() + "/real-opt/Orvane/Uninstall/uninstall"), std::string(1000, '\x7F'));

  // The uninstaller with /D= at a link to the Orvane folder removes App.
  ASSERT_EQ(::symlink((tmp_.path() + "/real-opt/Orvane").c_str(), (tmp_.path() + "/linked").c_str()), 0);
  EXPECT_EQ(uninstaller_main({"/S", log_switch, "/D=" + tmp_.path() + "/linked"}), SetupResult::Done);
  EXPECT_FALSE(exists(real_app));
  EXPECT_EQ(log().find("The App folder is not there"), std::string::npos);

  // A folder another user owns or may write to (alone, all of them or
  // through a group other than root's) is no place for root.
  constexpr std::uint32_t STAFF = 50;
  const struct {
    const char* name;
    std::uint32_t uid, gid, mode;
    bool safe;
  } folders[] = {
      {"another user's", OTHER, OTHER, 0755, false},
      {"writable by everyone", 0, 0, 0777, false},
      {"writable by a group of users", 0, STAFF, 0775, false},
      {"writable by a group of users, new files in that group", 0, STAFF, 02775, false},
      {"writable by root's own group", 0, 0, 0775, true},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    const std::string shared = tmp_.path() + "/shared";
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), f.uid, f.gid), 0);
    ASSERT_EQ(::chmod(shared.c_str(), f.mode), 0);
    const SetupResult r = setup_main({"/S", log_switch, "/D=" + shared}, nullptr);
    const bool refused = log().find(shared + " is not a safe place for Orvane: " + shared +
                                    " must be a folder of root's that other users cannot write to.") != std::string::npos;
    if (f.safe) {
      EXPECT_EQ(r, SetupResult::Done) << log();
      EXPECT_EQ(read_file(shared + "/App/Pellium"), "main program");
    } else {
      EXPECT_EQ(r, SetupResult::Failed);
      EXPECT_TRUE(refused) << log();
      EXPECT_TRUE(fs::is_empty(shared));
    }
    fs::remove(tmp_.path() + "/setup.log");
  }
}

// The Installed-apps record as root writes it, in the file world: never
// through a link, never in a folder another user could change, however the
// record's folder was prepared.
TEST_F(Hostile, InstalledAppsRecordIsNeverWrittenThroughALinkOrIntoAFolderNotRoots) {
  const std::string base = tmp_.path() + "/var/lib/orvane";
  const std::string folder = base + "/installed-apps";
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";
  struct Case {
    const char* name;
    std::function<void(Hostile&)> lay_out;
    bool written;  // the record may be kept there
    std::string theirs;  // a folder of the other user's that must stay as it was
  };
  const std::string state = home() + "/state";
  const std::vector<Case> cases = {
      {"root's folder a link into a user's folder, a link at the temporary",
       [&](Hostile& t) {
         t.theirs(state + "/installed-apps");
         t.theirs(state);
         t.link(t.secret(), state + "/installed-apps/Orvane.json.tmp");
         t.link(state, base);
       },
       false, state},
      {"the record's folder another user's",
       [&](Hostile& t) {
         t.theirs(folder);
         t.link(t.secret(), folder + "/Orvane.json.tmp");
       },
       false, folder},
      {"the record's folder writable by a group of users",
       [&](Hostile&) {
         fs::create_directories(folder);
         ASSERT_EQ(::chown(folder.c_str(), 0, 50), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
       },
       false, ""},
      {"a link at the temporary in root's own folder",
       [&](Hostile& t) { t.link(t.secret(), folder + "/Orvane.json.tmp"); }, true, ""},
      {"a link at the record in root's own folder",
       [&](Hostile& t) { t.link(t.secret(), folder + "/Orvane.json"); }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() + "/var");
    fs::remove_all(state);
    write_file(secret(), "root's own");
    ::chmod(secret().c_str(), 0600);
    c.lay_out(*this);
    const auto before = c.theirs.empty() ? decltype(tree(folder)){} : tree(c.theirs);
    registry::FileRegistry record(folder);
    const int created = record.create_key(key);
    const int set = record.set_value(key, "DisplayName", std::string("Orvane Zuve"));
    expect_secret_untouched();
    if (c.written) {
      EXPECT_EQ(created, 0);
      EXPECT_EQ(set, 0);
      const auto values = record.read_key(key);
      ASSERT_TRUE(values);
      EXPECT_EQ(*values, (registry::Values{{"DisplayName", std::string("Orvane Zuve")}}));
      struct stat st {};
      ASSERT_EQ(::lstat((folder + "/Orvane.json").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_FALSE(exists(folder + "/Orvane.json.tmp"));
      EXPECT_EQ(record.delete_key(key), 0);
      EXPECT_FALSE(exists(base));
    } else {
      EXPECT_NE(created, 0);
      EXPECT_NE(set, 0);
      EXPECT_FALSE(record.read_key(key));
      EXPECT_NE(record.delete_key(key), 0);
      if (!c.theirs.empty()) {
        EXPECT_EQ(tree(c.theirs), before);
      }
      EXPECT_FALSE(exists(folder + "/Orvane.json"));
    }
  }
}

// Without a display, a run that would show a box or the window says why on
// stderr and in the log, and ends with its documented code.
TEST_F(Hostile, NoDisplayGivesTheDocumentedCodes) {
  dialogs_->set_can_show(false);
  const std::string log_switch = "/LOG=" + tmp_.path() + "/setup.log";
  EXPECT_EQ(setup_main({log_switch, "/X"}, nullptr), SetupResult::BadCommandLine);
  EXPECT_EQ(setup_main({log_switch}, nullptr), SetupResult::Failed);
  EXPECT_NE(log().find("The setup window cannot be shown: there is no display."), std::string::npos);
  EXPECT_EQ(uninstaller_main({log_switch}), SetupResult::Cancelled);
  EXPECT_NE(log().find("Orvane was not removed: there is no display to ask on."), std::string::npos);
  EXPECT_TRUE(dialogs_->shown().empty());
  EXPECT_FALSE(exists(app()));
}

}  // namespace
}  // namespace pellium::installer::testing
