#pragma once
// The audio encoder's kernel registry in the checker: every SSE row against
// its plain twin on random data at odd lengths, guard bytes around every
// array.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audioenc/common.h"
#include "audioenc/kernels.h"
#include "audioenc/l3quant.h"
#include "audioenc/loop.h"
#include "audioenc/mdct.h"
#include "audioenc/psyspread.h"
#include "audioenc/psyfft.h"
#include "audioenc/rounding.h"
#include "tests/checkasm/checkasm.h"

namespace checkasm {

// Whether a row must give its twin's floats bit for bit, or within a
// relative tolerance (sums taken in another order).
inline double AudioTolerance(const t_AudioKernelRow &row) {
  switch (row.slot) {
  case A_psy_fft_core:
  case A_fast_dct32:
  case A_subband_window_sum: return 1e-5;
#if defined(__i386__)
  // The x87 plain form keeps extended precision between its steps.
  case A_psy12_unpredictability:
  case A_mdct_long:
  case A_psy_spread: return 1e-5;
#endif
  default: return 0;
  }
}

inline void FillFloats(Fenced &b, std::mt19937 &rng, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  float *f = b.as<float>();
  for (size_t i = 0; i < b.size() / sizeof(float); ++i) f[i] = d(rng);
}

inline bool CloseFloats(const Fenced &a, const Fenced &b, double tol) {
  Fenced &x = const_cast<Fenced &>(a), &y = const_cast<Fenced &>(b);
  const float *p = x.as<float>(), *q = y.as<float>();
  const size_t n = a.size() / sizeof(float);
  // A tolerance is relative to the largest value of the array: a sum in
  // another order moves small results by rounding of the large ones.
  double scale = 1.0;
  for (size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs((double)p[i]));
  for (size_t i = 0; i < n; ++i) {
    if (tol == 0) {
      if (std::memcmp(&p[i], &q[i], sizeof(float)) != 0) return false;
    } else if (!(std::fabs((double)p[i] - q[i]) <= tol * scale)) {
      return false;
    }
  }
  return true;
}

// Lines for the quantiser at step s: random magnitudes from denormal to
// huge, and products just at and beside every kind of edge: the table's
// rounding points, the 0.5 where quantised values leave 0, the end of the
// table at 2047.5, the power path's rounding points up to and past the
// largest codable value 8206, and its cap; either sign, zeros, infinities
// and not-a-number.
inline void QuantiserLines(float *x, int n, float s, std::mt19937 &rng) {
  const float scaled = 32.0f * s;
  auto near = [&](double y) {
    float v = (float)y;
    for (int k = Rand(rng, -3, 3); k < 0; ++k) v = std::nextafter(v, 0.0f);
    for (int k = Rand(rng, -3, 3); k > 0; --k) v = std::nextafter(v, INFINITY);
    return v;
  };
  // Every other call holds the small values that whole groups of lines
  // take in the upper bands (0 to about 5), their rounding points included.
  const bool small = rng() % 2;
  for (int i = 0; i < n; ++i) {
    float v;
    if (small) {
      switch (Rand(rng, 0, 3)) {
      case 0: v = 0.0f; break;
      case 1: v = near((Rand(rng, 0, 300) + 0.5) / scaled); break;
      default: v = std::uniform_real_distribution<float>(0.0f, 300.0f)(rng) / scaled; break;
      }
      x[i] = rng() % 4 == 0 ? -v : v;
      continue;
    }
    switch (Rand(rng, 0, 9)) {
    case 0: v = std::ldexp(1.0f, Rand(rng, -149, 40)) * (1.0f + (rng() % 1000) / 1000.0f); break;
    case 1: v = near((Rand(rng, 0, 2047) + 0.5) / scaled); break;            // table rounding
    case 2: v = near((Rand(rng, 14, 18) + 0.5) / scaled); break;             // 0 to 1 and 1 to 2
    case 3: v = near(2047.5 / scaled); break;                                // end of the table
    case 4: v = near(std::pow(Rand(rng, 22, 8300) + 0.5946, 4.0 / 3.0) / s); break; // power rounding
    case 5: v = near(std::pow(Rand(rng, 8190, 8220) + 0.5946, 4.0 / 3.0) / s); break;
    case 6: v = near(std::pow(100000.0 + Rand(rng, -2, 2), 4.0 / 3.0) / s); break; // the cap
    case 7: {
      static const float kOdd[] = {0.0f, 1e-45f, 1e-40f, 1.1754942e-38f, 3.4e38f, INFINITY, NAN};
      v = kOdd[rng() % 7];
      break;
    }
    default: v = std::uniform_real_distribution<float>(0.0f, 3000.0f)(rng) / scaled; break;
    }
    x[i] = rng() % 4 == 0 ? -v : v;
  }
}

inline std::string CheckAudioRow(const t_AudioKernelRow &row, int iterations, uint32_t seed) {
  t_AudioKernels ref{}, var{};
  FillAudioKernelTable(&ref, 0);
  var = ref;
  row.install(&var);
  const double tol = AudioTolerance(row);
  const char *name = row.name;
  load_sse_masks(); // the vector forms' constants, as the encoder's start loads them
  std::mt19937 rng(seed);
  for (int it = 0; it < iterations; ++it) {
    // The vector forms take multiples of four on aligned arrays; the
    // length is otherwise odd-sized (4 to 1156).
    const int n = 4 * Rand(rng, 1, 289);
    switch (row.slot) {
    case A_vec_product:
    case A_vec_window_convert:
    case A_vec_convert:
    case A_vec_energy:
    case A_vec_ms_rotate: {
      Fenced a(n * 4, 0, 1), b(n * 4, 0, 2), s(n * 2, 2 * Rand(rng, 0, 7), 3);
      FillFloats(a, rng, -32768, 32768), FillFloats(b, rng, -2, 2), Fill(s, rng);
      Fenced o0(n * 4, 0, 4), o1(n * 4, 0, 4), a1(n * 4, 0, 1), b1(n * 4, 0, 2);
      Copy(a1, a), Copy(b1, b);
      const int16_t *si = s.as<int16_t>();
      switch (row.slot) {
      case A_vec_product:
        ref.vec_product(a.as<float>(), b.as<float>(), o0.as<float>(), n);
        var.vec_product(a.as<float>(), b.as<float>(), o1.as<float>(), n);
        break;
      case A_vec_window_convert:
        ref.vec_window_convert(si, b.as<float>(), o0.as<float>(), n);
        var.vec_window_convert(si, b.as<float>(), o1.as<float>(), n);
        break;
      case A_vec_convert:
        ref.vec_convert(si, o0.as<float>(), n);
        var.vec_convert(si, o1.as<float>(), n);
        break;
      case A_vec_energy:
        ref.vec_energy(a.as<float>(), b.as<float>(), o0.as<float>(), n);
        var.vec_energy(a.as<float>(), b.as<float>(), o1.as<float>(), n);
        break;
      default:
        ref.vec_ms_rotate(a.as<float>(), b.as<float>(), n);
        var.vec_ms_rotate(a1.as<float>(), b1.as<float>(), n);
        CHECKASM_GUARDS(a1);
        CHECKASM_GUARDS(b1);
        if (!CloseFloats(a, a1, tol) || !CloseFloats(b, b1, tol)) CHECKASM_FAIL("rotation differs");
        break;
      }
      CHECKASM_GUARDS(o1);
      CHECKASM_GUARDS(s);
      if (!CloseFloats(o0, o1, tol)) CHECKASM_FAIL("output differs");
      break;
    }
    case A_vec_abs_sign: {
      Fenced x(n * 4, 0, 5), a0(n * 4, 0, 6), a1(n * 4, 0, 6), s0(n * 4, 0, 7), s1(n * 4, 0, 7);
      FillFloats(x, rng, -1e4f, 1e4f);
      if (it % 4 == 0) x.as<float>()[0] = -0.0f;
      ref.vec_abs_sign(x.as<float>(), a0.as<float>(), s0.as<int32_t>(), n);
      var.vec_abs_sign(x.as<float>(), a1.as<float>(), s1.as<int32_t>(), n);
      CHECKASM_GUARDS(a1);
      CHECKASM_GUARDS(s1);
      if (!(a0 == a1) || !(s0 == s1)) CHECKASM_FAIL("magnitudes or signs differ");
      break;
    }
    case A_subband_window_sum: {
      Fenced x(512 * 4, 0, 8), w(512 * 4, 0, 9), y0(64 * 4, 0, 10), y1(64 * 4, 0, 10);
      FillFloats(x, rng, -32768, 32767), FillFloats(w, rng, -0.05f, 0.05f);
      const int off = 32 * Rand(rng, 0, 15);
      ref.subband_window_sum(x.as<float>(), off, w.as<float>(), y0.as<float>());
      var.subband_window_sum(x.as<float>(), off, w.as<float>(), y1.as<float>());
      CHECKASM_GUARDS(x);
      CHECKASM_GUARDS(y1);
      if (!CloseFloats(y0, y1, tol)) CHECKASM_FAIL("window sums differ");
      break;
    }
    case A_fast_dct32: {
      Fenced a(32 * 4, 0, 11), o0(32 * 4, 0, 12), o1(32 * 4, 0, 12);
      FillFloats(a, rng, -1e5f, 1e5f);
      ref.fast_dct32(a.as<float>(), o0.as<float>());
      var.fast_dct32(a.as<float>(), o1.as<float>());
      CHECKASM_GUARDS(o1);
      if (!CloseFloats(o0, o1, tol)) CHECKASM_FAIL("transform differs");
      break;
    }
    case A_psy_fft_core: {
      const int N = rng() % 2 ? 1024 : 256;
      Fenced re0(N * 4, 0, 13), im0(N * 4, 0, 14), re1(N * 4, 0, 13), im1(N * 4, 0, 14);
      // Real input (signal type 0), the only kind the models transform.
      FillFloats(re0, rng, -1, 1), std::memset(im0.p(), 0, im0.size());
      Copy(re1, re0), Copy(im1, im0);
      const int type = 0;
      {
        // The wrapper builds the tables of the length on its first call.
        std::vector<float> r(N), i(N);
        psy_fft_core(r.data(), i.data(), N, type);
      }
      ref.psy_fft_core(re0.as<float>(), im0.as<float>(), N, type);
      var.psy_fft_core(re1.as<float>(), im1.as<float>(), N, type);
      CHECKASM_GUARDS(re1);
      CHECKASM_GUARDS(im1);
      if (!CloseFloats(re0, re1, tol) || !CloseFloats(im0, im1, tol)) CHECKASM_FAIL("transform differs");
      break;
    }
    case A_l3_quantize: {
      init_quant_table();
      // Any length, at any float alignment.
      const int m = Rand(rng, 0, 600), off = 4 * Rand(rng, 0, 3);
      const float step = pow_2_quart(Rand(rng, -100, 200));
      Fenced x(m * 4, off, 40), q0(m * 4, off, 41), q1(m * 4, 16 - off, 41);
      QuantiserLines(x.as<float>(), m, step, rng);
      const uint32_t m0 = ref.l3_quantize(x.as<float>(), q0.as<uint32_t>(), m, step);
      const uint32_t m1 = var.l3_quantize(x.as<float>(), q1.as<uint32_t>(), m, step);
      CHECKASM_GUARDS(q1);
      CHECKASM_GUARDS(x);
      if (!(q0 == q1)) CHECKASM_FAIL("quantised values differ");
      if (m0 != m1) CHECKASM_FAIL("largest values differ");
      const uint32_t *q = q0.as<uint32_t>();
      if (m0 != (m ? *std::max_element(q, q + m) : 0u)) CHECKASM_FAIL("largest value is not the largest");
      break;
    }
    case A_mdct_long: {
      Fenced in(36 * 4, 4 * Rand(rng, 0, 3), 42), w(36 * 4, 0, 43), o0(18 * 4, 0, 44), o1(18 * 4, 4, 44);
      FillFloats(in, rng, -40000, 40000), FillFloats(w, rng, 0, 1);
      if (it % 8 == 0) std::memset(in.p(), 0, 36 * 4); // silence, signed zeros included
      if (it % 8 == 1) in.as<float>()[rng() % 36] = -0.0f;
      ref.mdct_long(in.as<float>(), w.as<float>(), mdct_long_cos(), o0.as<float>());
      var.mdct_long(in.as<float>(), w.as<float>(), mdct_long_cos(), o1.as<float>());
      CHECKASM_GUARDS(o1);
      if (!CloseFloats(o0, o1, tol)) CHECKASM_FAIL("transform differs");
      break;
    }
    case A_vec_scale: {
      // Any length at any float alignment, in place too.
      const int m = Rand(rng, 0, 300), oa = 4 * Rand(rng, 0, 3), oo = 4 * Rand(rng, 0, 3);
      Fenced a(m * 4, oa, 53), o0(m * 4, oo, 54), o1(m * 4, oo, 54), a1(m * 4, oa, 53);
      FillFloats(a, rng, -1e5f, 1e5f), Copy(a1, a);
      const float g = std::ldexp(1.0f + (rng() % 1000) / 999.0f, Rand(rng, -20, 20));
      ref.vec_scale(a.as<float>(), g, o0.as<float>(), m);
      var.vec_scale(a.as<float>(), g, o1.as<float>(), m);
      var.vec_scale(a1.as<float>(), g, a1.as<float>(), m);
      CHECKASM_GUARDS(o1);
      CHECKASM_GUARDS(a1);
      if (!CloseFloats(o0, o1, tol) || !CloseFloats(o0, a1, tol)) CHECKASM_FAIL("products differ");
      break;
    }
    case A_vec_power_floor: {
      Fenced r(n * 4, 0, 50), m(n * 4, 0, 51), o0(n * 4, 0, 52), o1(n * 4, 0, 52);
      // Small values, some below the floor and some at it.
      FillFloats(r, rng, -0.05f, 0.05f), FillFloats(m, rng, -0.05f, 0.05f);
      const float floor = 0.0005f;
      for (int i = 0; i < n; i += 7) r.as<float>()[i] = m.as<float>()[i] = 0.0f;
      r.as<float>()[n - 1] = std::sqrt(floor), m.as<float>()[n - 1] = 0.0f;
      if (it % 2) FillFloats(r, rng, -3e4f, 3e4f);
      ref.vec_power_floor(r.as<float>(), m.as<float>(), o0.as<float>(), n, floor);
      var.vec_power_floor(r.as<float>(), m.as<float>(), o1.as<float>(), n, floor);
      CHECKASM_GUARDS(o1);
      if (!CloseFloats(o0, o1, tol)) CHECKASM_FAIL("powers differ");
      break;
    }
    case A_psy_spread: {
      const int m = Rand(rng, 1, 63), stride = ((m + 3) & ~3) + 4 * Rand(rng, 0, 2);
      Fenced t(m * stride * 4, 4 * Rand(rng, 0, 3), 45), e(m * 4, 0, 46), c(m * 4, 4, 47);
      FillFloats(t, rng, 0, 1), FillFloats(e, rng, 0, 1e6f), FillFloats(c, rng, 0, 4e5f);
      for (int k = 0; k < m; ++k) // the rows' padding, and a spreading function's zeros
        for (int b = 0; b < stride; ++b)
          if (b >= m || rng() % 3 == 0) t.as<float>()[k * stride + b] = 0.0f;
      Fenced se0(m * 4, 0, 48), sc0(m * 4, 0, 49), se1(m * 4, 8, 48), sc1(m * 4, 12, 49);
      ref.psy_spread(t.as<float>(), stride, e.as<float>(), c.as<float>(), se0.as<float>(), sc0.as<float>(), m);
      var.psy_spread(t.as<float>(), stride, e.as<float>(), c.as<float>(), se1.as<float>(), sc1.as<float>(), m);
      CHECKASM_GUARDS(se1);
      CHECKASM_GUARDS(sc1);
      if (!CloseFloats(se0, se1, tol) || !CloseFloats(sc0, sc1, tol)) CHECKASM_FAIL("spread values differ");
      break;
    }
    default: { // A_psy12_unpredictability
      const int m = Rand(rng, 1, 513);
      std::vector<Fenced> in, out0, out1;
      for (int k = 0; k < 9; ++k) in.emplace_back(m * 4, 0, 20 + k);
      for (int k = 0; k < 4; ++k) out0.emplace_back(m * 4, 0, 30 + k), out1.emplace_back(m * 4, 0, 30 + k);
      for (auto &b : in) FillFloats(b, rng, -100, 100);
      for (int k : {0, 3, 6}) FillFloats(in[k], rng, 0, 1e4f); // power and magnitudes
      auto lines = [&](std::vector<Fenced> &o) {
        return PsyLines{in[0].as<float>(), in[1].as<float>(), in[2].as<float>(), in[3].as<float>(),
                        in[4].as<float>(), in[5].as<float>(), in[6].as<float>(), in[7].as<float>(),
                        in[8].as<float>(), o[0].as<float>(), o[1].as<float>(), o[2].as<float>(),
                        o[3].as<float>()};
      };
      ref.psy12_unpredictability(lines(out0), m);
      var.psy12_unpredictability(lines(out1), m);
      for (int k = 0; k < 4; ++k) {
        CHECKASM_GUARDS(out1[k]);
        if (!CloseFloats(out0[k], out1[k], tol)) CHECKASM_FAIL("line values differ");
      }
      break;
    }
    }
  }
  return std::string();
}

} // namespace checkasm
