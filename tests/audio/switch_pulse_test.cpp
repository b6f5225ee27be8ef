// Against the test run's sound server: a user running the arrow keys over
// the source list while several programs play. However fast the choices
// come, the server is left with the recording streams of the last choice
// alone, soon after the last one, and its memory does not grow with them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pellium/audio/engine.h"
#include "platform/coreaudio/world.h"
#include "platform/process/process.h"
#include "tests/audio/fixture.h"
#include "tests/support/services.h"
#include "tests/support/sound.h"

namespace pellium::audio {
namespace {

using pellium::testing::eventually;
using pellium::testing::ToneFile;
using Player = pellium::testing::DetachedPlayer;
using Clock = std::chrono::steady_clock;

// The process of the sound server this test talks to: the peer of its
// socket (other servers may run on this machine).
pid_t server_pid() {
  const char* addr = std::getenv("PULSE_SERVER");
  if (!addr || std::strncmp(addr, "unix:", 5) != 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, addr + 5, sizeof sa.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  pid_t pid = -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    pid = cred.pid;
  ::close(fd);
  return pid;
}

// A process's resident memory in bytes, 0 when it cannot be read.
long resident_bytes(pid_t pid) {
  long pages = 0, resident = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The server's recording streams, asked through one connection of the
// test's own (a new client for every look, as pactl is, would itself grow
// the server's memory): how many there are now, and how many the server
// has made since this began.
class ServerStreams {
 public:
  ServerStreams() : pulse_("stream counter") {
    if (!pulse_.ready) return;
    pellium::testing::PulseConnection::Locked l(pulse_);
    pa_context_set_subscribe_callback(pulse_.context, &ServerStreams::on_event, this);
    pulse_.await(pa_context_subscribe(pulse_.context, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, &ServerStreams::on_done,
                                      pulse_.loop));
    ok = true;
  }
  ~ServerStreams() {
    if (!pulse_.ready) return;
    pellium::testing::PulseConnection::Locked l(pulse_);
    pa_context_set_subscribe_callback(pulse_.context, nullptr, nullptr);
  }
  ServerStreams(const ServerStreams&) = delete;
  ServerStreams& operator=(const ServerStreams&) = delete;

  // Recording streams ("source-outputs") or playing streams ("sink-inputs") now.
  int count(bool recording = true) {
    Counting c{pulse_.loop};
    pellium::testing::PulseConnection::Locked l(pulse_);
    pulse_.await(recording ? pa_context_get_source_output_info_list(pulse_.context, &ServerStreams::on_recording, &c)
                           : pa_context_get_sink_input_info_list(pulse_.context, &ServerStreams::on_playing, &c));
    return c.n;
  }
  int made() const { return made_.load(); }
  bool ok = false;

 private:
  struct Counting {
    pa_threaded_mainloop* loop;
    int n = 0;
  };
  static void on_done(pa_context*, int, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); }
  static void on_recording(pa_context*, const pa_source_output_info* i, int eol, void* ud) { tally(i != nullptr, eol, ud); }
  static void on_playing(pa_context*, const pa_sink_input_info* i, int eol, void* ud) { tally(i != nullptr, eol, ud); }
  static void tally(bool one, int eol, void* ud) {
    auto* c = static_cast<Counting*>(ud);
    if (eol == 0 && one) ++c->n;
    pa_threaded_mainloop_signal(c->loop, 0);
  }
  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT &&
        (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW)
      static_cast<ServerStreams*>(ud)->made_.fetch_add(1);
  }
  pellium::testing::PulseConnection pulse_;
  std::atomic<int> made_{0};
};

TEST(PulseSwitching, QuickSourceChangesLeaveOnlyTheLastChoicesStreams) {
  PELLIUM_REQUIRE(pellium::testing::require_pulse);
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
  constexpr int PLAYERS = 4;  // the chosen one and three beside it
  ToneFile tone(1000.0, 0.2, 48000, 120.0);
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < PLAYERS; ++i) players.push_back(std::make_unique<Player>(tone.path));
  ServerStreams server_streams;
  ASSERT_TRUE(server_streams.ok) << "cannot follow the server's streams";
  auto streams = [&] { return server_streams.count(); };
  ASSERT_TRUE(eventually([&] { return server_streams.count(false) == PLAYERS; }, std::chrono::milliseconds(10000)))
      << "the players never all played";
  const pid_t server = server_pid();
  ASSERT_GT(server, 0) << "the sound server's process is unknown";
  const int before = streams();
  // What a capture of every player records on the server: one monitor
  // stream per player, or on PipeWire one stream that its graph mixes.
  const char* sound_server = std::getenv("PELLIUM_SOUND_SERVER");
  const int per_all = sound_server && std::string(sound_server) == "pipewire" ? 1 : PLAYERS;
  long memory_before = 0;
  {
    // The server's memory is taken while it holds what the changes should
    // end with, one capture of every player: what that costs the server is
    // no growth.
    testing::SpyAnalyser warm_spy;
    AudioEngine warm(warm_spy, AudioEngine::Options{});
    warm.open(Source::all());
    EXPECT_TRUE(eventually([&] { return streams() == before + per_all; })) << "the first capture";
    memory_before = resident_bytes(server);
    warm.close();
    EXPECT_TRUE(eventually([&] { return streams() == before; })) << "the first capture left streams";
  }
  const int made_before = server_streams.made();

