#include "pellium/dsp/resonator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Where the loader can pick a version of a function per processor, the
// bank's two loops also come in versions for processors with AVX2 (four
// doubles a step instead of two) and, for the block product, fused
// multiply-add. Sanitizer builds keep one version: their runtime is not up
// yet when the loader picks one.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define PELLIUM_PROCESSOR_VERSIONS 1
#define PELLIUM_WIDE_VERSIONS __attribute__((target_clones("avx2", "default")))
#else
#define PELLIUM_PROCESSOR_VERSIONS 0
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

// acc + a b, fused or not.
template <bool Fused>
[[gnu::always_inline]] inline double multiply_add(double acc, double a, double b) {
  if constexpr (Fused)
    return std::fma(a, b, acc);
  else
    return acc + a * b;
}

// The product of whole blocks and the block matrix, c = X . mat, is most of
// the analysis at many rings. It goes by strips of W columns, and down each
// strip by tiles of J blocks whose sums stay in registers over all H samples:
// each matrix entry is loaded once per J blocks, and the strip (H x W) stays
// in the first-level cache while the tiles pass down it, so the matrix comes
// from memory once per call. Each entry is the sum over the samples in sample
// order, from zero, as in the plain product. In the version for processors
// with fused multiply-add (Fused here) the steps are fused, rounding once
// instead of twice, so it differs from the plain product by rounding only.
//
// c: the J x W tile (rows `cols` apart); x: the J blocks (rows h apart); m:
// the W columns of the matrix (rows `ldm` apart).
template <bool Fused, std::size_t J, std::size_t W>
[[gnu::always_inline]] inline void product_tile(double* __restrict c, const double* __restrict x,
                                                const double* __restrict m, std::size_t h, std::size_t cols,
                                                std::size_t ldm) {
  double acc[J][W] = {};
  for (std::size_t t = 0; t < h; ++t) {
    const double* __restrict row = m + t * ldm;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < J; ++j) {
      const double xt = x[j * h + t];
#pragma GCC unroll 8
      for (std::size_t k = 0; k < W; ++k) acc[j][k] = multiply_add<Fused>(acc[j][k], xt, row[k]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t j = 0; j < J; ++j)
#pragma GCC unroll 8
    for (std::size_t k = 0; k < W; ++k) c[j * cols + k] = acc[j][k];
}

// Four doubles, as one AVX2 register or two SSE2 ones. Loaded and stored
// through memcpy (the arrays are not aligned to vectors); never passed by
// value (the ABI differs without AVX).
using Double4 = double __attribute__((vector_size(32)));

// The last J (1 to 3) blocks: too few to pay for reading the matrix down its
// columns, so the matrix goes by in its own order, eight rows a pass, while
// the J rows of c stay in the first-level cache. Each entry is still summed
// in sample order.
template <std::size_t J>
[[gnu::always_inline]] inline void product_rows(double* c, const double* x, const double* m, std::size_t h,
                                                std::size_t cols, std::size_t ldm) {
  std::fill(c, c + J * cols, 0.0);
  std::size_t t = 0;
  for (; t + 8 <= h; t += 8) {
    const double* mt = m + t * ldm;
    for (std::size_t k = 0; k < cols; k += 4) {
      Double4 r[8];
#pragma GCC unroll 8
      for (std::size_t i = 0; i < 8; ++i) std::memcpy(&r[i], mt + i * ldm + k, sizeof r[i]);
#pragma GCC unroll 3
      for (std::size_t j = 0; j < J; ++j) {
        const double* xj = x + j * h + t;
        Double4 acc;
        std::memcpy(&acc, c + j * cols + k, sizeof acc);
#pragma GCC unroll 8
        for (std::size_t i = 0; i < 8; ++i) acc = acc + xj[i] * r[i];
        std::memcpy(c + j * cols + k, &acc, sizeof acc);
      }
    }
  }
  for (; t < h; ++t) {
    const double* mt = m + t * ldm;
    for (std::size_t k = 0; k < cols; k += 4) {
      Double4 r;
      std::memcpy(&r, mt + k, sizeof r);
#pragma GCC unroll 3
      for (std::size_t j = 0; j < J; ++j) {
        Double4 acc;
        std::memcpy(&acc, c + j * cols + k, sizeof acc);
        acc = acc + x[j * h + t] * r;
        std::memcpy(c + j * cols + k, &acc, sizeof acc);
      }
    }
  }
}

// c (nh x cols) = X (nh x h) . m (h x cols), every array row-major, cols a
// multiple of 4; X and c are packed, the rows of m lie ldm apart. Blocks four
// at a time go down strips of eight columns; the last one to three blocks go
// across the rows.
template <bool Fused>
[[gnu::always_inline]] inline void product(double* c, const double* x, const double* m, std::size_t nh, std::size_t h,
                                           std::size_t cols, std::size_t ldm) {
  const std::size_t nh4 = nh & ~std::size_t{3};
  if (nh4 > 0) {
    std::size_t k = 0;
    for (; k + 8 <= cols; k += 8)
      for (std::size_t j = 0; j < nh4; j += 4) product_tile<Fused, 4, 8>(c + j * cols + k, x + j * h, m + k, h, cols, ldm);
    if (k < cols)
      for (std::size_t j = 0; j < nh4; j += 4) product_tile<Fused, 4, 4>(c + j * cols + k, x + j * h, m + k, h, cols, ldm);
  }
  double* ct = c + nh4 * cols;
  const double* xt = x + nh4 * h;
  switch (nh - nh4) {
    case 3: product_rows<3>(ct, xt, m, h, cols, ldm); break;
    case 2: product_rows<2>(ct, xt, m, h, cols, ldm); break;
    case 1: product_rows<1>(ct, xt, m, h, cols, ldm); break;
    default: break;
  }
}

#if PELLIUM_PROCESSOR_VERSIONS
__attribute__((target("default"))) void block_product(double* __restrict c, const double* __restrict x,
                                                      const double* __restrict m, std::size_t nh, std::size_t h,
                                                      std::size_t cols, std::size_t ldm) {
  product<false>(c, x, m, nh, h, cols, ldm);
}
__attribute__((target("avx2,fma"))) void block_product(double* __restrict c, const double* __restrict x,
                                                       const double* __restrict m, std::size_t nh, std::size_t h,
                                                       std::size_t cols, std::size_t ldm) {
  product<true>(c, x, m, nh, h, cols, ldm);
}
#else
void block_product(double* __restrict c, const double* __restrict x, const double* __restrict m, std::size_t nh,
                   std::size_t h, std::size_t cols, std::size_t ldm) {
  product<false>(c, x, m, nh, h, cols, ldm);
}
#endif

// The rings' values in separate arrays of n entries each, so that the
// block updates of neighbouring rings go side by side in vector registers.
struct RingLanes {
  double* y1r;
  double* y1i;
  double* y2r;
  double* y2i;
  const double* phr;  // p^H
  const double* phi;
  const double* mxr;  // mix
  const double* mxi;
  const double* keep;
  const double* gain;  // 0.5 (1 - keep)
  const double* q;
};

// Advances the rings from ring r over one block whose product rows are c
// (c1: real parts, then imaginary parts) and d (c2 over q, the same way): y2
// <- p^H y2 + mix y1 + q d (with the y1 before this block), then y1 <- p^H y1
// + c1, and the power takes the block's last output. T is double (one ring)
// or a vector of doubles (as many rings); each lane's arithmetic is the same
// as on its own.
template <typename T>
[[gnu::always_inline]] inline void advance_rings(const RingLanes& v, const double* c, const double* d, std::size_t n,
                                                 double* band, std::size_t r) {
  T phr, phi, mxr, mxi, y1r, y1i, y2r, y2i, c1r, c1i, d2r, d2i, keep, gain, q, b;
  std::memcpy(&phr, v.phr + r, sizeof(T));
  std::memcpy(&phi, v.phi + r, sizeof(T));
  std::memcpy(&mxr, v.mxr + r, sizeof(T));
  std::memcpy(&mxi, v.mxi + r, sizeof(T));
  std::memcpy(&y1r, v.y1r + r, sizeof(T));
  std::memcpy(&y1i, v.y1i + r, sizeof(T));
  std::memcpy(&y2r, v.y2r + r, sizeof(T));
  std::memcpy(&y2i, v.y2i + r, sizeof(T));
  std::memcpy(&c1r, c + r, sizeof(T));
  std::memcpy(&c1i, c + n + r, sizeof(T));
  std::memcpy(&d2r, d + r, sizeof(T));
  std::memcpy(&d2i, d + n + r, sizeof(T));
  std::memcpy(&keep, v.keep + r, sizeof(T));
  std::memcpy(&gain, v.gain + r, sizeof(T));
  std::memcpy(&q, v.q + r, sizeof(T));
  std::memcpy(&b, band + r, sizeof(T));
  const T n2r = ((phr * y2r - phi * y2i) + (mxr * y1r - mxi * y1i)) + q * d2r;
  const T n2i = ((phr * y2i + phi * y2r) + (mxr * y1i + mxi * y1r)) + q * d2i;
  const T n1r = (phr * y1r - phi * y1i) + c1r;
  const T n1i = (phr * y1i + phi * y1r) + c1i;
  b = b * keep;
  b = b + gain * (n2r * n2r + n2i * n2i);
  std::memcpy(v.y1r + r, &n1r, sizeof(T));
  std::memcpy(v.y1i + r, &n1i, sizeof(T));
  std::memcpy(v.y2r + r, &n2r, sizeof(T));
  std::memcpy(v.y2i + r, &n2i, sizeof(T));
  std::memcpy(band + r, &b, sizeof(T));
}

// The block updates of all n rings over nh blocks, whose c1 rows are the
// first nh rows of c and whose c2-over-q rows the next nh (rows `cols`
// apart): block by block (each depends on the one before) and across the
// rings (independent of each other) four at a time, then one at a time.
PELLIUM_WIDE_VERSIONS void advance(const RingLanes& v, const double* c, std::size_t nh, std::size_t n,
                                   std::size_t cols, double* band) {
  for (std::size_t j = 0; j < nh; ++j) {
    const double* cj = c + j * cols;
    const double* dj = c + (nh + j) * cols;
    std::size_t r = 0;
    for (; r + 4 <= n; r += 4) advance_rings<Double4>(v, cj, dj, n, band, r);
    for (; r < n; ++r) advance_rings<double>(v, cj, dj, n, band, r);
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

  // What sample t of a block adds to y2 (the matrix's e2 columns) is what it
  // adds to y1 (the e1 columns) times q (H - t). So c = X' . E1, with E1 the
  // first 2n columns of the matrix (rounded up to whole fours, which the
  // matrix always has) and X' the nh blocks followed by the same blocks with
  // each sample times H - t: the first nh rows of c are c1, the next nh are
  // c2 over q. Half the matrix comes from memory, for twice the rows.
  const std::size_t cols = (2 * n + 3) & ~std::size_t{3};
  x_.resize(2 * nh * h);
  for (std::size_t j = 0; j < nh; ++j)
    for (std::size_t t = 0; t < h; ++t) x_[(nh + j) * h + t] = x_[j * h + t] * static_cast<double>(h - t);
  c_.resize(2 * nh * cols);
  block_product(c_.data(), x_.data(), st.mat.data(), 2 * nh, h, cols, 4 * n);

  lanes_.resize(11 * n);
  double* lane = lanes_.data();
  const RingLanes v{lane,         lane + n,     lane + 2 * n, lane + 3 * n, lane + 4 * n,  lane + 5 * n,
                    lane + 6 * n, lane + 7 * n, lane + 8 * n, lane + 9 * n, lane + 10 * n};
  for (std::size_t i = 0; i < n; ++i) {
    v.y1r[i] = st.y1[i].real();
    v.y1i[i] = st.y1[i].imag();
    v.y2r[i] = st.y2[i].real();
    v.y2i[i] = st.y2[i].imag();
    lane[4 * n + i] = st.p_hop[i].real();
    lane[5 * n + i] = st.p_hop[i].imag();
    lane[6 * n + i] = st.mix[i].real();
    lane[7 * n + i] = st.mix[i].imag();
    lane[8 * n + i] = st.keep[i];
    lane[9 * n + i] = 0.5 * (1.0 - st.keep[i]);
    lane[10 * n + i] = st.q[i];
  }
  advance(v, c_.data(), nh, n, cols, pw.data() + st.lo);
  // Decayed states become exact zeros, so long silences never run on
  // subnormal numbers. The magnitude test is on the square (|y| < 1e-30 as
  // |y|^2 < 1e-60): hypot per ring and block cost a tenth of the bank's time.
  auto settle = [](double re, double im) {
    return re * re + im * im < 1e-60 ? std::complex<double>(0.0, 0.0) : std::complex<double>(re, im);
  };
  for (std::size_t i = 0; i < n; ++i) {
    st.y1[i] = settle(v.y1r[i], v.y1i[i]);
    st.y2[i] = settle(v.y2r[i], v.y2i[i]);
  }
}

}  // namespace pellium
