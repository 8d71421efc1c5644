#include "audioenc/l3psy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audioenc/common.h"
#include "audioenc/kernels.h"
#include "audioenc/params.h"
#include "audioenc/psy12.h"
#include "audioenc/psyfft.h"

namespace {
const int kPart = 63;
const int kSpreadStride = (kPart + 3) & ~3;
// A stretch counts as an attack when its energy is this many times that of
// each of the three stretches before it and its mean square lies above the
// floor (about -50 dB of full scale).
const int kAttackParts = 4;
const float kAttackRatio = 10.0f;
const float kAttackEnergy = 1000.0f;
const double kPi = 3.14159265358979323846;

// Critical-band rate in Bark of a frequency in Hz.
double bark_of(double f) { return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0)); }

struct partition_set {
  int n = 0;
  int numlines[kPart] = {0};
  int first[kPart] = {0};
  double bval[kPart] = {0};
};

// Partitions about a third of a Bark wide, at least one line, over lines
// 0..lines-1 of a spectrum whose line spacing is df Hz.
void build_partition_set(partition_set &ps, int lines, double df, int max_parts) {
  ps = partition_set();
  int n = 0;
  double lo = bark_of(0.0), sum = 0.0;
  ps.first[0] = 0;
  for (int j = 0; j < lines; ++j) {
    const double b = bark_of(j * df);
    if (j > 0 && b - lo > 0.33 && n + 1 < max_parts) {
      ps.bval[n] = sum / ps.numlines[n];
      ++n;
      ps.first[n] = j;
      lo = b;
      sum = 0.0;
    }
    ps.numlines[n]++;
    sum += b;
  }
  ps.bval[n] = sum / ps.numlines[n];
  ps.n = n + 1;
}

struct band_map {
  int bu, bo;
  double w1, w2;
};

// Band [e0, e1) in spectrum lines, line j covering [j - 0.5, j + 0.5).
band_map map_band(const partition_set &ps, double e0, double e1, bool first) {
  auto part_of = [&](double e) {
    int p = 0;
    while (p + 1 < ps.n && ps.first[p + 1] - 0.5 <= e)
      ++p;
    return p;
  };
  band_map m;
  m.bu = part_of(e0);
  m.bo = part_of(e1);
  const double s_bu = ps.first[m.bu] - 0.5, len_bu = ps.numlines[m.bu];
  const double s_bo = ps.first[m.bo] - 0.5, len_bo = ps.numlines[m.bo];
  if (m.bo == m.bu) {
    m.w1 = (e1 - e0) / len_bu;
    m.w2 = 0.0;
  } else {
    m.w1 = first ? 1.0 : (s_bu + len_bu - e0) / len_bu;
    m.w2 = (e1 - s_bo) / len_bo;
  }
  return m;
}

struct Model {
  bool init = false;
  int ri = 1;
  alignas(16) float window[1024], window_s[256];
  // [channel][age][line]
  float mag[2][2][6], cre[2][2][6], cim[2][2][6];
  float nb_1[2][kPart], nb_2[2][kPart];
  float ratio_l[2][21];
  float ratio_s[2][12][3];
  // Energies of the last three stretches the attack test measured.
  float attack_energy[2][3];
  int newi = 0, oldi = 1, oldest = 0;
  partition_set lp, sp;
  float minval[kPart], qthr[kPart], norm[kPart];
  float qthr_s[kPart], snr_s[kPart];
  int count[kPart];
  int short_part[129];
  float s3[kPart][kPart];
  // s3 by columns, for the spreading kernel.
  alignas(16) float s3t[kPart][kSpreadStride];
  band_map lband[21], sband[12];
  float lookup[256];
  float lo = 0.0497871f, step = 0.0f;
  int cap[kPart];
  int cutoff = 206;
  float unpred[513];
  alignas(16) float re[1024], im[1024], power[1024];
  alignas(16) float sre[3][256], sim[3][256], spower[3][256];
  float eb[kPart], cb[kPart], ecb[kPart], ctb[kPart], thr[kPart];
};
Model g;

