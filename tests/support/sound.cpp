#include "tests/support/sound.h"

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace pellium::testing {
namespace {

std::string temp_path() {
  char tmpl[] = "/tmp/pellium-tone-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  return tmpl;
}

}  // namespace

ToneFile::ToneFile(double hz, double amplitude, int rate) : path(temp_path()) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return;
  std::vector<float> frames(static_cast<std::size_t>(rate) * 2 * 20);  // longer than any test
  for (std::size_t i = 0; i < frames.size() / 2; ++i)
    frames[2 * i] = frames[2 * i + 1] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size() / 2));
  sf_close(f);
}

ToneFile::~ToneFile() { ::unlink(path.c_str()); }

}  // namespace pellium::testing
