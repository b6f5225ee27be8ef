// What a launch makes of the reports earlier sessions left: both kinds of
// leftover, their markers, damaged ones set aside, and a session killed with
// SIGKILL.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tests/usage/fixture.h"

// Each test lays out a profile folder by hand, starts a tracker on it and judges that start by the
// files it finds afterwards: what was copied to the outbox, what was deleted and what was renamed
// to ".bad". The checks follow the start without waiting, so they cover work that is done before
// started() returns. The last test gets its leftover from a real process instead: it runs this
// same program as a child session, waits for its "ready" line, kills it and starts a tracker in
// the same folder.
extern char** environ;

namespace pellium::usage {
namespace {

using testing::Env;
using testing::exists;
using testing::read_all;
using testing::write_all;

// 32 lower-case hex digits, the form a session id must have to be queued; the case with "ABC"
// shows another form being dropped. The id also names the lock and the outbox copy.
const std::string LEFT = "1234567890abcdef1234567890abcdef";

// `extra` goes in just before the closing brace, so it must bring its own leading comma: `,
// "sent_or_queued": true` gives `"actions": [], "sent_or_queued": true}`.
std::string left_report(const std::string& extra = "") {
  return R"({"schema": 1, "session_id": ")" + LEFT + R"(", "ended_at": null, "end": "running", "actions": [])" +
         extra + "}";
}

// One leftover and its expected fate. With both `queued` and `bad` false, the report is dropped
// without a trace; `end` is looked at only when `queued` is true.
struct Case {
  const char* what;
  // Gets the report's full path and appends ".off" or ".sent" to it for a marker, so one case
  // serves both report names.
  std::function<void(const std::string& report)> make;
  bool queued;
  const char* end;  // "end" of the outbox copy
  bool bad = false;  // set aside as a damaged leftover
};

TEST(UsageRecovery, LeftoversOfBothKinds) {
  const double when = 1.7e9;
  // A marker counts only for the session it names: an off marker with the report's own id drops
  // the report, one with 32 nines leaves it to be queued. The blank and line break around the id
  // in the sent marker must not hide the match.
  const std::vector<Case> cases = {
      {"unreadable", [](const std::string& p) { write_all(p, "{broken"); }, false, ""},
      {"off marker of its session",
       [](const std::string& p) { write_all(p, left_report()); write_all(p + ".off", LEFT); }, false, ""},
      {"off marker of another session",
       [](const std::string& p) { write_all(p, left_report()); write_all(p + ".off", std::string(32, '9')); }, true,
       "unfinished"},
      {"sent marker with a line break",
       [](const std::string& p) { write_all(p, left_report()); write_all(p + ".sent", " " + LEFT + "\n"); }, false, ""},
      {"sent or queued", [](const std::string& p) { write_all(p, left_report(R"(, "sent_or_queued": true)")); }, false,
       ""},
      {"no session id", [](const std::string& p) { write_all(p, R"({"session_id": "ABC"})"); }, false, ""},
      {"killed", [](const std::string& p) { write_all(p, left_report()); }, true, "unfinished"},
      {"closed but not sent",
       [](const std::string& p) {
         // This session wrote its own end, so the copy must keep "closed" and not become
         // "unfinished".
         write_all(p, R"({"session_id": ")" + LEFT + R"(", "ended_at": "2026-01-01T00:00:00Z", "end": "closed"})");
       },
       true, "closed"},
      {"marker not UTF-8",
       [](const std::string& p) { write_all(p, left_report()); write_all(p + ".off", "\xff\xfe"); }, false, "", true},
      {"dropped_actions unreadable and too large",
       [](const std::string& p) {
         // The padding alone is MAX_BYTES long, so the whole report is past that size whatever
         // else it holds.
         write_all(p, left_report(R"(, "dropped_actions": "many", "pad": ")" + std::string(MAX_BYTES, 'x') + "\""));
       },
       false, "", true},
  };
  for (const bool second : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (second ? " (second program)" : " (main)"));
      Env env;
      std::filesystem::create_directories(env.folder);
      const std::string name = second ? "usage-" + LEFT + ".json" : "usage.json";
      const std::string report = env.file(name);
      const std::string lock = env.file("usage-" + LEFT + ".lock");
      c.make(report);
      // Set after make(), since writing the file would move its time again.
      _set_mtime(report, when);
      // A lock file nobody holds, as a second program leaves it when it has ended.
      if (second) write_all(lock, "");
      auto t = env.started(true);
      const std::string copy = env.file("outbox/" + LEFT + ".json");
      // Fatal on a mismatch, because the lines below read the copy.
      ASSERT_EQ(exists(copy), c.queued);
      if (c.queued) {
        const auto rep = _read(copy);
        EXPECT_EQ(rep->at("end"), Json(c.end));
        // A killed session never wrote its end, so the report's modification time stands in for
        // the null "ended_at".
        if (std::string(c.end) == "unfinished") {
          EXPECT_EQ(rep->at("ended_at"), Json(_iso(when)));
        }
        EXPECT_EQ(read_all(copy).find('\n'), std::string::npos) << "the sent one-line form";
      }
      EXPECT_FALSE(exists(report + ".off"));
      EXPECT_FALSE(exists(report + ".sent"));
      EXPECT_EQ(exists(report + ".bad"), c.bad);
      if (second) {
        EXPECT_FALSE(exists(report));
        EXPECT_FALSE(exists(lock));
      } else {
        EXPECT_EQ(_read(report)->at("session_id"), Json(t->session_id)) << "this session's first write replaced it";
      }
    }
  }
}

