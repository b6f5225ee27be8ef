// "All apps" against the private sound server of scripts/test among many
// programs: players that die within a few milliseconds of starting (and a
// GStreamer player that opens and closes streams as it starts) never bring
// this program down nor cost the steady player its sound, and a thousand
// quick starts and stops leave no descriptor behind. A server that refuses
// connections is asked again less and less often, and the log says so once.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <memory>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pellium/proccap/apps.h"
#include "pellium/proccap/loopback.h"
#include "platform/coreaudio/pulse_world.h"
#include "platform/process/process.h"
#include "tests/proccap/pulse_players.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium::proccap {
namespace {

using pellium::testing::eventually;
using pellium::testing::ToneFile;
using pulse_testing::Heard;
using pulse_testing::level_of;
using pulse_testing::on_pipewire;
using pulse_testing::Player;
using pulse_testing::server_streams;

constexpr int RATE = 48000;

// "All apps": every program but a sleeper, so that this test program's own
// streams are not what is heard.
struct AllApps {
  Player sleeper{std::vector<std::string>{"sleep", "600"}};
  Heard heard;
  ProcessLoopback capture{static_cast<std::uint32_t>(sleeper.pid), true, [this](MonoBlock b) { heard.add(b); },
                          RATE};
};

// Whole cycles of each tone in 100 ms.
constexpr std::size_t WINDOW = RATE / 10;

TEST(PulseAudio, AllAppsOutlivesPlayersThatDieAtOnceAndKeepsTheSteadyOneHeard) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  constexpr double STEADY_HZ = 1000.0, LEVEL = 0.3;
  ToneFile steady_tone(STEADY_HZ, LEVEL, RATE, 120.0);
  ToneFile brief_tone(2000.0, 0.1, RATE, 5.0);
  Player steady(steady_tone.path);
  ASSERT_GT(steady.pid, 0);
  AllApps all;
  ASSERT_GT(all.sleeper.pid, 0);
  all.capture.start();
  auto heard_now = [&] { return all.heard.recent(STEADY_HZ, WINDOW) > LEVEL / 2; };
  ASSERT_TRUE(eventually(heard_now, std::chrono::milliseconds(6000))) << "the steady player was never heard";
  // Checks, while `scene` runs on another thread, that the capture runs and
  // the steady tone is in every stretch of what it hands on.
  auto throughout = [&](const char* what, auto scene) {
    SCOPED_TRACE(what);
    const std::size_t from = all.heard.size();
    std::thread t(scene);
    t.join();
    ASSERT_TRUE(all.capture.running()) << all.capture.error().value_or("");
    ASSERT_TRUE(eventually([&] { return all.heard.size() >= from + 2 * WINDOW; }));
    std::vector<float> got;
    {
      std::lock_guard lock(all.heard.mu);
      got.assign(all.heard.samples.begin() + std::ptrdiff_t(from), all.heard.samples.end());
    }
    int missing = 0;
    for (std::size_t at = 0; at + WINDOW <= got.size(); at += WINDOW)
      if (level_of(got.data() + at, WINDOW, STEADY_HZ) < LEVEL / 2) ++missing;
    EXPECT_EQ(missing, 0) << "100 ms stretches without the steady player, of " << got.size() / WINDOW;
  };
  throughout("50 players, one every 15 ms, each killed 10 to 60 ms after it starts", [&] {
    using Clock = std::chrono::steady_clock;
    std::mt19937 random(42);
    std::uniform_int_distribution<int> life(10, 60);
    std::vector<std::pair<Clock::time_point, std::unique_ptr<Player>>> alive;  // each with when it is killed
    auto next = Clock::now();
    for (int started = 0; started < 50 || !alive.empty();) {
      const auto now = Clock::now();
      for (auto it = alive.begin(); it != alive.end();)
        it = it->first <= now ? alive.erase(it) : std::next(it);
      if (started < 50 && now >= next) {
        alive.emplace_back(now + std::chrono::milliseconds(life(random)), std::make_unique<Player>(brief_tone.path));
        ++started;
        next = now + std::chrono::milliseconds(15);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  throughout("a GStreamer player that starts and stops", [&] {
    Player gst(std::vector<std::string>{"gst-launch-1.0", "-q", "audiotestsrc", "volume=0.1", "!", "pulsesink"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what the server still reports of them
  EXPECT_TRUE(all.capture.running()) << all.capture.error().value_or("");
  all.capture.stop();
}

// This process's open descriptors.
int descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(PulseAudio, QuickAllAppsStartsAndStopsLeaveNoDescriptorBehind) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  if (on_pipewire()) GTEST_SKIP() << "PipeWire's captures of programs are not monitor streams";
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  constexpr int PLAYERS = 9;
  ToneFile tone(1000.0, 0.05, RATE, 120.0);
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < PLAYERS; ++i) players.push_back(std::make_unique<Player>(tone.path));
  ASSERT_TRUE(eventually([] { return server_streams("sink-inputs") >= PLAYERS; })) << "the players never all played";
  Player sleeper(std::vector<std::string>{"sleep", "600"});
  auto round = [&](int ms) {
    ProcessLoopback c(static_cast<std::uint32_t>(sleeper.pid), true, nullptr, RATE);
    c.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    c.stop();
  };
  round(50);  // the first warms what the library keeps
  const int before = descriptors();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap(0, 5);
  for (int i = 0; i < 1000; ++i) round(gap(random));
  int now = 0;
  EXPECT_TRUE(eventually([&] { return (now = descriptors()) <= before; }, std::chrono::milliseconds(5000)))
      << now - before << " descriptors more after 1,000 rounds (" << before << " before)";
  std::printf("1,000 quick starts and stops of all apps with %d players: %d descriptors before, %d after\n", PLAYERS,
              before, now);
}

// A socket that takes each connection and closes it at once, as a server
// at its client limit does; counts the connections.
struct RefusingServer {
  std::string dir, path;
  int fd = -1;
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  RefusingServer() {
    char tmpl[] = "/tmp/pellium-refusing-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    path = dir + "/native";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) return;
    thread = std::thread([this] {
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++taken;
        ::close(c);
      }
    });
  }
  ~RefusingServer() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// What this process writes to its standard error while it lives.
struct StderrCatch {
  int saved = -1, pipe_fds[2] = {-1, -1};
  StderrCatch() {
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    std::fflush(stderr);
    saved = ::dup(2);
    ::dup2(pipe_fds[1], 2);
  }
  std::string take() {
    std::fflush(stderr);
    if (saved >= 0) ::dup2(saved, 2);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
  }
  ~StderrCatch() {
    if (saved >= 0) ::close(saved);
    for (int f : pipe_fds)
      if (f >= 0) ::close(f);
  }
};

TEST(PulseServer, ARefusedConnectionIsAskedAgainLessOftenAndSaidOnce) {
  RefusingServer server;
  ASSERT_GE(server.fd, 0) << "no socket to refuse from";
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", ("unix:" + server.path).c_str(), 1);
  coreaudio::set_world(std::make_shared<coreaudio::PulseWorld>());
  process::set_world(nullptr);
  int calls = 0;
  std::string said;
  {
    StderrCatch caught;
    // A caller that asks in a tight loop for 1.5 s.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
         std::chrono::steady_clock::now() < until; ++calls) {
      EXPECT_TRUE(list_audio_apps().empty());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    said = caught.take();
  }
  coreaudio::set_world(nullptr);
  if (old)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  // Asked again after 0.1 s, then twice as long each time: 0, 0.1, 0.3,
  // 0.7 and 1.5 s, whatever the callers do.
  EXPECT_GE(calls, 10);
  EXPECT_GE(server.taken.load(), 2) << "never asked again";
  EXPECT_LE(server.taken.load(), 5) << "connections asked for by " << calls << " calls in 1.5 s";
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = said.find("did not take a connection", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << said;
}

}  // namespace
}  // namespace pellium::proccap
