// judge: ffmpeg
// What the tool's default quality buys: music-like and noise material coded
// at 128, 160 and 192 kbit/s at the recorder's quality 75 and at the tool's
// default 88 (the lowest row whose model computes the unpredictability on
// every line), decoded by ffmpeg, aligned by cross-correlation, and measured
// per band: segmental SNR and a crude noise-to-mask ratio (critical bands;
// the mask is the signal's spread energy 10 dB down, or the threshold in
// quiet with full scale at 96 dB SPL). The table goes to standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>

#include "tests/audioenc/aenc_helpers.h"

namespace {

const int kRate = 44100;
const int kSeconds = 3;

// Deterministic material, the same on every build.
struct Lcg {
  uint32_t s;
  double next() {
    s = s * 1664525u + 1013904223u;
    return ((int32_t)(s >> 8) - (1 << 23)) / (double)(1 << 23);
  }
};

// Drifting partials with vibrato, a bright chord, note onsets and a noise
// floor: broadband, partly tonal, like music.
std::vector<int16_t> Music() {
  const int n = kRate * kSeconds;
  std::vector<int16_t> s(2 * (size_t)n);
  Lcg g{7};
  const double notes[6] = {220.0, 277.2, 329.6, 440.0, 659.3, 880.0};
  double hiss_l = 0, hiss_r = 0;
  for (int i = 0; i < n; ++i) {
    const double t = (double)i / kRate;
    const double beat = std::fmod(t, 0.375);
    const double env = std::exp(-beat * 6.0);
    double l = 0, r = 0;
    for (int k = 0; k < 6; ++k) {
      const double f = notes[k] * (1.0 + 0.004 * std::sin(2 * M_PI * 5.5 * t + k));
      for (int h = 1; h <= 8; ++h) {
        if (f * h > 16000)
          break;
        const double a = 0.06 / h * (k % 2 ? env : 1.0);
        l += a * std::sin(2 * M_PI * f * h * t + h);
        r += a * std::sin(2 * M_PI * f * h * t * 1.0007 + 2 * h);
      }
    }
    // Percussive noise on each beat, high-passed by a first difference.
    const double w1 = g.next(), w2 = g.next();
    hiss_l = w1 - 0.6 * hiss_l;
    hiss_r = w2 - 0.6 * hiss_r;
    l += (0.08 * std::exp(-beat * 30.0) + 0.004) * hiss_l;
    r += (0.08 * std::exp(-beat * 30.0) + 0.004) * hiss_r;
    s[2 * (size_t)i] = (int16_t)std::lround(std::max(-1.0, std::min(1.0, l)) * 32767);
    s[2 * (size_t)i + 1] = (int16_t)std::lround(std::max(-1.0, std::min(1.0, r)) * 32767);
  }
  return s;
}

// Pink-ish noise (a sum of one-pole filtered white noises), uncorrelated
// between the channels.
std::vector<int16_t> Noise() {
  const int n = kRate * kSeconds;
  std::vector<int16_t> s(2 * (size_t)n);
  Lcg g{11};
  double st[2][4] = {};
  const double pole[4] = {0.99, 0.95, 0.8, 0.3};
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 2; ++c) {
      const double w = g.next();
      double v = 0;
      for (int k = 0; k < 4; ++k) {
        st[c][k] = pole[k] * st[c][k] + (1 - pole[k]) * w;
        v += st[c][k] * (k + 1);
      }
      v = v * 0.6 + 0.05 * w;
      s[2 * (size_t)i + c] = (int16_t)std::lround(std::max(-1.0, std::min(1.0, v)) * 32767);
    }
  return s;
}

void Fft(std::vector<std::complex<double>> &a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> u(1, 0);
      for (size_t k = 0; k < len / 2; ++k, u *= w) {
        const std::complex<double> x = a[i + k], y = a[i + k + len / 2] * u;
        a[i + k] = x + y;
        a[i + k + len / 2] = x - y;
      }
    }
  }
}

