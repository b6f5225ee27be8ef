// The monitor facts that the main window asks for once a second (more with
// the HDR view) for as long as the program runs, on the program's own
// display world (the X display's screens when DISPLAY is set, else the
// offscreen platform's).
//  - Query: one display_info() of every monitor.
//  - TenThousandQueries: 10,000 of them in a row; the counters give the
//    resident memory before and after and its growth, which should stay
//    near 0 (nothing of a query may survive into the next).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>

#include "bench/support/qt_app.h"
#include "pellium/hdr/display_info.h"

namespace {

using namespace pellium;

double rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

void ready() {
  if (!qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "xcb");
  bench::qt_app("bench_display");
  benchmark::DoNotOptimize(hdr::display_info());  // the world and its first snapshot
}

void BM_Query(benchmark::State& state) {
  ready();
  for (auto _ : state) benchmark::DoNotOptimize(hdr::display_info());
}
BENCHMARK(BM_Query)->Unit(benchmark::kMicrosecond);

void BM_TenThousandQueries(benchmark::State& state) {
  ready();
  for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(hdr::display_info());  // the allocator settles
  const double before = rss_kb();
  for (auto _ : state)
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(hdr::display_info());
  const double after = rss_kb();
  state.counters["rss_before_kb"] = before;
  state.counters["rss_after_kb"] = after;
  state.counters["rss_growth_kb"] = after - before;
}
BENCHMARK(BM_TenThousandQueries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