int rate_index_of(float sfreq) {
  const int r = (int)(sfreq + 0.5f);
  switch (r) {
  case 32000: return 0;
  case 44100: return 1;
  case 48000: return 2;
  case 16000: return 3;
  case 22050: return 4;
  case 24000: return 5;
  default: return -1;
  }
}

void L3psy_init_tables(float sfreq) {
  build_partition_set(g.lp, 513, sfreq / 1024.0, kPart);
  build_partition_set(g.sp, 129, sfreq / 256.0, kPart);
  for (int b = 0; b < kPart; ++b) {
    const bool on = b < g.lp.n;
    const double bv = g.lp.bval[b];
    g.minval[b] = on ? (float)(bv < 24.5 ? 24.5 - bv : 0.0) : 0.0f;
    g.qthr[b] = on ? (float)(g.lp.numlines[b] * 4.532 * (1.0 + bv / 24.44)) : 0.0f;
    const bool son = b < g.sp.n;
    const double sb = g.sp.bval[b];
    g.qthr_s[b] = son ? (float)(g.sp.numlines[b] * 4.532 * (1.0 + sb / 24.17)) : 0.0f;
    g.snr_s[b] = son ? (float)(-8.24 + (sb / 24.17) * (8.24 - 4.559)) : 0.0f;
  }
  // Line counts for the entropy: the short table's counts overwrite the
  // long table's below the short partition count.
  for (int b = 0; b < kPart; ++b)
    g.count[b] = b < g.lp.n ? g.lp.numlines[b] : 0;
  for (int b = 0; b < g.sp.n; ++b)
    g.count[b] = g.sp.numlines[b];
  for (int j = 0, p = 0; j < 129; ++j) {
    while (p + 1 < g.sp.n && g.sp.first[p + 1] <= j)
      ++p;
    g.short_part[j] = p;
  }
  for (int i = 0; i < kPart; ++i) {
    double sum = 0.0;
    for (int j = 0; j < kPart; ++j) {
      float v = 0.0f;
      if (i < g.lp.n && j < g.lp.n) {
        const double t = (g.lp.bval[i] - g.lp.bval[j]) * (j >= i ? 3.0 : 1.5);
        const double x = (t >= 0.5 && t <= 2.5) ? 8.0 * ((t - 0.5) * (t - 0.5) - 2.0 * (t - 0.5)) : 0.0;
        const double u = t + 0.474;
        const double y = 15.811389 + 7.5 * u - 17.5 * std::sqrt(1.0 + u * u);
        v = y <= -60.0 ? 0.0f : (float)std::exp((x + y) * 0.2302585092994046);
      }
      g.s3[i][j] = v;
      sum += v;
    }
    g.norm[i] = sum > 0.0 ? (float)(1.0 / sum) : 0.0f;
  }
  const double lo = 0.0497871;
  double hi = lo;
  for (int b = 0; b < g.lp.n; ++b) {
    const double v = std::exp(-0.101112 * g.minval[b] + 0.088675);
    if (v > hi)
      hi = v;
  }
  if (hi > std::exp(-0.69531))
    hi = std::exp(-0.69531);
  const double step = (hi - lo) / 255.0;
  for (int i = 0; i < 256; ++i) {
    const double t = -0.43 * std::log(i * step + lo) - 0.299;
    g.lookup[i] = (float)std::pow(10.0, -(18.0 * t + 6.0 * (1.0 - t)) / 10.0);
  }
  g.lo = (float)lo;
  g.step = (float)step;
  for (int b = 0; b < kPart; ++b) {
    if (g.minval[b] <= 6.0f) {
      g.cap[b] = 255;
    } else {
      const double c = (std::exp(((g.minval[b] - 6.0) / 23.0 + 0.299) / -0.43) - lo) / step;
      g.cap[b] = c < 0 ? 0 : c > 255 ? 255 : (int)c;
    }
  }
  const int v = g.ri >= 3 ? 0 : 1;
  const int si = g.ri == 0 ? 2 : g.ri == 1 ? 0 : g.ri == 2 ? 1 : g.ri == 3 ? 2 : g.ri == 4 ? 0 : 1;
  const sfb_bounds_t &sb = sfb_bounds_table[v][si];
  for (int b = 0; b < 21; ++b)
    g.lband[b] = map_band(g.lp, sb.l[b] * 1024.0 / 1152.0, sb.l[b + 1] * 1024.0 / 1152.0, b == 0);
  for (int b = 0; b < 12; ++b)
    g.sband[b] = map_band(g.sp, sb.s[b] * 256.0 / 384.0, sb.s[b + 1] * 256.0 / 384.0, b == 0);
}

