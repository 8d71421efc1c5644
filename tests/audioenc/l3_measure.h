#pragma once
// Measures of a decoded stream against its input, written for the Layer III
// tests: alignment by cross-correlation, whole-signal SNR, and per-band
// segmental SNR and noise-to-mask ratio over 1024-sample windows.
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace l3m {

// Lag (0..max_lag) of b that best matches a, on channel ch of interleaved
// signals with nch channels.
inline int AlignLag(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int nch, int ch,
                    int max_lag) {
  const size_t na = a.size() / nch, nb = b.size() / nch;
  const size_t start = 2048, len = 16384;
  int best = 0;
  double best_c = -2.0;
  for (int lag = 0; lag <= max_lag; ++lag) {
    if (start + len + lag > nb || start + len > na)
      break;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = start; i < start + len; ++i) {
      const double x = a[i * nch + ch], y = b[(i + lag) * nch + ch];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double c = xy / std::sqrt(xx * yy + 1e-9);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

inline void Fft(std::vector<std::complex<double>> &x) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2.0 * M_PI / (double)len;
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

struct Quality {
  double snr_db = 0;          // whole signal
  double seg_snr_db = 0;      // mean over bands of the per-band segmental SNR
  double nmr_db = 0;          // mean noise-to-mask ratio over frames and bands
  double worst_band_snr = 0;  // lowest per-band segmental SNR
  std::vector<double> band_seg_snr; // per band, in the order of the band edges
};

// Bands of about one critical band up to 16 kHz.
inline std::vector<double> BandEdgesHz() {
  return {0,    100,  200,  300,  400,  510,  630,  770,  920,  1080, 1270, 1480,  1720,
          2000, 2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500};
}

// a: input, b: decoded, interleaved; b is shifted by lag samples.
inline Quality Measure(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int nch, int ch,
                       int lag, int rate, const std::vector<double> &edges = BandEdgesHz()) {
  Quality q;
  const size_t na = a.size() / nch, nb = b.size() / nch;
  const size_t N = 1024;
  const size_t nbands = edges.size() - 1;
  std::vector<double> seg(nbands, 0.0);
  size_t frames = 0;
  double nmr_sum = 0;
  size_t nmr_n = 0;
  double sx = 0, se = 0;
  std::vector<double> win(N);
  for (size_t i = 0; i < N; ++i)
    win[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / N);
  for (size_t s = 2048; s + N + lag < nb && s + N < na - 2048; s += N / 2) {
    std::vector<std::complex<double>> X(N), E(N);
    for (size_t i = 0; i < N; ++i) {
      const double x = a[(s + i) * nch + ch], y = b[(s + i + lag) * nch + ch];
      X[i] = x * win[i];
      E[i] = (x - y) * win[i];
      sx += x * x;
      se += (x - y) * (x - y);
    }
    Fft(X);
    Fft(E);
    std::vector<double> bx(nbands, 0), be(nbands, 0);
    for (size_t k = 1; k < N / 2; ++k) {
      const double f = (double)k * rate / N;
      for (size_t b2 = 0; b2 < nbands; ++b2)
        if (f >= edges[b2] && f < edges[b2 + 1]) {
          bx[b2] += std::norm(X[k]);
          be[b2] += std::norm(E[k]);
        }
    }
    // A simple masking estimate: each band's energy spread to its
    // neighbours (-25 dB per band below, -10 dB per band above) and lowered
    // by 12 dB; a floor keeps silence from dominating.
    for (size_t b2 = 0; b2 < nbands; ++b2) {
      if (edges[b2 + 1] > rate / 2.0)
        break;
      double mask = 0;
      for (size_t k = 0; k < nbands; ++k) {
        const double d = (double)b2 - (double)k;
        mask += bx[k] * std::pow(10.0, (d >= 0 ? -1.0 * d : 2.5 * d) - 1.2);
      }
      mask += 1e3 * N;
      const double snr = 10 * std::log10((bx[b2] + 1e3) / (be[b2] + 1e3));
      seg[b2] += snr < -10 ? -10 : snr > 60 ? 60 : snr;
      nmr_sum += 10 * std::log10((be[b2] + 1e-3) / mask);
      ++nmr_n;
    }
    ++frames;
  }
  q.snr_db = 10 * std::log10(sx / (se + 1e-9));
  double sum = 0;
  size_t used = 0;
  q.worst_band_snr = 1e9;
  for (size_t b2 = 0; b2 < nbands; ++b2) {
    if (edges[b2 + 1] > rate / 2.0)
      break;
    const double v = frames ? seg[b2] / frames : 0;
    q.band_seg_snr.push_back(v);
    sum += v;
    ++used;
    if (v < q.worst_band_snr)
      q.worst_band_snr = v;
  }
  q.seg_snr_db = used ? sum / used : 0;
  q.nmr_db = nmr_n ? nmr_sum / nmr_n : 0;
  return q;
}
} // namespace l3m

namespace l3m {
// A synthetic piece of music: plucked and bowed notes with harmonics,
// vibrato and decaying envelopes, a bass line and noisy percussion, with
// different parts on the two channels. Interleaved stereo.
inline std::vector<int16_t> Music(int rate, double seconds, unsigned seed = 5) {
  const size_t n = (size_t)(rate * seconds);
  std::vector<double> l(n, 0.0), r(n, 0.0);
  uint32_t x = seed * 2654435761u + 1;
  auto noise = [&]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return (double)(x & 0xFFFFFF) / 8388608.0 - 1.0;
  };
  static const double scale[8] = {261.63, 293.66, 329.63, 392.0, 440.0, 523.25, 587.33, 659.25};
  const double beat = 0.25;
  for (size_t i = 0; i < n; ++i) {
    const double t = (double)i / rate;
    const int k = (int)(t / beat);
    const double tn = t - k * beat;
    // Plucked melody, left-heavy.
    const double f1 = scale[(k * 3) % 8];
    double pluck = 0;
    for (int h = 1; h <= 8; ++h)
      pluck += std::sin(2 * M_PI * f1 * h * t) * std::exp(-tn * (3.0 + 2.0 * h)) / h;
    // Bowed chord with vibrato, right-heavy.
    const double f2 = scale[(k / 4 * 5) % 8] / 2;
    double bow = 0;
    for (int h = 1; h <= 6; ++h)
      bow += std::sin(2 * M_PI * f2 * h * (t + 0.002 * std::sin(2 * M_PI * 5.5 * t))) / (h * h);
    // Bass.
    const double f3 = scale[(k / 2) % 4] / 4;
    const double bass = std::sin(2 * M_PI * f3 * t) * (0.7 + 0.3 * std::exp(-tn * 6));
    // Percussion every other beat.
    const double hit = (k % 2 == 0) ? noise() * std::exp(-tn * 40.0) : 0.0;
    l[i] = 0.30 * pluck + 0.10 * bow + 0.20 * bass + 0.12 * hit;
    r[i] = 0.12 * pluck + 0.22 * bow + 0.20 * bass + 0.10 * hit;
  }
  std::vector<int16_t> s(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = (int16_t)std::lround(std::max(-1.0, std::min(1.0, l[i])) * 32767.0);
    s[2 * i + 1] = (int16_t)std::lround(std::max(-1.0, std::min(1.0, r[i])) * 32767.0);
  }
  return s;
}

// Interleaved stereo pink-ish noise: independent channels.
inline std::vector<int16_t> Noise(int rate, double seconds, unsigned seed = 9) {
  const size_t n = (size_t)(rate * seconds);
  std::vector<int16_t> s(2 * n);
  uint32_t x = seed * 2654435761u + 7;
  double b[2][3] = {{0, 0, 0}, {0, 0, 0}};
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 2; ++c) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const double w = (double)(x & 0xFFFFFF) / 8388608.0 - 1.0;
      b[c][0] = 0.99765 * b[c][0] + w * 0.0990460;
      b[c][1] = 0.96300 * b[c][1] + w * 0.2965164;
      b[c][2] = 0.57000 * b[c][2] + w * 1.0526913;
      const double p = (b[c][0] + b[c][1] + b[c][2] + w * 0.1848) * 0.12;
      s[2 * i + c] = (int16_t)std::lround(std::max(-1.0, std::min(1.0, p)) * 32767.0);
    }
  return s;
}
} // namespace l3m
