#pragma once
// Media helpers of the recording and export tests: a generated tone song,
// ffprobe's facts about a video, folder listings, and a wait that runs the
// event loop until a condition holds or a limit passes.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pellium/record/tap.h"
#include "platform/process/child.h"

namespace pellium::record {

// A 16-bit stereo PCM WAV of a sine at `hz`, `seconds` long.
inline void write_tone(const std::string& path, double seconds, double hz = 1000.0, int sr = 48000) {
  const auto frames = static_cast<std::uint32_t>(std::llround(seconds * sr));
  std::ofstream f(path, std::ios::binary);
  f << wav_header(frames, sr);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * hz * i / sr)));
    f.write(reinterpret_cast<const char*>(&s), 2);
    f.write(reinterpret_cast<const char*>(&s), 2);
  }
}

// ffprobe's stream facts, one map per stream ("codec_type", "nb_read_frames",
// "r_frame_rate", "duration", "color_transfer", ...).
inline std::vector<std::map<std::string, std::string>> probe(const std::string& video) {
  process::Child p({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "flat", video},
                   process::Child::Streams{false, true, true});
  const auto o = p.exchange({}, std::chrono::seconds(120));
  std::vector<std::map<std::string, std::string>> streams;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    // streams.stream.0.codec_type="video"
    const auto eq = line.find('=');
    if (line.rfind("streams.stream.", 0) != 0 || eq == std::string::npos) continue;
    const auto dot = line.find('.', 15);
    const std::size_t i = std::stoul(line.substr(15, dot - 15));
    if (streams.size() <= i) streams.resize(i + 1);
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    streams[i][line.substr(dot + 1, eq - dot - 1)] = v;
  }
  return streams;
}

inline std::map<std::string, std::string> stream_of(const std::string& video, const std::string& type) {
  for (auto& s : probe(video))
    if (s["codec_type"] == type) return s;
  return {};
}

// Names and sizes of everything in a folder, recursively.
inline std::set<std::pair<std::string, std::uintmax_t>> listing(const std::filesystem::path& dir) {
  std::set<std::pair<std::string, std::uintmax_t>> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.emplace(e.path().lexically_relative(dir).string(),
                e.is_regular_file() && !e.is_symlink() ? e.file_size() : 0);
  return out;
}

// Runs the event loop until `done` or `limit_s` seconds; gives done().
inline bool pump_until(const std::function<bool()>& done, double limit_s) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit_s * 1000) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The folder the real-FFmpeg tests keep their videos in: build/test-out.
inline std::string test_out(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(PELLIUM_BINARY_DIR) / "test-out";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

}  // namespace pellium::record
