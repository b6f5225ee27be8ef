/*
 * Runs real transforms through FFTW plans that are tied to buffers owned by each RealFft. A call
 * copies its input into those buffers, executes the plan and copies the result out, so the
 * caller's arrays need no special alignment, but two calls on one object must not overlap.
 * Creating and destroying plans takes the program-wide planner lock, while executing them does
 * not. RealFfts keeps one such object per size.
 */
#include "pellium/dsp/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace pellium {

namespace {

// FFTW's planner (plan creation and destruction) keeps global state; only
// executing a finished plan is safe from several threads.
std::mutex& planner_lock() {
  // A local static is built on first use, and the language makes that safe between threads, so
  // transforms can also be made during static initialisation.
  static std::mutex m;
  return m;
}

struct FftwFree {
  // Memory from fftw_malloc has to go back through fftw_free, not delete or free.
  void operator()(void* p) const { fftw_free(p); }
};

}  // namespace

struct RealFft::Impl {
  std::unique_ptr<double, FftwFree> real;
  std::unique_ptr<fftw_complex, FftwFree> freq;
  fftw_plan fwd = nullptr;
  fftw_plan inv = nullptr;
};

RealFft::RealFft(int n) : n_(n) {
  if (n < 1) throw std::invalid_argument("RealFft: size must be at least 1, got " + std::to_string(n));
  // Built in a local first: if a later step throws, the destructor of RealFft does not run, and
  // this pointer frees the buffers.
  auto impl = std::make_unique<Impl>();
  const auto nb = static_cast<std::size_t>(n / 2 + 1);
  impl->real.reset(static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<std::size_t>(n))));
  impl->freq.reset(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * nb)));
  if (!impl->real || !impl->freq) throw std::bad_alloc();
  {
    std::lock_guard<std::mutex> g(planner_lock());
    // FFTW_ESTIMATE: no timing runs, so the plan (and its rounding) is the
    // same on every run and planning costs next to nothing.
    impl->fwd = fftw_plan_dft_r2c_1d(n, impl->real.get(), impl->freq.get(), FFTW_ESTIMATE);
    impl->inv = fftw_plan_dft_c2r_1d(n, impl->freq.get(), impl->real.get(), FFTW_ESTIMATE);
    // Impl does not destroy plans by itself, so a plan that did succeed is dropped here, with the
    // planner lock still held.
    if (!impl->fwd || !impl->inv) {
      if (impl->fwd) fftw_destroy_plan(impl->fwd);
      if (impl->inv) fftw_destroy_plan(impl->inv);
      throw std::runtime_error("FFTW could not plan a transform of size " + std::to_string(n));
    }
  }
  impl_ = std::move(impl);
}

RealFft::~RealFft() {
  std::lock_guard<std::mutex> g(planner_lock());
  // The plans go first; the buffers they point to are freed afterwards, when impl_ is destroyed.
  fftw_destroy_plan(impl_->fwd);
  fftw_destroy_plan(impl_->inv);
}

void RealFft::forward(std::span<const double> in, std::span<std::complex<double>> out) {
  if (in.size() != static_cast<std::size_t>(n_) || out.size() != static_cast<std::size_t>(bins()))
    throw std::invalid_argument("RealFft::forward: wrong array length");
  std::copy(in.begin(), in.end(), impl_->real.get());
  fftw_execute(impl_->fwd);
  const fftw_complex* s = impl_->freq.get();
  for (std::size_t b = 0; b < out.size(); ++b) out[b] = {s[b][0], s[b][1]};
}

std::vector<std::complex<double>> RealFft::forward(std::span<const double> in) {
  if (in.size() > static_cast<std::size_t>(n_))
    throw std::invalid_argument("RealFft::forward: more values than the transform size");
  std::vector<std::complex<double>> out(static_cast<std::size_t>(bins()));
  double* r = impl_->real.get();
  std::copy(in.begin(), in.end(), r);
  // The buffer still holds values from the previous call, so the tail must be cleared each time.
  std::fill(r + in.size(), r + n_, 0.0);
  fftw_execute(impl_->fwd);
  const fftw_complex* s = impl_->freq.get();
  for (std::size_t b = 0; b < out.size(); ++b) out[b] = {s[b][0], s[b][1]};
  return out;
}

void RealFft::inverse(std::span<const std::complex<double>> in, std::span<double> out) {
  if (in.size() != static_cast<std::size_t>(bins()) || out.size() != static_cast<std::size_t>(n_))
    throw std::invalid_argument("RealFft::inverse: wrong array length");
  fftw_complex* s = impl_->freq.get();
  for (std::size_t b = 0; b < in.size(); ++b) {
    s[b][0] = in[b].real();
    s[b][1] = in[b].imag();
  }
  // The bins a real signal cannot have: FFTW's result would otherwise depend
  // on them, numpy's does not.
  s[0][1] = 0.0;
  // For n = 8 the last bin, 4, must be real. For n = 7 the last bin, 3, may have an imaginary part
  // and is left alone.
  if (n_ % 2 == 0) s[n_ / 2][1] = 0.0;
  fftw_execute(impl_->inv);  // may overwrite the bins; they are a copy
  // FFTW leaves out the 1/n factor, so a forward and inverse pair would otherwise return n times
  // the input.
  const double scale = 1.0 / n_;
  const double* r = impl_->real.get();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = r[i] * scale;
}

std::vector<double> RealFft::inverse(std::span<const std::complex<double>> in) {
  std::vector<double> out(static_cast<std::size_t>(n_));
  inverse(in, out);
  return out;
}

RealFft& RealFfts::of(int n) {
  auto it = by_size_.find(n);
  // The object is made before the entry is added, so a size that throws leaves the map unchanged.
  // References handed out stay valid as other sizes are added.
  if (it == by_size_.end()) it = by_size_.emplace(n, std::make_unique<RealFft>(n)).first;
  return *it->second;
}

}  // namespace pellium
