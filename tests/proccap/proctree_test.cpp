// Process trees from a process table: roots, the choice among trees, start
// times, and the process map itself.
#include "pellium/proccap/proctree.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/proccap/fixture.h"

namespace pellium::proccap {
namespace {

using testing::Scripted;

// One row of a scripted process table. An empty `started` stands for a start time that cannot be
// read.
struct Proc {
  Pid pid, parent;
  const char* path;
  std::optional<double> started;
};

class Trees : public Scripted {
 protected:
  void fill(std::initializer_list<Proc> list) {
    for (const auto& p : list) procs->add(p.pid, p.parent, p.path, p.started);
  }
};

// Trees are compared by how many processes of the wanted name they hold, then by the older root,
// then by the lower pid. In the split chain, `sh` (11) parts 10 from 12, so each is a tree of one
// process and the start times decide: 3 is before 7, so 12 wins.
TEST_F(Trees, ChoosingTheRootForAName) {
  constexpr auto none = std::nullopt;
  struct Case {
    const char* what;
    std::vector<Proc> table;
    std::string exe;
    // Processes whose tree should win even over a larger one: with {20}, the single process 20
    // beats the pair 10 and 11. Pids of other programs, or in no table, leave the usual order as
    // it was.
    std::vector<Pid> prefer;
    std::optional<Pid> root;
  } cases[] = {
      {"capitals find the same root", {{10, 1, "/a/app.exe", 5}, {11, 10, "/a/app.exe", 6}}, "APP.EXE", {}, 10},
      {"the tree with more processes", {{10, 1, "/a/app.exe", 5}, {11, 10, "/a/app.exe", 6},
        {20, 1, "/a/app.exe", 1}, {21, 20, "/a/app.exe", 2}, {22, 21, "/a/app.exe", 3}}, "app.exe", {}, 20},
      {"equal counts: the older root", {{10, 1, "/a/app.exe", 5}, {20, 1, "/a/app.exe", 4}}, "app.exe", {}, 20},
      {"an unreadable start time loses", {{10, 1, "/a/app.exe", none}, {20, 1, "/a/app.exe", 9}}, "app.exe", {}, 20},
      {"neither readable: first by pid", {{10, 1, "/a/app.exe", none}, {20, 1, "/a/app.exe", none}}, "app.exe", {}, 10},
      {"another name splits a chain", {{10, 1, "/a/app.exe", 7}, {11, 10, "/b/sh", 8}, {12, 11, "/a/app.exe", 3}},
       "app.exe", {}, 12},
      {"a parent that ended", {{10, 99, "/a/app.exe", 5}}, "app.exe", {}, 10},
      {"a loop of parents ends", {{10, 11, "/a/app.exe", 5}, {11, 10, "/a/app.exe", 6}}, "app.exe", {}, 10},
      {"a preferred process picks its tree", {{10, 1, "/a/app.exe", 5}, {11, 10, "/a/app.exe", 6},
        {20, 1, "/a/app.exe", 1}}, "app.exe", {20}, 20},
      {"preferring strangers changes nothing", {{10, 1, "/a/app.exe", 5}, {11, 10, "/a/app.exe", 6},
        {20, 1, "/a/app.exe", 1}, {30, 1, "/b/other", 1}}, "app.exe", {30, 77}, 10},
      {"full Unicode lower case", {{10, 1, "/a/\xC3\x84pfel.exe", 5}}, "\xC3\xA4PFEL.EXE", {}, 10},
      {"no such program", {{10, 1, "/a/app.exe", 5}}, "other.exe", {}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : c.table) procs->add(p.pid, p.parent, p.path, p.started);
    EXPECT_EQ(root_pid(c.exe, c.prefer), c.root);
    // The rows reuse the same pids in one shared table, so each row has to take its processes out
    // or they would count in the next.
    for (const auto& p : c.table) procs->remove(p.pid);
  }
}

TEST_F(Trees, AClearWinnerReadsNoStartTime) {
  fill({{10, 1, "/a/app.exe", 5}, {20, 1, "/a/app.exe", 1}, {21, 20, "/a/app.exe", 2}});
  // Taken after the table is filled, so that only reads made by `root_pid` can change the count.
  // Two processes against one settle the choice before age matters.
  int before = procs->creation_reads();
  EXPECT_EQ(root_pid("app.exe"), 20u);
  EXPECT_EQ(procs->creation_reads(), before);
}

TEST_F(Trees, RootWithinAMap) {
  ProcessMap m{{10, {1, "app.exe"}}, {11, {10, "App.exe"}}, {12, {11, "app.exe"}}, {13, {0, "app.exe"}}};
  // 12 leads to 11 and then 10, whatever the capitals in the names; 10's parent, 1, has no entry,
  // so the walk ends there.
  EXPECT_EQ(_root_in(m, 12), 10u);
  EXPECT_EQ(_root_in(m, 13), 13u);  // parent id 0
  EXPECT_EQ(_root_in(m, 77), 77u);  // not in the map
}

TEST_F(Trees, TheMapFromOneSnapshot) {
  procs->add(30, process::TableWorld::Process{1, "", 1.0, true});  // its name is refused
  fill({{20, 1, "/usr/bin/app", 2}});
  auto m = _proc_map();
  // Checked before the lookup below, since `m[30]` would insert an empty entry and pass by itself.
  ASSERT_TRUE(m.count(30));
  EXPECT_EQ(m[30].exe, "");
  EXPECT_EQ(m[20].exe, "app");
  EXPECT_EQ(m[20].parent, 1u);
  EXPECT_EQ(m.begin()->first, 1u);  // ascending ids
  // Without a snapshot each parent comes from its process.
  procs->set_snapshot_fails(true);
  EXPECT_EQ(_proc_map()[20].parent, 1u);
  // Without a process list there is no map.
  procs->set_listing_fails(true);
  // The snapshot still fails here too, so neither source of processes is left.
  EXPECT_THROW(_proc_map(), std::runtime_error);
  EXPECT_THROW(root_pid("app"), std::runtime_error);
}

TEST_F(Trees, StartTimesTellAReusedPid) {
  fill({{20, 1, "/usr/bin/app", 1234.5}});
  EXPECT_EQ(process_started(20), 1234.5);
  EXPECT_EQ(process_started(20), process_started(20));
  // Adding pid 20 again replaces its entry, as when the system gives an ended process's pid to
  // another program; the start time tells the two apart.
  procs->add(20, 1, "/usr/bin/other", 2000.25);
  EXPECT_EQ(process_started(20), 2000.25);
  procs->remove(20);
  EXPECT_EQ(process_started(20), std::nullopt);
}

TEST_F(Trees, WalkToTheRoot) {
  fill({{20, 1, "/usr/bin/app", 1}, {21, 20, "/usr/bin/app", 2}});
  EXPECT_EQ(_walk_root(procs->open(21)).pid(), 20u);
  // A process that is its own root.
  procs->add(22, 99, "/usr/bin/app", 3);
  // Its parent, 99, is not in the table, so the walk cannot leave 22.
  EXPECT_EQ(_walk_root(procs->open(22)).pid(), 22u);
}

}  // namespace
}  // namespace pellium::proccap
