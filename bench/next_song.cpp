// Forward in a folder of 5000 song files: list, keep the songs, key and
// sort them by natural order, step to the next. Aim: well under 50 ms.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <fstream>
#include <set>
#include <string>

#include "pellium/app/songs.h"

namespace {

struct BigFolder {
  QTemporaryDir dir;
  std::string first;
  BigFolder() {
    const char* exts[] = {".mp3", ".flac", ".M4A", ".txt"};
    for (int i = 0; i < 5000; ++i) {
      const std::string name = dir.path().toStdString() + "/Artist - Album " + std::to_string(i % 37) + " - Track " +
                               std::to_string(i) + exts[i % 4];
      std::ofstream(name).put('x');
      if (i == 1) first = name;
    }
  }
};

void BM_NextSong(benchmark::State& state) {
  static BigFolder folder;
  std::set<std::string> bad;
  if (state.range(0) != 0)
    for (int i = 2; i < 400; i += 4) bad.insert(pellium::app::song_key(folder.first.substr(0, folder.first.rfind('/')) +
                                                                         "/Artist - Album " + std::to_string(i % 37) +
                                                                         " - Track " + std::to_string(i) + ".flac"));
  for (auto _ : state) benchmark::DoNotOptimize(pellium::app::next_song(folder.first, bad));
}
BENCHMARK(BM_NextSong)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