void initialise(float sfreq) {
  g.ri = rate_index_of(sfreq);
  if (g.ri < 0)
    g.ri = 1;
  for (int i = 0; i < 1024; ++i)
    g.window[i] = (float)(0.5 - 0.5 * std::cos(2.0 * kPi * (i - 0.5) / 1024.0));
  for (int i = 0; i < 256; ++i)
    g.window_s[i] = (float)(0.5 - 0.5 * std::cos(2.0 * kPi * (i - 0.5) / 256.0));
  std::memset(g.mag, 0, sizeof(g.mag));
  std::memset(g.cre, 0, sizeof(g.cre));
  std::memset(g.cim, 0, sizeof(g.cim));
  L3psy_init_tables(sfreq);
  std::memset(g.s3t, 0, sizeof(g.s3t));
  for (int b = 0; b < kPart; ++b)
    for (int k = 0; k < kPart; ++k)
      g.s3t[k][b] = g.s3[b][k];
  static const int kCut[6][8] = {{0, 96, 176, 224, 320, 480, 512, 512},
                                 {0, 68, 128, 206, 232, 348, 464, 512},
                                 {0, 64, 116, 148, 212, 320, 428, 512},
                                 {0, 192, 352, 448, 512, 512, 512, 512},
                                 {0, 136, 256, 328, 464, 512, 512, 512},
                                 {0, 128, 232, 296, 424, 512, 512, 512}};
  int q = psy2_max_unpredictability;
  if (q < 0 || q > 7)
    q = 3;
  g.cutoff = kCut[g.ri][q];
  for (int j = 0; j < 513; ++j)
    g.unpred[j] = 0.4f;
  std::memset(g.ratio_l, 0, sizeof(g.ratio_l));
  // Histories of the masking thresholds belong to the stream too.
  std::memset(g.nb_1, 0, sizeof(g.nb_1));
  std::memset(g.nb_2, 0, sizeof(g.nb_2));
  std::memset(g.ratio_s, 0, sizeof(g.ratio_s));
  std::memset(g.attack_energy, 0, sizeof(g.attack_energy));
  g.newi = 0;
  g.oldi = 1;
  g.oldest = 0;
  g.init = true;
}

float chaos(float E, float xre, float xim, float r1, float re1, float im1, float r2, float re2,
            float im2) {
  if (r1 != 0.0f && r2 != 0.0f) {
    const float rp = 2.0f * r1 - r2;
    const float A = re1 * re1 - im1 * im1, B = 2.0f * re1 * im1;
    const float D = E + rp * rp -
                    2.0f * rp * (xre * (A * re2 + B * im2) + xim * (B * re2 - A * im2)) / (r1 * r1 * r2);
    return std::sqrt(D > 0.0f ? D : 0.0f) / (std::sqrt(E) + std::fabs(rp));
  }
  if (r1 != 0.0f) {
    const float A = re1 * re1 - im1 * im1, B = 2.0f * re1 * im1;
    const float D = E + 4.0f * (r1 * r1 - (A * xre + B * xim) / r1);
    return std::sqrt(D > 0.0f ? D : 0.0f) / (std::sqrt(E) + 2.0f * r1);
  }
  if (r2 != 0.0f) {
    const float D = E + r2 * r2 + 2.0f * re2 * (xre + xim);
    return std::sqrt(D > 0.0f ? D : 0.0f) / (std::sqrt(E) + r2);
  }
  return E == 0.0f ? 0.0f : 1.0f;
}
} // namespace

