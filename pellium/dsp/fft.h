#pragma once
// Real FFTs of one size at a time, over FFTW.
//
// Conventions are numpy's: the forward transform is unnormalised and gives
// n/2 + 1 bins; the inverse takes n/2 + 1 bins back to n reals and divides by
// n, so inverse(forward(x)) is x. The imaginary parts of the first bin (and of
// the last one for an even n) are ignored by the inverse, as a real signal's
// spectrum has none there.
//
// An object keeps its plans and working arrays for its whole life: make it
// once per size and reuse it. One object may be used by one thread at a time;
// different objects may run at once on different threads. Making and dropping
// plans goes through one lock for the whole program, since FFTW's planner is
// not thread-safe.

#include <complex>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace pellium {

class RealFft {
 public:
  // n >= 1; anything else raises std::invalid_argument.
  explicit RealFft(int n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  int size() const { return n_; }
  int bins() const { return n_ / 2 + 1; }

  // Unnormalised forward transform of `in` (exactly size() values) into `out`
  // (exactly bins() values).
  void forward(std::span<const double> in, std::span<std::complex<double>> out);
  // `in` shorter than size() is extended with zeros (numpy's rfft(x, n));
  // longer raises std::invalid_argument.
  std::vector<std::complex<double>> forward(std::span<const double> in);

  // Inverse transform with the 1/n scale, bins() values in, size() values out.
  void inverse(std::span<const std::complex<double>> in, std::span<double> out);
  std::vector<double> inverse(std::span<const std::complex<double>> in);

 private:
  struct Impl;
  int n_;
  std::unique_ptr<Impl> impl_;
};

// RealFft objects kept by size, each made the first time its size is asked
// for. Same thread rule as RealFft: one user thread at a time.
class RealFfts {
 public:
  RealFft& of(int n);

 private:
  std::map<int, std::unique_ptr<RealFft>> by_size_;
};

}  // namespace pellium
