// Spectral transforms of the psychoacoustic models.
#include "audioenc/psyfft.h"
#include "audioenc/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

std::vector<std::complex<double>> Dft(const std::vector<double> &x, int sign) {
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<double>> X(n);
  for (int k = 0; k < n; k++) {
    std::complex<double> s = 0;
    for (int i = 0; i < n; i++) s += x[i] * std::polar(1.0, sign * 2 * kPi * ((static_cast<long>(k) * i) % n) / n);
    X[k] = s;
  }
  return X;
}

struct Spectrum {
  std::vector<float> re, im, pw;
};

Spectrum Transform(const std::vector<double> &x, int mode = 2) {
  const int n = static_cast<int>(x.size());
  Spectrum s{std::vector<float>(n), std::vector<float>(n, 123.0f), std::vector<float>(n, -1.0f)};
  for (int i = 0; i < n; i++) s.re[i] = static_cast<float>(x[i]);
  psy_fft(s.re.data(), s.im.data(), s.pw.data(), n, 0, mode);
  return s;
}

} // namespace

TEST(PsyFft, BitReverse) {
  EXPECT_EQ(bit_reverse(1, 10), 512);
  EXPECT_EQ(bit_reverse(3, 8), 192);
  EXPECT_EQ(bit_reverse(0x2AA, 10), 0x155);
  EXPECT_EQ(bit_reverse(6, 3), 3);
  EXPECT_EQ(bit_reverse(0xFF5, 4), 0xA); // only the low bits count
  for (int v = 0; v < 1024; v++) EXPECT_EQ(bit_reverse(bit_reverse(v, 10), 10), v);
}

TEST(PsyFft, ImpulseConstantAndCosine) {
  for (int n : {1024, 256}) {
    std::vector<double> imp(n, 0.0), one(n, 1.0), cs(n);
    imp[0] = 1.0;
    for (int i = 0; i < n; i++) cs[i] = std::cos(2 * kPi * 5 * i / n);
    const Spectrum a = Transform(imp), b = Transform(one), c = Transform(cs);
    for (int k = 0; k < n; k++) {
      EXPECT_NEAR(a.re[k], 1.0, 1e-6);
      EXPECT_NEAR(a.im[k], 0.0, 1e-6);
      EXPECT_NEAR(b.re[k], k == 0 ? n : 0.0, 1e-4);
      EXPECT_NEAR(b.im[k], 0.0, 1e-4);
      const bool line = k == 5 || k == n - 5;
      EXPECT_NEAR(c.re[k], line ? n / 2.0 : 0.0, 2e-4 * n) << k;
      EXPECT_NEAR(c.im[k], 0.0, 2e-4 * n) << k;
    }
    EXPECT_NEAR(c.re[5], n / 2.0, 1e-3);
  }
}

// Forward sign: a sine sin(2 pi 3 n / N) has X[3] = -i N / 2.
TEST(PsyFft, ForwardSignAndRandomInputs) {
  const int saved = sse_present;
  for (int path = 0; path < 2; path++) {
  sse_present = path;
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> d(-32768.0, 32767.0);
  for (int n : {256, 1024}) {
    std::vector<double> sn(n);
    for (int i = 0; i < n; i++) sn[i] = std::sin(2 * kPi * 3 * i / n);
    const Spectrum s = Transform(sn);
    EXPECT_NEAR(s.im[3], -n / 2.0, 1e-3);
    EXPECT_NEAR(s.im[n - 3], n / 2.0, 1e-3);
    for (int seed = 0; seed < 3; seed++) {
      std::vector<double> x(n);
      double e = 0.0;
      for (double &v : x) {
        v = static_cast<float>(d(rng));
        e += v * v;
      }
      const auto ref = Dft(x, -1);
      const Spectrum r = Transform(x);
      const double tol = 1e-5 * std::sqrt(e * n);
      for (int k = 0; k < n; k++) {
        ASSERT_NEAR(r.re[k], ref[k].real(), tol) << n << " " << k;
        ASSERT_NEAR(r.im[k], ref[k].imag(), tol) << n << " " << k;
        const double p = static_cast<double>(r.re[k]) * r.re[k] + static_cast<double>(r.im[k]) * r.im[k];
        ASSERT_NEAR(r.pw[k], std::max(p, 0.0005), 1e-5 * p + 1e-3);
      }
    }
  }
  }
  sse_present = saved;
}

