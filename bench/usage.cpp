// The usage report's snapshot: what a save does while it holds the tracker's
// lock (fitting the report to MAX_BYTES and writing its text), for the
// largest report that fits and for one that takes all 8 rounds of cutting.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "pellium/usage/tracker.h"

using namespace pellium;
using namespace pellium::usage;

namespace {

// A tracker holding the most a session keeps: 2000 actions with 80-character
// values, 500 media entries, 1439 tempo rows. `stuck` adds a launch action
// too large to fit, which is never dropped: every round cuts and fails.
std::shared_ptr<Tracker> largest(const std::string& folder, bool stuck) {
  TrackerArgs args;
  args.send = false;
  args.version = "3.2.0";
  auto t = std::make_shared<Tracker>(folder, std::move(args));
  t->_started = true;
  if (stuck)
    t->_actions.push_back(std::make_shared<Json>(
        Json::Object{{"t", 0.0}, {"a", "launch"}, {"x", std::string(MAX_BYTES, 'x')}}));
  for (int i = static_cast<int>(t->_actions.size()); i < MAX_ACTIONS; ++i)
    t->_actions.push_back(std::make_shared<Json>(Json::Object{
        {"t", i * 0.1}, {"a", "set"}, {"k", "gate"}, {"v", std::string(VALUE_MAX, 'v')}}));
  for (int i = 0; i < MAX_MEDIA; ++i) {
    const Tracker::Item item{std::string(TITLE_MAX - 4, 't') + std::to_string(1000 + i), "spotify"};
    t->_media_entry(item, i * 1.0);
  }
  for (int i = 0; i < TEMPO_MAX - 1; ++i)
    t->_tempo.push_back(Json::array({i * 1.0, 121.37, 120.5, 119.84, 1.234, 40, 8.0, i % 7 == 0 ? 1 : 0}));
  return t;
}

void fit(benchmark::State& state, bool stuck) {
  QTemporaryDir dir;
  std::size_t bytes = 0;
  long long dropped = 0, every = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = largest(dir.path().toStdString(), stuck);
    state.ResumeTiming();
    std::lock_guard<std::recursive_mutex> lk(t->_lock);
    const std::string wire = dump_json(t->_fitted(), wire_style());
    bytes = wire.size();
    dropped = t->_dropped;
    every = t->_tempo_step;
    benchmark::DoNotOptimize(wire);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["tempo_every"] = static_cast<double>(every);
}

void BM_FittedWireLargestThatFits(benchmark::State& s) { fit(s, false); }
void BM_FittedWireEightRounds(benchmark::State& s) { fit(s, true); }

// What a save holds the lock for: the fitted report written indented.
void BM_SaveLockHeld(benchmark::State& state) {
  QTemporaryDir dir;
  auto t = largest(dir.path().toStdString(), false);
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lk(t->_lock);
    benchmark::DoNotOptimize(dump_json(t->_fitted(), file_style()));
  }
}

}  // namespace

BENCHMARK(BM_FittedWireLargestThatFits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FittedWireEightRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveLockHeld)->Unit(benchmark::kMillisecond);