  // The source list from top to bottom, as the arrow keys run over it: every
  // program, all of them, each output's loopback. The last change picks all
  // programs, which records every player.
  std::vector<Source> list;
  for (const auto& p : players) list.push_back(Source::app("pacat.exe", static_cast<std::uint32_t>(p->pid)));
  list.push_back(Source::device("{0.0.0.00000000}.pellium_null_a"));
  list.push_back(Source::device("{0.0.0.00000000}.pellium_null_b"));
  list.push_back(Source::all());
  constexpr int CHANGES = 200;
  testing::SpyAnalyser spy;
  AudioEngine engine(spy, AudioEngine::Options{});
  const std::size_t n = list.size(), first = (n - CHANGES % n) % n;  // so that the last is the list's last
  for (std::size_t k = 0; k < CHANGES; ++k) {
    engine.open(list[(first + k) % n]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto last = Clock::now();
  ASSERT_EQ(engine.source.load(), Source::all());
  const int wanted = before + per_all;
  const int right_after = streams();
  const bool settled = eventually([&] { return streams() == wanted; }, std::chrono::milliseconds(2000));
  const double took = std::chrono::duration<double>(Clock::now() - last).count();
  EXPECT_TRUE(settled) << streams() - before << " recording streams on the server 2 s after the last of "
                       << CHANGES << " changes, " << per_all << " wanted";
  // The server was asked for the streams of a few captures, not of one
  // capture per change (which is what buried PipeWire's server).
  const int asked = server_streams.made() - made_before;
  EXPECT_LE(asked, 10 * PLAYERS) << "recording streams made on the server for " << CHANGES << " changes";
  // And it stays so: nothing the changes started still arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int later = streams();
  EXPECT_EQ(later, wanted) << "a second later";
  EXPECT_EQ(engine.status().rfind("Listening to all apps", 0), 0u) << engine.status();
  const long grown = resident_bytes(server) - memory_before;
  EXPECT_LT(grown, 50L << 20) << "the server's memory grew by " << (grown >> 20) << " MB";
  std::printf("%d changes 5 ms apart: %d recording streams made, %d right after (%d wanted), settled in %.2f s, "
              "%d a second later; server memory %.1f -> %.1f MB\n",
              CHANGES, asked, right_after - before, per_all, took, later - before, double(memory_before) / (1 << 20),
              double(memory_before + grown) / (1 << 20));
  engine.close();
  EXPECT_TRUE(eventually([&] { return streams() == before; })) << "the engine's close left streams";
}

}  // namespace
}  // namespace pellium::audio