// The 4-wide core against its plain twin: many seeds, both lengths, inputs
// of every scale. Both round each product and sum to single precision in the
// same order, so they agree exactly where floats are evaluated as floats.
TEST(PsyFft, FourWideCoreMatchesPlain) {
  std::mt19937 rng(21);
  for (int n : {256, 1024}) {
    for (int seed = 0; seed < 40; seed++) {
      const double scale = std::pow(10.0, seed % 9 - 2);
      std::uniform_real_distribution<float> d(static_cast<float>(-scale), static_cast<float>(scale));
      // The 4-wide form takes arrays at any placement.
      const int sh = seed % 3;
      std::vector<float> r1(n), i1(n, 5.0f), r2b(n + 3), i2b(n + 3, -5.0f);
      float *r2 = r2b.data() + sh, *i2 = i2b.data() + (seed / 3) % 3;
      double e = 0.0;
      for (int k = 0; k < n; k++) {
        r1[k] = r2[k] = d(rng);
        e += static_cast<double>(r1[k]) * r1[k];
      }
      psy_fft_core_plain(r1.data(), i1.data(), n, 0);
      psy_fft_core_sse(r2, i2, n, 0);
      const double tol = 1e-6 * std::sqrt(e * n) + 1e-30;
      for (int k = 0; k < n; k++) {
#if defined(__x86_64__)
        ASSERT_EQ(r1[k], r2[k]) << n << " " << seed << " " << k;
        ASSERT_EQ(i1[k], i2[k]) << n << " " << seed << " " << k;
#endif
        ASSERT_NEAR(r1[k], r2[k], tol) << n << " " << seed << " " << k;
        ASSERT_NEAR(i1[k], i2[k], tol) << n << " " << seed << " " << k;
      }
    }
  }
}

TEST(PsyFft, PowerFloorAndModes) {
  const Spectrum z = Transform(std::vector<double>(1024, 0.0));
  for (int k = 0; k < 1024; k++) {
    EXPECT_EQ(z.pw[k], 0.0005f);
    EXPECT_EQ(z.re[k], 0.0f);
  }
  // Mode 3 leaves the power alone.
  const Spectrum m = Transform(std::vector<double>(256, 1.0), 3);
  for (float v : m.pw) EXPECT_EQ(v, -1.0f);
}

TEST(PsyFft, SecondLengthLeavesFirstUntouched) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> d(-1000.0, 1000.0);
  std::vector<double> x(1024), y(256);
  for (double &v : x) v = d(rng);
  for (double &v : y) v = d(rng);
  const Spectrum a = Transform(x);
  Transform(y);
  const Spectrum b = Transform(x);
  EXPECT_EQ(a.re, b.re);
  EXPECT_EQ(a.im, b.im);
}

TEST(PsyFft, UnsupportedLengthTransformsNothing) {
  std::vector<float> re(16), im(16, 0.0f), pw(16);
  for (int i = 0; i < 16; i++) re[i] = static_cast<float>(i);
  testing::internal::CaptureStdout();
  psy_fft(re.data(), im.data(), pw.data(), 16, 0, 2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\nfft length can not be implemented without setting the tables"
            "\nOnly fft lengths of 1024 and 256 bit reversal tables are available!");
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(re[i], static_cast<float>(i));
    EXPECT_EQ(pw[i], std::max(static_cast<float>(i * i), 0.0005f));
  }
}

// The fixed-point transform scales by 1/4 in its first stage and halves in
// every further one, and leaves bit-reversed order with the core's sign; with
// the forward flag its last stage keeps the scale and conjugates.
TEST(FftFixed, MatchesScaledFloatTransform) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> d(-8000, 8000);
  for (int n : {256, 1024}) {
    const int L = n == 1024 ? 10 : 8;
    for (int fwd = 0; fwd < 2; fwd++) {
      std::vector<int16_t> re(n), im(n, 777);
      std::vector<double> x(n);
      for (int i = 0; i < n; i++) x[i] = re[i] = static_cast<int16_t>(d(rng));
      reset_fft_fixed();
      fft_fixed(re.data(), im.data(), n, L - 2, fwd, 0);
      const auto ref = Dft(x, -1);
      const double scale = fwd ? 2.0 / n : 1.0 / n;
      double se = 0.0, sr = 0.0, worst = 0.0;
      for (int p = 0; p < n; p++) {
        const int k = bit_reverse(p, L);
        // Without the forward flag the core's opposite sign: the conjugate.
        const double er = ref[k].real() * scale, ei = (fwd ? 1 : -1) * ref[k].imag() * scale;
        const double e2 = (re[p] - er) * (re[p] - er) + (im[p] - ei) * (im[p] - ei);
        se += e2;
        sr += er * er + ei * ei;
        worst = std::max(worst, std::sqrt(e2));
      }
      // Truncating products and halvings cost a few units per stage.
      const double rms = std::sqrt(se / n);
      EXPECT_LT(rms, 1.0 + L * (fwd + 1)) << n << " fwd " << fwd;
      EXPECT_LT(worst, 4.0 * L * (fwd + 1)) << n << " fwd " << fwd;
      EXPECT_GT(std::sqrt(sr / n), 25.0 * rms) << n << " fwd " << fwd;
    }
  }
}

