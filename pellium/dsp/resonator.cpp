#include "pellium/dsp/resonator.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "pellium/base/numbers.h"
#include "pellium/dsp/axis.h"
#include "pellium/dsp/constants.h"
#include "pellium/dsp/interp.h"
#include "pellium/dsp/loudness.h"

namespace pellium {

namespace {

// The block product is most of the analysis at many rings. Where the loader
// can pick a version per processor, the two row helpers also come in an
// AVX2 version (four doubles a step instead of two). Both versions add every
// entry in the same order, and neither fuses multiply and add, so they give
// the same results bit for bit. Sanitizer builds keep one version: their
// runtime is not up yet when the loader picks one.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define PELLIUM_WIDE_VERSIONS __attribute__((target_clones("avx2", "default")))
#else
#define PELLIUM_WIDE_VERSIONS
#endif

// z^k by repeated squaring: the error grows with log k, not with k.
std::complex<double> power(std::complex<double> z, long k) {
  std::complex<double> out(1.0, 0.0);
  while (k > 0) {
    if (k & 1) out *= z;
    z *= z;
    k >>= 1;
  }
  return out;
}

// c += x[0] m_0 + x[1] m_1 + x[2] m_2 + x[3] m_3, the four rows m_i lying
// `cols` apart from m; added in that order, entry by entry. cols is a multiple
// of 4; the fixed width of four lets the compiler vectorise at -O2.
PELLIUM_WIDE_VERSIONS void add_four_rows(double* __restrict c, const double* __restrict m, std::size_t cols, const double* __restrict x) {
  const double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  const double* __restrict m1 = m + cols;
  const double* __restrict m2 = m1 + cols;
  const double* __restrict m3 = m2 + cols;
  for (std::size_t k = 0; k < cols; k += 4) {
    c[k] = c[k] + x0 * m[k] + x1 * m1[k] + x2 * m2[k] + x3 * m3[k];
    c[k + 1] = c[k + 1] + x0 * m[k + 1] + x1 * m1[k + 1] + x2 * m2[k + 1] + x3 * m3[k + 1];
    c[k + 2] = c[k + 2] + x0 * m[k + 2] + x1 * m1[k + 2] + x2 * m2[k + 2] + x3 * m3[k + 2];
    c[k + 3] = c[k + 3] + x0 * m[k + 3] + x1 * m1[k + 3] + x2 * m2[k + 3] + x3 * m3[k + 3];
  }
}

// c += x m.
PELLIUM_WIDE_VERSIONS void add_row(double* __restrict c, const double* __restrict m, std::size_t cols, double x) {
  for (std::size_t k = 0; k < cols; k += 4) {
    c[k] = c[k] + x * m[k];
    c[k + 1] = c[k + 1] + x * m[k + 1];
    c[k + 2] = c[k + 2] + x * m[k + 2];
    c[k + 3] = c[k + 3] + x * m[k + 3];
  }
}

}  // namespace

std::vector<double> _ResonatorBank::radius(std::span<const double> u) {
  static constexpr std::array<double, 4> xp = {0.0, 0.1, 0.4, 1.0};
  static constexpr std::array<double, 4> fp = {0.0, 0.2, 0.65, 1.0};
  std::vector<double> out(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) out[i] = interp(u[i], xp, fp);
  return out;
}

_ResonatorBank::_ResonatorBank(double sr, int nb) {
  if (!(sr > 0.0) || nb < 1)
    throw std::invalid_argument("_ResonatorBank: needs a positive rate and at least one ring, got " + repr(sr) +
                                " Hz and " + std::to_string(nb) + " rings");
  const auto nbu = static_cast<std::size_t>(nb);
  const double nbf = static_cast<double>(nb);
  own.resize(nbu);
  weight.resize(nbu);
  std::vector<int> stage(nbu);
  std::vector<double> rho(nbu), tau(nbu), centre(nbu), ulo(nbu), uhi(nbu);
  std::vector<std::complex<double>> pole(nbu);

  for (std::size_t k = 0; k < nbu; ++k) {
    const double kf = static_cast<double>(k);
    const double fl = axis_freq(kf / nbf);
    const double fh = axis_freq((kf + 1.0) / nbf);
    const double fc = axis_freq((kf + 0.5) / nbf);
    centre[k] = fc;

    // Halve while there is room: the highest bands stay at the stream rate.
    const double room = 0.2268 * sr / fh;
    const double st = std::floor(std::log2(std::max(room, 1.0)));
    stage[k] = static_cast<int>(std::clamp(st, 0.0, 7.0));
    const double rate = sr / std::exp2(stage[k]);

    const double fh2 = std::min(fh, 0.45 * rate);
    const double fl2 = std::min(fl, std::sqrt(fl / fh) * fh2);
    const double bw = std::max(fh2 - fl2, MIN_BW);
    own[k] = std::min((fh - fl) / bw, 1.0);

    // 0.6423 rather than sqrt(sqrt(2) - 1): each resonator is widened so that
    // the cascade of two falls 3 dB about bw apart, at the band edges.
    rho[k] = std::exp(-std::numbers::pi * (bw / 0.6423) / rate);
    const double angle = 2.0 * std::numbers::pi * std::sqrt(fl2 * fh2) / rate;
    pole[k] = rho[k] * std::complex<double>(std::cos(angle), std::sin(angle));
    tau[k] = std::clamp(2.0 / fc, 0.008, 0.25);
    ulo[k] = kf / nbf;
    uhi[k] = (kf + 1.0) / nbf;
  }

  // Blend from B weighting at the centre to A weighting at the rim by each
  // ring's middle radius over the top ring's.
  const auto rlo = radius(ulo);
  const auto rhi = radius(uhi);
  const double rmid_top = 0.5 * (default_radius((nbf - 1.0) / nbf) + 1.0);
  for (std::size_t k = 0; k < nbu; ++k) {
    double ta = 0.5 * (rlo[k] + rhi[k]) / rmid_top;
    if (k == 0) ta = 0.0;
    weight[k] = loudness_weight(centre[k], ta);
  }

  for (int s = 0; s < STAGES; ++s) {
    int first = -1, last = -1;
    for (int k = 0; k < nb; ++k) {
      if (stage[static_cast<std::size_t>(k)] != s) continue;
      if (first < 0) first = k;
      last = k;
    }
    if (first < 0) continue;
    const double r = sr / std::exp2(s);
    ResonatorStage st;
    st.lo = first;
    st.hi = last + 1;
    const auto lo = static_cast<std::size_t>(st.lo), hi = static_cast<std::size_t>(st.hi);
    st.p.assign(pole.begin() + static_cast<std::ptrdiff_t>(lo), pole.begin() + static_cast<std::ptrdiff_t>(hi));
    double min_log = 0.0;
    for (std::size_t k = lo; k < hi; ++k) {
      st.q.push_back(1.0 - rho[k]);
      min_log = std::min(min_log, std::log(rho[k]));
    }
    // The block: the stage's shortest resonator time constant, at most 5 ms,
    // at least one sample.
    st.hop = static_cast<int>(trunc_int(std::max(1.0, std::min(1.0 / -min_log, 0.005 * r))));
    const double h = st.hop;
    for (std::size_t i = 0; i < st.p.size(); ++i) {
      const auto ph = power(st.p[i], st.hop);
      st.p_hop.push_back(ph);
      st.mix.push_back(st.q[i] * h * ph);
      st.keep.push_back(std::exp(-(h / r) / tau[lo + i]));
    }
    st.y1.assign(st.p.size(), {0.0, 0.0});
    st.y2.assign(st.p.size(), {0.0, 0.0});
    stages[static_cast<std::size_t>(s)] = std::move(st);
    last_stage = s;
  }
}

std::vector<double> _ResonatorBank::_matrix(const ResonatorStage& st) {
  const auto n = static_cast<std::size_t>(st.rings());
  const auto h = static_cast<std::size_t>(st.hop);
  const std::size_t cols = 4 * n;
  std::vector<double> mat(h * cols);
  for (std::size_t j = 0; j < h; ++j) {
    const std::size_t back = h - 1 - j;
    double* row = &mat[j * cols];
    for (std::size_t i = 0; i < n; ++i) {
      const auto pw = power(st.p[i], static_cast<long>(back));
      const auto e1 = 2.0 * st.q[i] * pw;
      const auto e2 = 2.0 * st.q[i] * st.q[i] * static_cast<double>(back + 1) * pw;
      row[i] = e1.real();
      row[n + i] = e1.imag();
      row[2 * n + i] = e2.real();
      row[3 * n + i] = e2.imag();
    }
  }
  return mat;
}

void _ResonatorBank::run(int s, std::span<const double> sig, std::span<double> pw) {
  if (s < 0 || s >= STAGES) throw std::invalid_argument("_ResonatorBank::run: stage out of 0..7: " + std::to_string(s));
  auto& slot = stages[static_cast<std::size_t>(s)];
  if (!slot || sig.empty()) return;
  ResonatorStage& st = *slot;
  if (pw.size() < static_cast<std::size_t>(st.hi))
    throw std::invalid_argument("_ResonatorBank::run: power array shorter than the ring count");

  const auto h = static_cast<std::size_t>(st.hop);
  x_.assign(st.carry.begin(), st.carry.end());
  x_.insert(x_.end(), sig.begin(), sig.end());
  const std::size_t nh = x_.size() / h;
  st.carry.assign(x_.begin() + static_cast<std::ptrdiff_t>(nh * h), x_.end());
  if (nh == 0) return;
  if (st.mat.empty()) st.mat = _matrix(st);

  const auto n = static_cast<std::size_t>(st.rings());
  const std::size_t cols = 4 * n;

  // c = X . mat, X being the nh x H matrix of whole blocks. Each row of c
  // takes four samples per pass over the matrix rows, so it is loaded and
  // stored once per four products; the inner loop runs over the columns in
  // fours (cols is always 4n), a fixed width the compiler vectorises at -O2.
  // Every entry is still summed in sample order, as the plain product would.
  c_.assign(nh * cols, 0.0);
  const double* mat = st.mat.data();
  for (std::size_t j = 0; j < nh; ++j) {
    double* crow = &c_[j * cols];
    const double* xr = &x_[j * h];
    std::size_t t = 0;
    for (; t + 4 <= h; t += 4) add_four_rows(crow, mat + t * cols, cols, xr + t);
    for (; t < h; ++t) add_row(crow, mat + t * cols, cols, xr[t]);
  }

  re1_.resize(n);
  im1_.resize(n);
  re2_.resize(n);
  im2_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    re1_[i] = st.y1[i].real();
    im1_[i] = st.y1[i].imag();
    re2_[i] = st.y2[i].real();
    im2_[i] = st.y2[i].imag();
  }
  double* band = pw.data() + st.lo;
  for (std::size_t j = 0; j < nh; ++j) {
    const double* c = &c_[j * cols];
    for (std::size_t i = 0; i < n; ++i) {
      const double phr = st.p_hop[i].real(), phi = st.p_hop[i].imag();
      const double mxr = st.mix[i].real(), mxi = st.mix[i].imag();
      const double y1r = re1_[i], y1i = im1_[i], y2r = re2_[i], y2i = im2_[i];
      // y2 <- p^H y2 + mix y1 + c2 (with the y1 before this block), then
      // y1 <- p^H y1 + c1.
      const double n2r = ((phr * y2r - phi * y2i) + (mxr * y1r - mxi * y1i)) + c[2 * n + i];
      const double n2i = ((phr * y2i + phi * y2r) + (mxr * y1i + mxi * y1r)) + c[3 * n + i];
      re1_[i] = (phr * y1r - phi * y1i) + c[i];
      im1_[i] = (phr * y1i + phi * y1r) + c[n + i];
      re2_[i] = n2r;
      im2_[i] = n2i;
      const double keep = st.keep[i];
      band[i] = band[i] * keep;
      band[i] = band[i] + 0.5 * (1.0 - keep) * (n2r * n2r + n2i * n2i);
    }
  }
  // Decayed states become exact zeros, so long silences never run on
  // subnormal numbers. The magnitude test is on the square (|y| < 1e-30 as
  // |y|^2 < 1e-60): hypot per ring and block cost a tenth of the bank's time.
  auto settle = [](double re, double im) {
    return re * re + im * im < 1e-60 ? std::complex<double>(0.0, 0.0) : std::complex<double>(re, im);
  };
  for (std::size_t i = 0; i < n; ++i) {
    st.y1[i] = settle(re1_[i], im1_[i]);
    st.y2[i] = settle(re2_[i], im2_[i]);
  }
}

}  // namespace pellium
