#pragma once
// Helpers for tests that play real sound through the test's sound server.

#include <chrono>
#include <string>
#include <thread>

namespace pellium::testing {

// Waits in short steps, at most `limit`, until `done` holds; tells whether it
// did.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A 20-second stereo 16-bit WAV file of a sine, removed with the object.
class ToneFile {
 public:
  ToneFile(double hz, double amplitude, int rate);
  ~ToneFile();
  ToneFile(const ToneFile&) = delete;
  ToneFile& operator=(const ToneFile&) = delete;
  const std::string path;
};

}  // namespace pellium::testing
