// The command line, the log line and the text routines.

#include <gtest/gtest.h>

#include "fixture.h"
#include "installer/engine.h"
#include "installer/entry.h"
#include "platform/files/files.h"

namespace pellium::installer::testing {
namespace {

// One row of the parser table. The three flags are compared for failed rows too, so a row with ok
// false also states what the options hold when parsing stops.
struct ParseCase {
  std::vector<std::string> args;
  bool ok;
  bool silent, uninstall, folder_given;
  std::string root;     // expected root_folder when folder_given
  std::string message;  // expected message when !ok
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relative folders are resolved against this one, so /d=Apps is expected as /work/dir/Apps.
    files_->set_current_folder("/work/dir");
    files::set_world(files_);
  }
  void TearDown() override { files::set_world(nullptr); }
  std::shared_ptr<files::ScriptedFiles> files_ = std::make_shared<files::ScriptedFiles>();
};

TEST_F(CommandLine, SwitchesInAnyCaseFoldersAndErrors) {
  const std::string unknown = "  (known: /S  /D=<folder>  /uninstall  /LOG=<file>)";
  // The slash and 1022 letters make 1023 characters, the longest folder accepted; one letter more
  // is refused.
  const std::string long1023 = "/" + std::string(1022, 'a');
  const std::string long1024 = "/" + std::string(1023, 'a');
  // Parsing stops at the first bad switch and keeps what came before it: /X then /S leaves silent
  // false, /S then /x leaves it true. The message quotes the switch as typed. For ../x/./y the
  // start /work/dir loses its last part, then x and y are added, giving /work/x/y.
  const std::vector<ParseCase> cases = {
      {{"/S"}, true, true, false, false, "", ""},
      {{"/s", "/Uninstall"}, true, true, true, false, "", ""},
      {{"/UNINSTALL"}, true, false, true, false, "", ""},
      {{"/d=Apps"}, true, false, false, true, "/work/dir/Apps", ""},
      {{"/D=/opt/Apps//"}, true, false, false, true, "/opt/Apps", ""},
      {{"/D=/"}, true, false, false, true, "/", ""},
      {{"/D=../x/./y"}, true, false, false, true, "/work/x/y", ""},
      {{"/D=/first", "/D=/second"}, true, false, false, true, "/second", ""},
      {{"/D=" + long1023}, true, false, false, true, long1023, ""},
      {{"/D=" + long1024}, false, false, false, false, "", "The folder after /D= is not usable."},
      {{"/D="}, false, false, false, false, "", "Unknown switch: /D=" + unknown},
      {{"/LOG="}, false, false, false, false, "", "Unknown switch: /LOG=" + unknown},
      {{"/X", "/S"}, false, false, false, false, "", "Unknown switch: /X" + unknown},
      {{"/S", "/x"}, false, true, false, false, "", "Unknown switch: /x" + unknown},
      {{"/Silent"}, false, false, false, false, "", "Unknown switch: /Silent" + unknown},
  };
  for (const auto& c : cases) {
    // The trace names only the first argument, so the row with /S alone and the row with /S and /x
    // look alike in a failure.
    SCOPED_TRACE(c.args.front());
    // New options for each row, so a flag set by one row cannot satisfy the next.
    SetupOptions o;
    std::string message;
    EXPECT_EQ(parse_command_line(c.args, o, message), c.ok);
    EXPECT_EQ(o.silent, c.silent);
    EXPECT_EQ(o.uninstall_mode, c.uninstall);
    EXPECT_EQ(o.folder_given, c.folder_given);
    if (c.folder_given) {
      EXPECT_EQ(o.root_folder, c.root);
    }
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(CommandLine, LogSwitchReplacesTheDefaultUnlessUnusable) {
  SetupOptions o;
  o.log_path = "/tmp/default.log";
  std::string message;
  // Unlike an overlong /D=, an overlong log path does not fail the parse; the path set before it
  // stays.
  ASSERT_TRUE(parse_command_line({"/log=" + std::string(1100, 'l')}, o, message));
  EXPECT_EQ(o.log_path, "/tmp/default.log");
  // The same options go in again, so this shows a usable path replacing the earlier one.
  ASSERT_TRUE(parse_command_line({"/LOG=logs/run.log"}, o, message));
  EXPECT_EQ(o.log_path, "/work/dir/logs/run.log");
}

TEST(SetupText, LogLineBytesAndFormatting) {
  EXPECT_EQ(log_file_line(2026, 3, 4, 5, 6, 7, "Removed."), "2026-03-04 05:06:07  Removed.\n");
  EXPECT_EQ(log_file_line(2026, 12, 31, 23, 59, 59, "caf\xC3\xA9"), "2026-12-31 23:59:59  caf\xC3\xA9\n");
  EXPECT_EQ(format_wide("%s", std::string(3000, 'x').c_str()).size(), 2047u);
  // Cut by characters, never inside one.
  std::string wide;
  // Each of these characters takes two bytes, so the 2100 characters are 4200 bytes and the cut at
  // 2047 characters leaves 4094.
  for (int i = 0; i < 2100; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(format_wide("%s", wide.c_str()).size(), 2047u * 2);
  EXPECT_EQ(windows_error_text(2), "No such file or directory (error 2)");
  EXPECT_EQ(join_path("", "a"), "a");
  EXPECT_EQ(join_path("/", "App"), "/App");
  EXPECT_EQ(join_path("/opt", "App"), "/opt/App");
  EXPECT_EQ(parent_folder("/opt/App"), "/opt");
  EXPECT_EQ(parent_folder("/App"), "/");
  // A name without a slash has no parent, and join_path turns that empty parent back into the bare
  // name.
  EXPECT_EQ(parent_folder("App"), "");
}

// Without /D=, a root that the process cannot write into needs root.
TEST_F(InstallerTest, NoRightsForProgramFiles) {
  // The write check fails with EACCES, so the run must end before the App folder is made.
  files_->fail("access_write", "", EACCES);
  EXPECT_EQ(setup_main({"/S", "/LOG=" + tmp_.path() + "/setup.log"}, nullptr), SetupResult::Failed);
  EXPECT_NE(log().find("Orvane Setup must run as root (for example with sudo).\n"), std::string::npos);
  EXPECT_FALSE(exists(app()));
}

// An unknown switch before /S still shows the box; after /S it shows none.
TEST_F(InstallerTest, UnknownSwitchBoxDependsOnWhereSlashSStands) {
  // This switch comes first in both runs, so the log path is already set when parsing stops at /X.
  const std::string log_switch = "/LOG=" + tmp_.path() + "/setup.log";
  EXPECT_EQ(setup_main({log_switch, "/X", "/S"}, nullptr), SetupResult::BadCommandLine);
  EXPECT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_EQ(dialogs_->shown()[0].title, "Orvane Setup");
  EXPECT_EQ(setup_main({log_switch, "/S", "/X"}, nullptr), SetupResult::BadCommandLine);
  // Still the one box of the first run: the list is not cleared in between, so the silent run
  // added none.
  EXPECT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_NE(log().find("Unknown switch: /X  (known:"), std::string::npos);
}

}  // namespace
}  // namespace pellium::installer::testing