void reset_L3psycho() { g.init = false; }

void L3psy_partition_counts(float sfreq, int *nlong, int *nshort) {
  partition_set a, b;
  build_partition_set(a, 513, sfreq / 1024.0, kPart);
  build_partition_set(b, 129, sfreq / 256.0, kPart);
  *nlong = a.n;
  *nshort = b.n;
}

void L3psycho_anal(const int16_t *buffer, float *savebuf, int chn, float sfreq, double ratio_d[21],
                   double ratio_ds[12][3], float *pe, gr_info *cod_info) {
  if (!g.init)
    initialise(sfreq);
  chn &= 1;
  if (chn == 0) {
    if (g.newi == 0) {
      g.newi = 1;
      g.oldi = 0;
      g.oldest = 1;
    } else {
      g.newi = 0;
      g.oldi = 1;
      g.oldest = 0;
    }
  }
  std::memmove(savebuf, savebuf + 576, 768 * sizeof(float));
  for (int i = 0; i < 576; ++i)
    savebuf[768 + i] = (float)buffer[i];

  vec_product(savebuf, g.window, g.re, 1024);
  std::memset(g.im, 0, sizeof(g.im));
  psy_fft(g.re, g.im, g.power, 1024, 0, 2);
  g.power[512] = 0.0f;
  for (int j = 0; j < 6; ++j) {
    const float xre = g.re[j], xim = g.im[j];
    const float E = xre * xre + xim * xim;
    g.unpred[j] = chaos(E, xre, xim, g.mag[chn][g.oldi][j], g.cre[chn][g.oldi][j], g.cim[chn][g.oldi][j],
                        g.mag[chn][g.oldest][j], g.cre[chn][g.oldest][j], g.cim[chn][g.oldest][j]);
    g.mag[chn][g.newi][j] = std::sqrt(E);
    g.cre[chn][g.newi][j] = xre;
    g.cim[chn][g.newi][j] = xim;
  }
  for (int b = 0; b < 3; ++b) {
    vec_product(savebuf + 256 + 128 * b, g.window_s, g.sre[b], 256);
    std::memset(g.sim[b], 0, sizeof(g.sim[b]));
    psy_fft(g.sre[b], g.sim[b], g.spower[b], 256, 0, 2);
    g.spower[b][128] = 0.0f;
  }
  for (int j = 6; j < g.cutoff; j += 4) {
    const int k = (j + 2) / 4;
    const float E = g.spower[1][k];
    const float c = chaos(E, g.sre[1][k], g.sim[1][k], std::sqrt(g.spower[0][k]), g.sre[0][k], g.sim[0][k],
                          std::sqrt(g.spower[2][k]), g.sre[2][k], g.sim[2][k]);
    for (int i = j; i < j + 4 && i <= 512; ++i)
      g.unpred[i] = c;
  }
  const partition_set &lp = g.lp;
  for (int b = 0; b < kPart; ++b) {
    float e = 0.0f, c = 0.0f;
    if (b < lp.n)
      for (int j = lp.first[b]; j < lp.first[b] + lp.numlines[b]; ++j) {
        const float p = j < 512 ? g.power[j] : 0.0f;
        e += p;
        c += g.unpred[j] * p;
      }
    g.eb[b] = e;
    g.cb[b] = c;
  }
  AudioKernels().psy_spread(g.s3t[0], kSpreadStride, g.eb, g.cb, g.ecb, g.ctb, kPart);
  float total = 0.0f;
  for (int b = 0; b < kPart; ++b) {
    float nb = 0.0f;
    if (g.ecb[b] != 0.0f) {
      int i = (int)((g.ctb[b] / g.ecb[b] - g.lo) / g.step);
      if (i > g.cap[b])
        i = g.cap[b];
      if (i < 0)
        i = 0;
      nb = g.ecb[b] * g.norm[b] * g.lookup[i];
    }
    float m = nb;
    if (2.0f * g.nb_1[chn][b] < m)
      m = 2.0f * g.nb_1[chn][b];
    if (16.0f * g.nb_2[chn][b] < m)
      m = 16.0f * g.nb_2[chn][b];
    g.thr[b] = g.qthr[b] > m ? g.qthr[b] : m;
    g.nb_2[chn][b] = g.nb_1[chn][b];
    g.nb_1[chn][b] = nb;
    if (g.eb[b] > g.thr[b])
      total += -(float)g.count[b] * std::log((g.thr[b] + 1.0f) / (g.eb[b] + 1.0f));
  }
  *pe = total;
  // An attack: a stretch of the granule's window, from its middle to the
  // end of its subband samples, whose changes (first differences, which
  // stand out at a click) are far stronger than in the stretches before.
  // Those stretches follow on from call to call. Steady noise has a high
  // entropy too, and is better served by long windows.
  bool attack = false;
  {
    float e[3 + kAttackParts];
    for (int b = 0; b < 3; ++b)
      e[b] = g.attack_energy[chn][b];
    const int len = 576 / kAttackParts;
    for (int s = 0; s < kAttackParts; ++s) {
      float sum = 0.0f;
      for (int i = 512 + len * s; i < 512 + len * (s + 1); ++i) {
        const float d = savebuf[i] - savebuf[i - 1];
        sum += d * d;
      }
      e[3 + s] = sum;
    }
    for (int b = 3; b < 3 + kAttackParts; ++b) {
      const float before = std::max(std::max(e[b - 1], e[b - 2]), e[b - 3]);
      if (e[b] > kAttackEnergy * len && e[b] > kAttackRatio * before)
        attack = true;
    }
    for (int b = 0; b < 3; ++b)
      g.attack_energy[chn][b] = e[kAttackParts + b];
  }
  const bool want_short = attack;
  if (total < 1800.0f) {
    for (int sb = 0; sb < 21; ++sb) {
      const band_map &m = g.lband[sb];
      double en = m.w1 * g.eb[m.bu] + m.w2 * g.eb[m.bo];
      double thm = m.w1 * g.thr[m.bu] + m.w2 * g.thr[m.bo];
      for (int b = m.bu + 1; b < m.bo; ++b) {
        en += g.eb[b];
        thm += g.thr[b];
      }
      g.ratio_l[chn][sb] = en != 0.0 ? (float)(thm / en) : 1.0f;
    }
  }
  if (total >= 1800.0f || want_short) {
    for (int s = 0; s < 3; ++s) {
      float eb[kPart] = {0}, thr[kPart];
      for (int j = 0; j <= 128; ++j)
        eb[g.short_part[j]] += g.spower[s][j];
      for (int b = 0; b < kPart; ++b) {
        float e = 0.0f;
        for (int k = 0; k < kPart; ++k)
          e += g.s3[b][k] * eb[k];
        const float t = e * g.norm[b] * std::pow(10.0f, g.snr_s[b] / 10.0f);
        thr[b] = g.qthr_s[b] > t ? g.qthr_s[b] : t;
      }
      for (int sb = 0; sb < 12; ++sb) {
        const band_map &m = g.sband[sb];
        double en = m.w1 * eb[m.bu] + m.w2 * eb[m.bo];
        double thm = m.w1 * thr[m.bu] + m.w2 * thr[m.bo];
        for (int b = m.bu + 1; b < m.bo; ++b) {
          en += eb[b];
          thm += thr[b];
        }
        g.ratio_s[chn][sb][s] = en != 0.0 ? (float)(thm / en) : 1.0f;
      }
    }
  }
  // The caller turns a wish for short windows into a block sequence.
  cod_info->window_switching_flag = want_short ? 1 : 0;
  cod_info->block_type = want_short ? 2 : 0;
  cod_info->mixed_block_flag = 0;
  for (int sb = 0; sb < 21; ++sb)
    ratio_d[sb] = g.ratio_l[chn][sb];
  for (int sb = 0; sb < 12; ++sb)
    for (int s = 0; s < 3; ++s)
      ratio_ds[sb][s] = g.ratio_s[chn][sb][s];
}
