// The side files of exports in progress: what the start's sweep removes
// (parts of exports whose process has ended) and what it never touches
// (parts of running exports, of exports that ended well, of recordings,
// and whatever a record names that is no part file).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pellium/export/parts.h"
#include "tests/record/temp_dir.h"

namespace pellium::exporter {
namespace {

namespace fs = std::filesystem;
using record::TempDir;

int records_in(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == ".part";
  return n;
}

// A process that records `part` and then ends at once, as a killed export
// does (no destructor runs), or, with `hold`, stays until the pipe closes.
struct OtherProcess {
  pid_t pid = -1;
  int release = -1;
  OtherProcess(const std::string& records, const std::string& part, bool hold) {
    int ready[2], wait[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(wait), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(wait[1]);
      auto* claim = new PartClaim(records, part);
      const char ok = claim->recorded() ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
      if (hold) {
        char c;
        while (::read(wait[0], &c, 1) > 0) {
        }
      }
      ::raise(SIGKILL);
    }
    ::close(ready[1]);
    ::close(wait[0]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
    release = wait[1];
    if (!hold) end();
  }
  void end() {
    if (release >= 0) ::close(release);
    release = -1;
    int ws = 0;
    if (pid > 0) ::waitpid(pid, &ws, 0);
    pid = -1;
  }
  ~OtherProcess() { end(); }
};

TEST(ExportSideFiles, TheSweepRemovesOnlyPartsOfEndedExports) {
  TempDir videos, records_dir;
  const std::string records = records_dir.file("records");
  auto part = [&](const std::string& stem) {
    const std::string p = videos.file(stem + ".video-part.mp4");
    std::ofstream(p) << "picture";
    return p;
  };
  const std::string target = part("target");
  fs::create_symlink(target, videos.file("link.video-part.mp4"));
  const std::string not_a_part = videos.file("Holiday.mp4");
  std::ofstream(not_a_part) << "video";

  struct Row {
    const char* what;
    std::string path;
    bool removed;
  };
  // Each row's state is made below, in the row's order.
  std::vector<Row> rows;
  OtherProcess killed(records, rows.emplace_back(Row{"its export was killed", part("killed"), true}).path, false);
  OtherProcess running(records, rows.emplace_back(Row{"its export runs elsewhere", part("running"), false}).path,
                       true);
  PartClaim here(records, rows.emplace_back(Row{"its export runs here", part("here"), false}).path);
  ASSERT_TRUE(here.recorded());
  {
    PartClaim done(records, rows.emplace_back(Row{"its export ended well", part("done"), false}).path);
  }
  rows.push_back(Row{"a recording's part", part("recording"), false});
  OtherProcess link(records, rows.emplace_back(Row{"a link in a killed record", videos.file("link.video-part.mp4"), false}).path,
                    false);
  OtherProcess other(records, rows.emplace_back(Row{"no part in a killed record", not_a_part, false}).path, false);
  ASSERT_EQ(records_in(records), 5);

  const std::vector<std::string> removed = sweep_parts(records);
  for (const auto& r : rows) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(r.path)), r.removed) << r.what;
    EXPECT_EQ(std::count(removed.begin(), removed.end(), r.path), r.removed ? 1 : 0) << r.what;
  }
  EXPECT_TRUE(fs::exists(target)) << "a link's target is never touched";
  EXPECT_EQ(records_in(records), 2) << "the records of the two running exports stay";

  running.end();
  EXPECT_EQ(sweep_parts(records), std::vector<std::string>{rows[1].path}) << "once its process has ended";
  EXPECT_EQ(records_in(records), 1);
  EXPECT_TRUE(fs::exists(rows[2].path)) << "this process's own export still runs";
}

}  // namespace
}  // namespace pellium::exporter
