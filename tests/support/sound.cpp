#include "tests/support/sound.h"

#include <sndfile.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

double sine_amplitude(const std::vector<float>& x, double hz, int rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1)));
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 4.0 * std::sqrt(std::max(power, 0.0)) / double(n);  // the window passes half
}

DetachedPlayer::DetachedPlayer(const std::string& file) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_t mid = ::fork();
  if (mid == 0) {
    pid_t g = ::fork();
    if (g == 0) {
      ::execlp("paplay", "paplay", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(fds[1], &g, sizeof g);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (mid > 0) {
    pid_t got = -1;
    if (::read(fds[0], &got, sizeof got) == sizeof got) pid = got;
    ::waitpid(mid, nullptr, 0);
  }
  ::close(fds[0]);
}

DetachedPlayer::~DetachedPlayer() {
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace pellium::testing
