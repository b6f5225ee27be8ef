#pragma once
// Song files made by the song tests: a folder of their own, float WAVs of
// a known pattern, and application folders whose "ffmpeg/ffmpeg" is a
// shell script standing in for FFmpeg.

#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellium::audio::testing {

// A folder of its own for one test, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/pellium-song-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// A float WAV of `frames` frames whose sample (i, c) is (i + 1) / 1000 x (c + 1).
inline std::string write_wav(const TempDir& d, const std::string& name, int channels, int frames, int rate = 48000) {
  const std::string p = d.file(name);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  EXPECT_TRUE(f) << sf_strerror(nullptr);
  std::vector<float> v(static_cast<std::size_t>(frames * channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) v[std::size_t(i * channels + c)] = float(i + 1) / 1000.0f * float(c + 1);
  sf_writef_float(f, v.data(), frames);
  sf_close(f);
  return p;
}

// An application folder whose "ffmpeg/ffmpeg" is the given shell script.
inline std::string fake_ffmpeg(const TempDir& d, const std::string& script) {
  std::filesystem::create_directories(d.path / "app" / "ffmpeg");
  const std::string exe = (d.path / "app" / "ffmpeg" / "ffmpeg").string();
  std::ofstream(exe) << "#!/bin/sh\n" << script << "\n";
  ::chmod(exe.c_str(), 0755);
  return (d.path / "app").string();
}

}  // namespace pellium::audio::testing