TEST(FftFixed, Messages) {
  std::vector<int16_t> re(256, 100), im(256, 0);
  testing::internal::CaptureStdout();
  fft_fixed(re.data(), im.data(), 256, 6, 0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "signal type not supported\n");
  for (int16_t v : re) EXPECT_EQ(v, 100);
  testing::internal::CaptureStdout();
  fft_fixed(re.data(), im.data(), 256, 6, 1, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Forward fft supported only for real input\n");
  // A stage count past the length's stages is held to them.
  std::vector<int16_t> a(256), b(256, 0), c(256), e(256, 0);
  for (int i = 0; i < 256; i++) a[i] = c[i] = static_cast<int16_t>((i * 37) % 2001 - 1000);
  fft_fixed(a.data(), b.data(), 256, 6, 1, 0);
  fft_fixed(c.data(), e.data(), 256, 60, 1, 0);
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, e);
}

// The offered complex radix-4 transforms: forward in digit-reversed order
// (the index tables give each bin's place), inverse back to N times the input.
TEST(ComplexRadix4, ForwardInverseAndIndexTables) {
  EXPECT_EQ(cfft4_index(512), nullptr);
  cfft4_build_index(512);
  cfft4_build_index(1024);
  cfft4_build_index(300);
  EXPECT_EQ(cfft4_index(300), nullptr);
  for (int n : {512, 1024}) {
    const int *idx = cfft4_index(n);
    ASSERT_NE(idx, nullptr);
    std::vector<int> seen(n, 0);
    for (int v = 0; v < n; v++) seen[idx[v]]++;
    for (int c : seen) EXPECT_EQ(c, 1);
    EXPECT_EQ(idx[3], n / 4 * 3 + n / 16); // bin 3 = 4 * 1 - 1: inner place of 1
  }
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int n : {64, 128, 256, 512, 1024}) {
    std::vector<float> x(2 * n), y;
    for (float &v : x) v = d(rng);
    y = x;
    cfft4_forward(y.data(), n);
    // Place of bin v, built the same way for every size.
    std::function<int(int, int)> pos = [&](int v, int m) -> int {
      if (m <= 32) return v;
      const int q = m / 4, r = v % 4;
      return q * r + pos(r == 3 ? (v / 4 + 1) % q : v / 4, q);
    };
    for (int k = 0; k < n; k += 7) {
      std::complex<double> s = 0;
      for (int i = 0; i < n; i++) s += std::complex<double>(x[2 * i], x[2 * i + 1]) * std::polar(1.0, -2 * kPi * ((static_cast<long>(k) * i) % n) / n);
      const int p = pos(k, n);
      if (n >= 512) {
        EXPECT_EQ(p, cfft4_index(n)[k]);
      }
      EXPECT_NEAR(y[2 * p], s.real(), 1e-4 * std::sqrt(n)) << n << " bin " << k;
      EXPECT_NEAR(y[2 * p + 1], s.imag(), 1e-4 * std::sqrt(n)) << n << " bin " << k;
    }
    cfft4_inverse(y.data(), n);
    for (int i = 0; i < 2 * n; i++) ASSERT_NEAR(y[i] / n, x[i], 1e-5) << n << " " << i;
  }
}

// The 4-wide core also takes a complex input (type 2) and a purely imaginary
// one (type 1); the core's result is the transform with the positive exponent
// in bit-reversed order.
TEST(PsyFft, FourWideCoreComplexAndImaginaryInputs) {
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> d(-100.0f, 100.0f);
  for (int n : {256, 1024}) {
    const int L = n == 1024 ? 10 : 8;
    for (int type : {1, 2}) {
      std::vector<float> re(n), im(n);
      std::vector<std::complex<double>> x(n);
      for (int i = 0; i < n; i++) {
        re[i] = d(rng);
        im[i] = d(rng);
        x[i] = type == 2 ? std::complex<double>(re[i], im[i]) : std::complex<double>(0.0, im[i]);
      }
      psy_fft_core_sse(re.data(), im.data(), n, type);
      for (int k = 0; k < n; k += 5) {
        std::complex<double> s = 0;
        for (int i = 0; i < n; i++) s += x[i] * std::polar(1.0, 2 * kPi * ((static_cast<long>(k) * i) % n) / n);
        const int p = bit_reverse(k, L);
        ASSERT_NEAR(re[p], s.real(), 2e-2) << n << " type " << type << " bin " << k;
        ASSERT_NEAR(im[p], s.imag(), 2e-2) << n << " type " << type << " bin " << k;
      }
    }
  }
}
