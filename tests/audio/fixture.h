#pragma once
// What the engine's tests share: a spy in the analyser's place, an engine
// whose threads the test runs by hand on a manual clock, and the scripted
// audio world with a process table.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellium/audio/engine.h"
#include "platform/coreaudio/scripted_world.h"
#include "platform/process/table_world.h"
#include "tests/support/manual_clock.h"

namespace pellium::audio::testing {

using coreaudio::ScriptedWorld;

// Records every feed and stream reset; throws `fail` from feed when set.
class SpyAnalyser : public AnalysisSink {
 public:
  void feed(std::span<const float> mono) override {
    std::lock_guard lock(mu_);
    if (!fail.empty()) throw std::runtime_error(fail);
    feeds.emplace_back(mono.begin(), mono.end());
  }
  void reset_stream(double sr) override {
    std::lock_guard lock(mu_);
    resets.push_back(sr);
  }
  std::vector<std::size_t> feed_sizes() {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> out;
    for (const auto& f : feeds) out.push_back(f.size());
    return out;
  }
  std::vector<double> reset_rates() {
    std::lock_guard lock(mu_);
    return resets;
  }
  std::string fail;
  std::vector<std::vector<float>> feeds;
  std::vector<double> resets;

 private:
  std::mutex mu_;
};

// A block of n equal samples.
inline Block mono(std::size_t n, float v = 0.0f) { return Block(std::vector<float>(n, v)); }
inline Block stems_block(std::size_t n, float vocal = 0.0f, float inst = 0.0f) {
  std::vector<float> v(2 * n);
  for (std::size_t i = 0; i < n; ++i) v[2 * i] = vocal, v[2 * i + 1] = inst;
  return Block(std::move(v), 2);
}

// Options of an engine whose threads the test runs by hand on `clock`.
inline AudioEngine::Options by_hand(const pellium::testing::ManualClock& clock,
                                    std::optional<std::string> app_folder = std::nullopt) {
  AudioEngine::Options o;
  o.clock = clock.clock();
  o.start_threads = false;
  o.app_folder = std::move(app_folder);
  return o;
}

// An engine without threads on a manual clock, in the scripted world with a
// process table that holds init and this program.
class EngineTest : public ::testing::Test {
 protected:
  static constexpr process::Pid OWN_PID = 1000;
  void SetUp() override {
    coreaudio::set_world(audio);
    process::set_world(procs);
    procs->add(1, 0, "/sbin/init", 1.0);
    procs->add(OWN_PID, 1, "/opt/pellium/Pellium", 100.0);
    audio->set_build(26100);
    engine = std::make_unique<AudioEngine>(spy, by_hand(clock));
  }
  void TearDown() override {
    engine.reset();
    for (const auto& end : audio->apartment_ends()) EXPECT_EQ(end.live, 0u) << "thread " << end.thread;
    coreaudio::set_world(nullptr);
    process::set_world(nullptr);
  }

  pellium::testing::ManualClock clock;
  SpyAnalyser spy;
  std::shared_ptr<ScriptedWorld> audio = std::make_shared<ScriptedWorld>();
  std::shared_ptr<process::TableWorld> procs = std::make_shared<process::TableWorld>(OWN_PID);
  std::unique_ptr<AudioEngine> engine;
};

}  // namespace pellium::audio::testing
