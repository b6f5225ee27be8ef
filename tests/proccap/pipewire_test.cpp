// Program capture on the PipeWire stack of scripts/test (PipeWire,
// WirePlumber, pipewire-pulse): PipeWire's own graph mixes the chosen
// programs into one capture stream of this program's. The server's graph,
// read with pw-dump, links exactly the chosen programs' playback nodes to
// that stream, follows programs that start, pause, resume, reopen their
// stream and quit, and keeps nothing of the capture once it stops or its
// program is killed. "All apps" outlives players that die at once, hears
// forty players, and leaves room on the server for another. Where
// PipeWire's socket does not answer, the monitor streams record instead and
// the log says why, once. On PulseAudio every case here is skipped.
#include <QString>
#include <QtGlobal>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pellium/base/json.h"
#include "pellium/proccap/loopback.h"
#include "platform/coreaudio/pulse_world.h"
#include "platform/coreaudio/world.h"
#include "platform/process/process.h"
#include "tests/support/services.h"
#include "tests/proccap/pulse_players.h"
#include "tests/support/sound.h"

extern char** environ;

namespace pellium::proccap {
namespace {

using pellium::testing::DetachedPlayer;
using pellium::testing::PausingTone;
using pellium::testing::eventually;
using pellium::testing::sine_amplitude;
using pellium::testing::ToneFile;
using std::chrono::milliseconds;

constexpr int RATE = 48000;
constexpr char CAPTURE_NODE[] = "Orvane capture";
// Set in the environment of the program the kill case starts: it captures
// and waits to be killed.
constexpr char CHILD_ENV[] = "PELLIUM_TEST_CAPTURE_CHILD";

bool on_pipewire() {
  const char* server = std::getenv("PELLIUM_SOUND_SERVER");
  return server && std::string(server) == "pipewire";
}

#define REQUIRE_PIPEWIRE()                                                                    \
  PELLIUM_REQUIRE(pellium::testing::require_pulse);                                           \
  if (!on_pipewire()) GTEST_SKIP() << "PipeWire's graph: this sound server is PulseAudio"; \
  coreaudio::set_world(nullptr);                                                              \
  process::set_world(nullptr)

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What the server's graph holds now, as pw-dump tells it.
struct Graph {
  struct Port {
    std::uint32_t node = 0;
    bool out = false;
    std::string channel;
  };
  struct Link {
    std::uint32_t out_node, out_port, in_node, in_port;
  };
  std::map<std::uint32_t, std::uint32_t> captures;  // capture nodes of ours: node -> process
  std::map<std::uint32_t, std::uint32_t> players;   // playback streams: node -> process
  std::map<std::uint32_t, std::uint32_t> serials;   // playback streams: node -> its serial (ids are reused)
  std::map<std::uint32_t, Port> ports;
  std::vector<Link> links;
  bool read = false;

