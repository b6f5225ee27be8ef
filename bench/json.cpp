// The settings file is written whole, on the GUI thread, after every change:
// writing and reading a record of its size must stay far below a frame.
// Files and answers the program does not write itself may be much larger: an
// object of 200,000 keys (3.4 MB) must read in well under a second, or the
// window would not appear for as long. Nor may names chosen to collide in
// the standard library's fixed-seed hash (found by trying names in turn, as
// anyone can) take longer to read than ordinary ones.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pellium/base/json.h"

namespace {

pellium::Json settings_like() {
  using pellium::Json;
  Json o = Json::object();
  for (int i = 0; i < 36; ++i) o.set("key_" + std::to_string(i), i % 3 ? Json(0.1 * i) : Json(i % 2 == 0));
  for (const char* line : {"eq", "weq"}) {
    Json a = Json::array();
    for (int i = 0; i < 12; ++i) a.as_array().push_back(Json::array({0.05 + 0.07 * i, 1.0}));
    o.set(line, a);
  }
  o.set("source", Json::array({"app", "Spotify.exe"}));
  return o;
}

void BM_WriteSettings(benchmark::State& state) {
  auto v = settings_like();
  for (auto _ : state) benchmark::DoNotOptimize(pellium::dump_json(v));
}
BENCHMARK(BM_WriteSettings);

void BM_ReadSettings(benchmark::State& state) {
  auto text = pellium::dump_json(settings_like());
  for (auto _ : state) benchmark::DoNotOptimize(pellium::parse_json(text));
}
BENCHMARK(BM_ReadSettings);

void BM_ReadManyKeys(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < state.range(0); ++i) text += (i ? ", \"" : "\"") + std::to_string(i * 7919) + "-key\": 0.5";
  text += "}";
  for (auto _ : state) benchmark::DoNotOptimize(pellium::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadManyKeys)->Arg(16384)->Arg(70000)->Arg(200000)->Unit(benchmark::kMillisecond);

// `n` names whose std::hash places them, in a table for n members, all in
// its first 1/128: one run of slots that every new name has to walk, as in
// a table where they all share one slot, but found with 128 tries a name.
std::vector<std::string> colliding_names(std::size_t n) {
  const std::uint64_t slots = std::bit_ceil(n * 4);
  std::vector<std::string> found;
  for (std::uint64_t i = 0; found.size() < n; ++i) {
    std::string name = "c" + std::to_string(i);
    if ((std::hash<std::string_view>{}(name) & (slots - 1)) < slots / 128) found.push_back(std::move(name));
  }
  return found;
}

void BM_ReadCollidingKeys(benchmark::State& state) {
  const auto names = colliding_names(static_cast<std::size_t>(state.range(0)));
  std::string text = "{";
  for (const auto& name : names) text += (text.size() > 1 ? ", \"" : "\"") + name + "\": 0.5";
  text += "}";
  for (auto _ : state) benchmark::DoNotOptimize(pellium::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadCollidingKeys)->Arg(16384)->Arg(70000)->Unit(benchmark::kMillisecond);

}  // namespace
