// Source changes, the status lines and the play controls on one thread,
// while capture-style pushes and the song callback run on others: nothing
// may race (this suite runs under ThreadSanitizer too) and every block
// handed in ends up analysed, queued or dropped, never lost from the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/audio/fixture.h"
#include "tests/support/sound.h"

namespace pellium::audio {
namespace {

using testing::EngineTest;

struct NullTap : AudioTap {
  std::atomic<int> writes{0};
  void write(std::span<const float>, int, int) override { writes.fetch_add(1); }
  void break_run() override {}
};

TEST(EngineRace, ChangesRaceThePushesAndTheCallback) {
  auto procs = std::make_shared<process::TableWorld>(1000);
  procs->add(1000, 0, "/opt/pellium/Pellium", 1.0);
  process::set_world(procs);
  auto audio = std::make_shared<coreaudio::ScriptedWorld>();
  audio->set_build(26100);
  coreaudio::set_world(audio);
  testing::SpyAnalyser spy;
  {
    AudioEngine engine(spy, AudioEngine::Options{});
    std::atomic<bool> stop{false};
    std::thread capture([&] {
      while (!stop.load()) {
        engine._push(Block(std::vector<float>(480, 0.25f)));
        engine._push_stereo(StereoBlock(480, Frame{0.5f, -0.25f}));
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a capture's pace, not a busy loop
      }
    });
    std::thread callback([&] {
      std::vector<float> out(2 * BLOCK);
      while (!stop.load()) {
        engine._play(out.data(), BLOCK);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto song = std::make_shared<Samples>(48000, 2);
    for (int i = 0; i < 200; ++i) {
      engine.open(Source::app("absent.exe"));
      (void)engine.status();
      (void)engine.pass_status();
      auto tap = std::make_shared<NullTap>();
      engine.tap.set(tap);
      engine.file.set(std::make_shared<FilePlayer>(song, 48000, "song"));
      engine.toggle_pause();
      engine.restart();
      (void)engine.file.get()->seconds();
      engine.set_passthrough(i % 2 ? "auto" : "off");
      engine.tap.set(nullptr);
      engine.open(Source::all());
      (void)engine.status();
    }
    // Once the changes have settled the last choice is captured, and the
    // pushes that go on reach the analyser.
    EXPECT_TRUE(pellium::testing::eventually([&] {
      auto c = engine.cap.load();
      return c && c->running();
    })) << engine.status();
    EXPECT_EQ(engine.source.load(), Source::all());
    EXPECT_TRUE(pellium::testing::eventually([&] { return !spy.feed_sizes().empty(); }));
    stop.store(true);
    capture.join();
    callback.join();
    engine.close();
  }
  EXPECT_FALSE(spy.feed_sizes().empty());
  coreaudio::set_world(nullptr);
  process::set_world(nullptr);
}

}  // namespace
}  // namespace pellium::audio