  static std::uint32_t number(const Json* v) {
    if (!v) return 0;
    if (v->is_int()) return static_cast<std::uint32_t>(v->as_int());
    if (v->is_text()) {
      const std::string& t = v->as_text();
      if (!t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<std::uint32_t>(std::stoul(t));
    }
    return 0;
  }
  static std::string text(const Json* v) { return v && v->is_text() ? v->as_text() : ""; }

  static Graph now() {
    Graph g;
    Json all;
    try {
      // The test run's server, whatever this program was told.
      all = parse_json(run("env -u PIPEWIRE_REMOTE pw-dump 2>/dev/null"));
    } catch (const JsonError&) {
      return g;
    }
    if (!all.is_array()) return g;
    std::map<std::uint32_t, std::uint32_t> client_pid;
    for (const Json& o : all.as_array()) {
      const Json* info = o.find("info");
      const Json* props = info ? info->find("props") : nullptr;
      if (!props) continue;
      const std::string type = text(o.find("type"));
      const auto id = number(o.find("id"));
      if (type == "PipeWire:Interface:Client") client_pid[id] = number(props->find("pipewire.sec.pid"));
    }
    for (const Json& o : all.as_array()) {
      const Json* info = o.find("info");
      const Json* props = info ? info->find("props") : nullptr;
      if (!info) continue;
      const std::string type = text(o.find("type"));
      const auto id = number(o.find("id"));
      if (type == "PipeWire:Interface:Node" && props) {
        std::uint32_t pid = number(props->find("application.process.id"));
        if (pid == 0) pid = client_pid[number(props->find("client.id"))];
        if (text(props->find("node.name")) == CAPTURE_NODE) g.captures[id] = pid;
        if (text(props->find("media.class")) == "Stream/Output/Audio") {
          g.players[id] = pid;
          g.serials[id] = number(props->find("object.serial"));
        }
      } else if (type == "PipeWire:Interface:Port" && props) {
        g.ports[id] = {number(props->find("node.id")), text(props->find("port.direction")) == "out",
                       text(props->find("audio.channel"))};
      } else if (type == "PipeWire:Interface:Link") {
        g.links.push_back({number(info->find("output-node-id")), number(info->find("output-port-id")),
                           number(info->find("input-node-id")), number(info->find("input-port-id"))});
      }
    }
    g.read = true;
    return g;
  }

  // The capture nodes of process `pid`.
  std::vector<std::uint32_t> captures_of(std::uint32_t pid) const {
    std::vector<std::uint32_t> out;
    for (const auto& [node, p] : captures)
      if (p == pid) out.push_back(node);
    return out;
  }
  // Links that touch node `node`.
  std::size_t links_of(std::uint32_t node) const {
    return std::count_if(links.begin(), links.end(),
                         [&](const Link& l) { return l.in_node == node || l.out_node == node; });
  }

  // Why the links into this process's one capture node are not exactly
  // those of the playback nodes of `pids`, each channel to its own; "" when
  // they are.
  std::string links_differ(std::uint32_t self, const std::set<std::uint32_t>& pids) const {
    const auto mine = captures_of(self);
    if (mine.size() != 1) return std::to_string(mine.size()) + " capture nodes of this program";
    const std::uint32_t node = mine.front();
    std::set<std::pair<std::uint32_t, std::uint32_t>> want, have;  // (output port, input port)
    for (const auto& [player, pid] : players) {
      if (!pids.count(pid)) continue;
      for (const auto& [out_id, out] : ports) {
        if (out.node != player || !out.out) continue;
        for (const auto& [in_id, in] : ports)
          if (in.node == node && !in.out && in.channel == out.channel) want.insert({out_id, in_id});
      }
    }
    if (want.empty() && !pids.empty()) return "no playback node of the chosen programs";
    std::string why;
    for (const Link& l : links) {
      if (l.out_node == node) why += "a link out of the capture; ";
      if (l.in_node != node) continue;
      have.insert({l.out_port, l.in_port});
      if (!want.count({l.out_port, l.in_port}))
        why += "a link from node " + std::to_string(l.out_node) + " (process " +
               std::to_string(players.count(l.out_node) ? players.at(l.out_node) : 0) + "); ";
    }
    for (const auto& w : want)
      if (!have.count(w)) why += "no link from port " + std::to_string(w.first) + "; ";
    return why;
  }
};

using pulse_testing::Heard;

// The level of the tone of `hz` in the last `n` samples heard (0 before
// there are that many), whatever its cycles.
double level(Heard& heard, double hz, std::size_t n = 8192) {
  const std::size_t size = heard.size();
  if (size < n) return 0.0;
  const std::vector<float> got = heard.from(size - n);
  return sine_amplitude(std::vector<float>(got.end() - std::ptrdiff_t(n), got.end()), hz, RATE);
}

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Waits until the links into this program's capture are exactly those of
// `pids`; the last difference when they never are.
std::string await_links(const std::set<std::uint32_t>& pids, milliseconds limit = milliseconds(5000)) {
  std::string why;
  eventually(
      [&] {
        why = Graph::now().links_differ(self_pid(), pids);
        return why.empty();
      },
      limit);
  return why;
}

// Once a capture is gone, the server holds no node of this program's
// captures and no link into one.
std::string leftovers(std::uint32_t pid) {
  const Graph g = Graph::now();
  if (!g.read) return "pw-dump gave nothing";
  // A link goes with either of its nodes.
  std::string why;
  for (std::uint32_t node : g.captures_of(pid))
    why += "capture node " + std::to_string(node) + " with " + std::to_string(g.links_of(node)) + " links; ";
  return why;
}

// The chosen programs' playback nodes are linked to the capture, each
// channel to its own, and nothing else is: for one program (include), for
// every program but this one, and for every program but a sleeper (which
// takes this program's own player in). When the capture stops, its node
// and links go.
TEST(PulseOnPipeWire, TheCaptureIsLinkedToExactlyTheChosenPrograms) {
  REQUIRE_PIPEWIRE();
  ToneFile tone_a(500.0, 0.2, RATE, 60.0), tone_b(700.0, 0.2, RATE, 60.0);
  DetachedPlayer a(tone_a.path), b(tone_b.path);
  DetachedPlayer sleeper(std::vector<std::string>{"sleep", "60"});
  PausingTone own(900.0, 0.2f);
  ASSERT_TRUE(own.ok);
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  ASSERT_GT(sleeper.pid, 0);
  const auto pa = static_cast<std::uint32_t>(a.pid), pb = static_cast<std::uint32_t>(b.pid);
  ASSERT_TRUE(eventually([&] {
    std::set<std::uint32_t> playing;
    for (const auto& [node, pid] : Graph::now().players) playing.insert(pid);
    return playing.count(pa) && playing.count(pb) && playing.count(self_pid());
  })) << "the players never all played";
  struct Row {
    const char* name;
    std::uint32_t target;
    bool exclude;
    std::set<std::uint32_t> linked;
  };
  const Row rows[] = {
      {"one program", pa, false, {pa}},
      {"every program but this one", self_pid(), true, {pa, pb}},
      {"every program but a sleeper", static_cast<std::uint32_t>(sleeper.pid), true, {pa, pb, self_pid()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      ProcessLoopback capture(row.target, row.exclude, nullptr, RATE);
      capture.start();
      EXPECT_EQ(await_links(row.linked), "");
      EXPECT_TRUE(capture.running()) << capture.error().value_or("");
    }
    std::string left;
    EXPECT_TRUE(eventually([&] { return (left = leftovers(self_pid())).empty(); })) << left;
  }
}

// One program followed through its life: it starts after the capture, is
// heard, pauses (silent, still linked), resumes (heard again), quits (its
// links go, the capture goes on), and opens a new stream (a new node, linked
// and heard). The program is this test's own player, captured as the
// program whose tree this one is.
TEST(PulseOnPipeWire, TheCaptureFollowsAProgramThatStartsPausesResumesAndQuits) {
  REQUIRE_PIPEWIRE();
  constexpr double FIRST_HZ = 1100.0, SECOND_HZ = 1700.0;
  constexpr float LEVEL = 0.3f;
  Heard heard;
  ProcessLoopback capture(self_pid(), false, [&](MonoBlock b) { heard.add(b); }, RATE);
  capture.start();
  EXPECT_EQ(await_links({}), "");
  auto heard_at = [&](double hz) {
    return eventually([&] { return level(heard, hz) > LEVEL / 3; }, milliseconds(4000));
  };
  auto silent_at = [&](double hz) {
    return eventually([&] { return heard.size() > 8192 && level(heard, hz) < LEVEL / 20; }, milliseconds(4000));
  };
  {
    PausingTone tone(FIRST_HZ, LEVEL);
    ASSERT_TRUE(tone.ok);
    EXPECT_EQ(await_links({self_pid()}), "") << "once it started";
    EXPECT_TRUE(heard_at(FIRST_HZ)) << "it was not heard once it started";
    tone.pause(true);
    EXPECT_TRUE(silent_at(FIRST_HZ)) << "it was heard while paused at " << level(heard, FIRST_HZ);
    EXPECT_EQ(await_links({self_pid()}), "") << "while it was paused";
    tone.pause(false);
    EXPECT_TRUE(heard_at(FIRST_HZ)) << "it was not heard after it resumed";
  }
  EXPECT_EQ(await_links({}), "") << "once it quit";
  EXPECT_TRUE(capture.running()) << capture.error().value_or("");
  PausingTone next(SECOND_HZ, LEVEL);
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(await_links({self_pid()}), "") << "once its new stream started";
  EXPECT_TRUE(heard_at(SECOND_HZ)) << "its new stream was not heard";
  EXPECT_TRUE(capture.running()) << capture.error().value_or("");
}

// A player that closes its stream after a track and opens one for the next
// (a new node on the server): the links move from the old node to the new
// one, the next track is heard, and when the player quits the capture ends
// with "process ended" and keeps no link.
TEST(PulseOnPipeWire, TheCaptureFollowsAPlayerWhoseNodeIsReplaced) {
  REQUIRE_PIPEWIRE();
  constexpr double FIRST_HZ = 1300.0, SECOND_HZ = 1900.0;
  ToneFile first(FIRST_HZ, 0.3, RATE, 3.0), next(SECOND_HZ, 0.3, RATE, 60.0);
  auto player = std::make_unique<DetachedPlayer>(
      std::vector<std::string>{"sh", "-c", "paplay " + first.path + "; exec paplay " + next.path});
  ASSERT_GT(player->pid, 0);
  const auto pid = static_cast<std::uint32_t>(player->pid);
  // The serials of the player's playback nodes, as the graph tells them.
  auto nodes_of_tree = [&] {
    std::set<std::uint32_t> nodes;
    const Graph g = Graph::now();
    for (const auto& [node, p] : g.players) {
      auto parent = process::world()->parent(p);
      if (p == pid || (parent.access == process::Access::ok && parent.value == pid)) nodes.insert(g.serials.at(node));
    }
    return nodes;
  };
  std::set<std::uint32_t> first_nodes;
  ASSERT_TRUE(eventually([&] { return !(first_nodes = nodes_of_tree()).empty(); })) << "the first track never played";
  Heard heard;
  ProcessLoopback capture(pid, false, [&](MonoBlock b) { heard.add(b); }, RATE);
  capture.start();
  // The links are those of the tree's one playing process, whichever it is now.
  auto linked_exactly_tree = [&] {
    const Graph g = Graph::now();
    std::set<std::uint32_t> pids;
    for (const auto& [node, p] : g.players) {
      auto parent = process::world()->parent(p);
      if (p == pid || (parent.access == process::Access::ok && parent.value == pid)) pids.insert(p);
    }
    return pids.size() == 1 && g.links_differ(self_pid(), pids).empty();
  };
  EXPECT_TRUE(eventually(linked_exactly_tree)) << "the first track's node was not linked alone";
  EXPECT_TRUE(eventually([&] { return level(heard, SECOND_HZ) > 0.1; }, milliseconds(8000)))
      << "the next track was not heard";
  std::set<std::uint32_t> now_nodes = nodes_of_tree();
  for (std::uint32_t n : first_nodes) EXPECT_FALSE(now_nodes.count(n)) << "the first track's node is still there";
  EXPECT_TRUE(eventually(linked_exactly_tree)) << "the next track's node was not linked alone";
  player.reset();
  EXPECT_TRUE(eventually([&] { return !capture.running(); }, milliseconds(8000))) << "the capture did not end";
  EXPECT_EQ(capture.error(), "process ended");
  capture.stop();
  std::string left;
  EXPECT_TRUE(eventually([&] { return (left = leftovers(self_pid())).empty(); })) << left;
}

// The longest run of `window`-sample windows in which the tone of `hz` is
// below `floor`, in windows.
int longest_quiet(const std::vector<float>& x, double hz, double floor, std::size_t window) {
  int run = 0, longest = 0;
  for (std::size_t at = 0; at + window <= x.size(); at += window) {
    std::vector<float> w(x.begin() + std::ptrdiff_t(at), x.begin() + std::ptrdiff_t(at + window));
    run = sine_amplitude(w, hz, RATE) < floor ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// "All apps" while fifty players each start and are killed 10 to 60 ms
// later, and while a GStreamer pipeline (which opens and closes streams as
// it starts) starts and stops: the program is alive, the capture runs, and
// the steady player is heard in every quarter second.
TEST(PulseOnPipeWire, AllAppsOutlivesPlayersThatDieAtOnce) {
  REQUIRE_PIPEWIRE();
  constexpr double STEADY_HZ = 800.0;
  constexpr double LEVEL = 0.2;
  ToneFile steady_tone(STEADY_HZ, LEVEL, RATE, 60.0), short_tone(2200.0, 0.1, RATE, 10.0);
  DetachedPlayer steady(steady_tone.path);
  ASSERT_GT(steady.pid, 0);
  Heard heard;
  ProcessLoopback all(self_pid(), true, [&](MonoBlock b) { heard.add(b); }, RATE);
  all.start();
  ASSERT_TRUE(eventually([&] { return level(heard, STEADY_HZ) > LEVEL / 3; }, milliseconds(6000)))
      << "the steady player was not heard";
  const std::size_t from = heard.size();
  std::mt19937 random(42);
  std::uniform_int_distribution<int> life_ms(10, 60);
  for (int i = 0; i < 50; ++i) {
    DetachedPlayer brief(short_tone.path);
    std::this_thread::sleep_for(milliseconds(life_ms(random)));
  }
  for (int i = 0; i < 3; ++i) {
    DetachedPlayer gst(std::vector<std::string>{"gst-launch-1.0", "-q", "audiotestsrc", "freq=2600", "volume=0.1",
                                                "!", "pulsesink"});
    std::this_thread::sleep_for(milliseconds(400));
  }
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(all.running()) << all.error().value_or("");
  const std::vector<float> during = heard.from(from);
  ASSERT_GT(during.size(), std::size_t(RATE)) << "the capture stopped delivering";
  EXPECT_EQ(longest_quiet(during, STEADY_HZ, LEVEL / 4, RATE / 4), 0) << "the steady player went missing";
  all.stop();
  EXPECT_FALSE(all.error());
}

// "All apps" with forty steady players: every tone is heard, and another
// player can still connect to the server and is heard too.
TEST(PulseOnPipeWire, AllAppsHearsFortyPlayersAndLeavesRoomForMore) {
  REQUIRE_PIPEWIRE();
  constexpr int PLAYERS = 40;
  constexpr double LEVEL = 0.02;
  auto hz_of = [](int i) { return 400.0 + 50.0 * i; };  // the 41st at 2400 Hz
  std::vector<std::unique_ptr<ToneFile>> tones;
  std::vector<std::unique_ptr<DetachedPlayer>> players;
  for (int i = 0; i <= PLAYERS; ++i) tones.push_back(std::make_unique<ToneFile>(hz_of(i), LEVEL, RATE, 30.0));
  for (int i = 0; i < PLAYERS; ++i) {
    players.push_back(std::make_unique<DetachedPlayer>(tones[i]->path));
    ASSERT_GT(players.back()->pid, 0);
  }
  Heard heard;
  ProcessLoopback all(self_pid(), true, [&](MonoBlock b) { heard.add(b); }, RATE);
  all.start();
  auto missing = [&](int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i)
      if (level(heard, hz_of(i), RATE) < LEVEL / 3) out.push_back(i);
    return out;
  };
  std::vector<int> gone;
  EXPECT_TRUE(eventually([&] { return (gone = missing(PLAYERS)).empty(); }, milliseconds(15000)))
      << gone.size() << " of " << PLAYERS << " players were not heard, the first at " << hz_of(gone.front()) << " Hz";
  DetachedPlayer another(tones[PLAYERS]->path);
  ASSERT_GT(another.pid, 0);
  EXPECT_TRUE(eventually([&] { return (gone = missing(PLAYERS + 1)).empty(); }, milliseconds(10000)))
      << gone.size() << " players were not heard, the first at " << hz_of(gone.front()) << " Hz";
  EXPECT_EQ(::kill(another.pid, 0), 0) << "the further player did not keep playing";
  EXPECT_TRUE(all.running()) << all.error().value_or("");
}

// A program that captures "All apps" and is killed (SIGKILL) leaves no node
// and no link on the server. The killed program is this test program once
// more, started with CHILD_ENV set: it captures, says so, and waits.
TEST(PulseOnPipeWire, NothingIsLeftWhenTheCapturingProgramIsKilled) {
  if (std::getenv(CHILD_ENV)) {
    ProcessLoopback all(self_pid(), true, nullptr, RATE);
    all.start();
    std::printf("\ncapturing\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return;
  }
  REQUIRE_PIPEWIRE();
  ToneFile tone(600.0, 0.2, RATE, 60.0);
  DetachedPlayer player(tone.path);
  ASSERT_GT(player.pid, 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(CHILD_ENV) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=PulseOnPipeWire.NothingIsLeftWhenTheCapturingProgramIsKilled";
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  struct Reap {
    pid_t pid;
    void now() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Reap() { now(); }
  } reap{child};
  std::string said;
  char buf[256];
  for (ssize_t n; said.find("\ncapturing\n") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_NE(said.find("\ncapturing\n"), std::string::npos) << said;
  const auto cpid = static_cast<std::uint32_t>(child);
  ASSERT_TRUE(eventually([&] {
    const Graph g = Graph::now();
    const auto nodes = g.captures_of(cpid);
    return nodes.size() == 1 && g.links_of(nodes.front()) >= 2;
  })) << "the killed program's capture was never linked";
  reap.now();
  std::string left;
  EXPECT_TRUE(eventually([&] { return (left = leftovers(cpid)).empty(); })) << left;
}

// What the program logs, while the object lives.
class Logged {
 public:
  Logged() : old_(qInstallMessageHandler(&Logged::keep)) { lines().clear(); }
  ~Logged() { qInstallMessageHandler(old_); }
  Logged(const Logged&) = delete;
  Logged& operator=(const Logged&) = delete;
  static std::vector<std::string>& lines() {
    static std::vector<std::string> kept;
    return kept;
  }

 private:
  static void keep(QtMsgType, const QMessageLogContext&, const QString& text) { lines().push_back(text.toStdString()); }
  QtMessageHandler old_;
};

// Where PipeWire's socket does not answer (a sandbox without it), program
// captures are recorded from monitor streams: they hear the program, no
// capture node of theirs is in the graph, and the log says why once for any
// number of captures.
TEST(PulseOnPipeWire, WithoutPipeWiresSocketTheMonitorStreamsRecordAndTheLogSaysWhyOnce) {
  REQUIRE_PIPEWIRE();
  constexpr double TONE_HZ = 1000.0;
  ToneFile tone(TONE_HZ, 0.3, RATE, 60.0);
  DetachedPlayer player(tone.path);
  ASSERT_GT(player.pid, 0);
  const char* old = std::getenv("PIPEWIRE_REMOTE");
  const std::string saved = old ? old : "";
  ::setenv("PIPEWIRE_REMOTE", "/nonexistent/pellium/pipewire-0", 1);
  coreaudio::set_world(std::make_shared<coreaudio::PulseWorld>());
  Logged logged;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("capture " + std::to_string(round));
    Heard heard;
    ProcessLoopback all(self_pid(), true, [&](MonoBlock b) { heard.add(b); }, RATE);
    all.start();
    EXPECT_TRUE(eventually([&] { return level(heard, TONE_HZ) > 0.1; }, milliseconds(8000)))
        << "the player was not heard: " << all.error().value_or("running");
    EXPECT_TRUE(Graph::now().captures_of(self_pid()).empty()) << "a capture node in PipeWire's graph";
  }
  coreaudio::set_world(nullptr);
  if (old)
    ::setenv("PIPEWIRE_REMOTE", saved.c_str(), 1);
  else
    ::unsetenv("PIPEWIRE_REMOTE");
  const auto why = std::count_if(Logged::lines().begin(), Logged::lines().end(), [](const std::string& l) {
    return l.find("not in PipeWire's graph") != std::string::npos &&
           l.find("PipeWire's socket does not answer") != std::string::npos;
  });
  EXPECT_EQ(why, 1) << "the log said why " << why << " times";
}

}  // namespace
}  // namespace pellium::proccap