// Lag of the decoded channel behind the input, from the cross-correlation.
int Align(const std::vector<int16_t> &x, const std::vector<int16_t> &y, int ch) {
  int best = 0;
  double best_c = -1e300;
  const int from = kRate / 2, len = kRate / 2;
  for (int lag = 0; lag < 2000; ++lag) {
    double c = 0;
    for (int i = from; i < from + len; ++i)
      c += (double)x[2 * (size_t)i + ch] * y[2 * (size_t)(i + lag) + ch];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

// Critical-band edges in Hz.
const double kBark[26] = {0,    100,  200,  300,  400,  510,  630,  770,  920,  1080, 1270,  1480,  1720,
                          2000, 2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 20000};
// Report bands for the segmental SNR.
const double kReport[7] = {0, 700, 2800, 4800, 9500, 15500, 20000};

struct Measure {
  double audible_pct = 0; // frames with a band whose noise exceeds its mask
  double mean_nmr = 0;    // dB, mean over frames of the mean band ratio
  double seg_snr[6] = {}; // dB per report band
};

Measure Evaluate(const std::vector<int16_t> &x, const std::vector<int16_t> &y) {
  const int N = 2048;
  Measure m;
  int frames = 0, audible = 0;
  double nmr_sum = 0;
  double snr_sum[6] = {};
  int snr_n[6] = {};
  // Threshold in quiet per line, with a full-scale sine played at 96 dB SPL
  // (its Hann-windowed peak line is about (32767 N / 4)^2).
  auto quiet_line = [&](double f) {
    const double k = f / 1000.0;
    const double db = 3.64 * std::pow(k, -0.8) - 6.5 * std::exp(-0.6 * (k - 3.3) * (k - 3.3)) + 1e-3 * k * k * k * k;
    return std::pow(32767.0 * N / 4, 2) * std::pow(10.0, (db - 96.0) / 10.0);
  };
  std::vector<double> win(N);
  for (int i = 0; i < N; ++i)
    win[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / N);
  for (int ch = 0; ch < 2; ++ch) {
    const int lag = Align(x, y, ch);
    const int total = (int)std::min(x.size() / 2, y.size() / 2 - lag);
    for (int start = 2304; start + N < total - 2304; start += 1152) {
      std::vector<std::complex<double>> sx(N), se(N);
      for (int i = 0; i < N; ++i) {
        const double a = x[2 * (size_t)(start + i) + ch], b = y[2 * (size_t)(start + i + lag) + ch];
        sx[i] = a * win[i];
        se[i] = (b - a) * win[i];
      }
      Fft(sx);
      Fft(se);
      double S[25] = {}, E[25] = {}, Q[25] = {}, R[6] = {}, RN[6] = {};
      for (int k = 1; k < N / 2; ++k) {
        const double f = (double)k * kRate / N;
        if (f >= 20000)
          break;
        const double ps = std::norm(sx[k]), pe = std::norm(se[k]);
        int b = 0;
        while (b < 24 && f >= kBark[b + 1])
          ++b;
        S[b] += ps;
        E[b] += pe;
        Q[b] += quiet_line(f);
        int r = 0;
        while (r < 5 && f >= kReport[r + 1])
          ++r;
        R[r] += ps;
        RN[r] += pe;
      }
      // Floor: a full-scale sine gives about (32767 N / 4)^2 per line; bands
      // more than 90 dB below that hold nothing worth masking.
      const double floor = std::pow(32767.0 * N / 4, 2) * 1e-9;
      double ratio_sum = 0;
      int bands = 0;
      bool heard = false;
      for (int b = 0; b < 25; ++b) {
        double mask = 0;
        for (int j = 0; j < 25; ++j) {
          const double dz = b - j; // bark distance
          const double att_db = dz >= 0 ? 10.0 * dz : 25.0 * -dz;
          mask += S[j] * std::pow(10.0, -att_db / 10.0);
        }
        mask = std::max(std::max(mask * 0.1, Q[b]), floor);
        const double ratio = E[b] / mask;
        ratio_sum += ratio;
        ++bands;
        heard = heard || ratio > 1.0;
      }
      ++frames;
      audible += heard;
      nmr_sum += 10 * std::log10(ratio_sum / bands + 1e-12);
      for (int r = 0; r < 6; ++r)
        if (R[r] > floor) {
          snr_sum[r] += std::max(-10.0, std::min(60.0, 10 * std::log10(R[r] / (RN[r] + 1e-9))));
          ++snr_n[r];
        }
    }
  }
  m.audible_pct = 100.0 * audible / std::max(1, frames);
  m.mean_nmr = nmr_sum / std::max(1, frames);
  for (int r = 0; r < 6; ++r)
    m.seg_snr[r] = snr_n[r] ? snr_sum[r] / snr_n[r] : 0.0;
  return m;
}

struct QualityCase {
  const char *material;
  int kbits;
};

class AencQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(AencQuality, DefaultAgainstRecorderQuality) {
  REQUIRE_TOOL("ffmpeg");
  const QualityCase &k = GetParam();
  const std::vector<int16_t> x = std::string(k.material) == "music" ? Music() : Noise();
  tu::TempDir d;
  Measure m[2];
  double secs[2];
  const int qualities[2] = {75, 88};
  for (int i = 0; i < 2; ++i) {
    aenc::Config c;
    c.kbits = k.kbits;
    c.quality = qualities[i];
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<uint8_t> s = aenc::Encode(c, x);
    secs[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string f = aenc::WriteTemp(d, "q.mp2", s);
    const std::vector<int16_t> y = aenc::Decode(f);
    ASSERT_GT(y.size(), x.size());
    m[i] = Evaluate(x, y);
  }
  // ffmpeg's own Layer II encoder on the same measure, for the record only.
  Measure peer;
  {
    const std::string wav = d.file("x.wav"), mp2 = d.file("peer.mp2");
    std::string hdr = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
    auto le = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i)
        hdr += char((v >> (8 * i)) & 0xFF);
    };
    le(16, 4), le(1, 2), le(2, 2), le(kRate, 4), le(kRate * 4, 4), le(4, 2), le(16, 2);
    hdr += "data";
    le((uint32_t)(x.size() * 2), 4);
    std::vector<uint8_t> file(hdr.begin(), hdr.end());
    file.insert(file.end(), reinterpret_cast<const uint8_t *>(x.data()),
                reinterpret_cast<const uint8_t *>(x.data()) + x.size() * 2);
    ASSERT_TRUE(tu::WriteFile(wav, file.data(), file.size()));
    std::string log;
    ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -i " + tu::Q(wav) + " -c:a mp2 -b:a " + std::to_string(k.kbits) +
                          "k " + tu::Q(mp2),
                      &log),
              0)
        << log;
    const std::vector<int16_t> y = aenc::Decode(mp2);
    ASSERT_GT(y.size(), x.size() / 2);
    peer = Evaluate(x, y);
    std::printf("QUALITY | %-5s | %3d | ffmpeg mp2 | %5.1f %% | %6.2f dB | %5.1f | %5.1f | %5.1f | %5.1f | %5.1f | %5.1f |\n",
                k.material, k.kbits, peer.audible_pct, peer.mean_nmr, peer.seg_snr[0], peer.seg_snr[1],
                peer.seg_snr[2], peer.seg_snr[3], peer.seg_snr[4], peer.seg_snr[5]);
  }
  for (int i = 0; i < 2; ++i)
    std::printf("QUALITY | %-5s | %3d | q%d | %5.1f %% | %6.2f dB | %5.1f | %5.1f | %5.1f | %5.1f | %5.1f | %5.1f | %.3f s\n",
                k.material, k.kbits, qualities[i], m[i].audible_pct, m[i].mean_nmr, m[i].seg_snr[0], m[i].seg_snr[1],
                m[i].seg_snr[2], m[i].seg_snr[3], m[i].seg_snr[4], m[i].seg_snr[5], secs[i]);
  // The default computes the unpredictability where the recorder's quality
  // fixes it at 0.3: music and noise there are no longer taken as half
  // tonal, the bits go where the noise is heard, and the noise-to-mask ratio
  // falls; the 2.8-4.8 kHz band no longer goes without bits.
  EXPECT_LT(m[1].mean_nmr, m[0].mean_nmr - 1.0) << k.material << " " << k.kbits;
  EXPECT_LE(m[1].audible_pct, m[0].audible_pct) << k.material << " " << k.kbits;
  EXPECT_GT(m[1].seg_snr[2], m[0].seg_snr[2] + 2.0) << k.material << " " << k.kbits << ": 2.8-4.8 kHz";
}

INSTANTIATE_TEST_SUITE_P(Materials, AencQuality,
                         ::testing::Values(QualityCase{"music", 128}, QualityCase{"music", 160},
                                           QualityCase{"music", 192}, QualityCase{"noise", 128},
                                           QualityCase{"noise", 160}, QualityCase{"noise", 192}),
                         [](const auto &info) {
                           return std::string(info.param.material) + std::to_string(info.param.kbits);
                         });

} // namespace