TEST(UsageRecovery, LocksOfRunningAndEndedPrograms) {
  Env env;
  std::filesystem::create_directories(env.folder);
  // A second program that ended cleanly left only its lock file.
  write_all(env.file("usage-" + std::string(32, 'a') + ".lock"), "");
  // One still running: its report and its lock stay.
  const std::string running = env.file("usage-" + LEFT + ".json");
  write_all(running, left_report());
  // The test plays the running program by holding the lock itself, until the checks are done.
  const auto held = usage::_lock(env.file("usage-" + LEFT + ".lock"));
  ASSERT_TRUE(held.first);
  // An outbox copy of a leftover is never written over.
  std::filesystem::create_directories(env.file("outbox"));
  // Not a report at all, so any write over it would show.
  write_all(env.file("outbox/" + std::string(32, 'b') + ".json"), "kept");
  write_all(env.file("usage-" + std::string(32, 'b') + ".json"),
            R"({"session_id": ")" + std::string(32, 'b') + R"(", "ended_at": null})");
  auto t = env.started();
  EXPECT_FALSE(exists(env.file("usage-" + std::string(32, 'a') + ".lock")));
  EXPECT_TRUE(exists(running));
  EXPECT_FALSE(exists(env.file("outbox/" + LEFT + ".json")));
  EXPECT_EQ(read_all(env.file("outbox/" + std::string(32, 'b') + ".json")), "kept");
  _unlock(held.second);
}

TEST(UsageRecovery, ALockFileThatCannotBeOpenedGuardsItsReport) {
  Env env;
  std::filesystem::create_directories(env.folder);
  const std::string report = env.file("usage-" + LEFT + ".json");
  write_all(report, left_report());
  std::filesystem::create_directories(env.file("usage-" + LEFT + ".lock"));  // a folder: cannot be opened
  auto t = env.started();
  // Without the lock the start cannot tell whether the report's program still runs, so it must
  // neither move nor queue the report.
  EXPECT_TRUE(exists(report));
  EXPECT_FALSE(exists(env.file("outbox/" + LEFT + ".json")));
}

TEST(UsageRecovery, ASessionKilledThenRelaunched) {
  Env env;
  std::filesystem::create_directories(env.folder);
  // A damaged leftover beside it: set aside, and the killed one still queued.
  const std::string damaged = env.file("usage-" + std::string(32, 'd') + ".json");
  write_all(damaged, R"({"session_id": ")" + std::string(32, 'd') + R"("})");
  // The first byte of a two-byte UTF-8 sequence without its second. The child's own start meets
  // this leftover first, so the ".bad" file must also outlast the later start.
  write_all(damaged + ".off", "\xc3");
  // posix_spawn rather than a fork: the sanitizer's run loses track of its
  // locks after a fork of a process with threads.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // main() takes the child's branch only with exactly these three words.
  std::vector<std::string> words{exe, "--usage-child", env.folder};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  // The child sends, so an address set for this run is not handed on to it.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ORVANE_API=", 0) != 0) vars.emplace_back(*e);
  // Filled only once `vars` is complete: a growing vector moves its strings and would leave these
  // pointers dangling.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  // The line may come in pieces. As this process closed its own writing end, a child that dies
  // early gives an end of file here rather than a wait of 20 s.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  // The child must be gone before the next start, as its lock is released only when it ends.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  // "ready " is 6 characters, and the id takes the 32 after it.
  const std::string sid = line.substr(6, 32);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Read before the next start, whose first write replaces usage.json.
  const auto mtime = _mtime(env.file("usage.json"));
  ASSERT_TRUE(mtime);

  auto t = env.started(true);
  const auto copy = _read(env.file("outbox/" + sid + ".json"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->at("end"), Json("unfinished"));
  EXPECT_EQ(copy->at("ended_at"), Json(_iso(*mtime)));
  // The child saved this action before it said "ready", so the kill cannot have lost it.
  EXPECT_EQ(copy->at("actions").as_array().back().at("a"), Json("overlay"));
  EXPECT_TRUE(exists(damaged + ".bad"));
  EXPECT_FALSE(exists(damaged + ".off"));
  EXPECT_EQ(t->path, env.file("usage.json")) << "the killed session's lock went with it";
}

}  // namespace
}  // namespace pellium::usage
