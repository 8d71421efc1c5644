/*
 * Turns each granule of one channel into allowed-noise ratios and an entropy by comparing the
 * energy in frequency partitions with a masking threshold. L3psycho_anal slides the samples
 * through the caller's save buffer, transforms one long and three short windows, rates how
 * predictable the lines are, spreads energy and unpredictability over the partitions and looks up
 * the threshold. A separate time-domain test for attacks chooses the block type. Tables and
 * histories of both channels live in one global model, so it serves one stream at a time, and
 * channel 0 has to come before channel 1 in each granule.
 */
#include "audioenc/l3psy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audioenc/common.h"
#include "audioenc/kernels.h"
#include "audioenc/l3psy_tables.h"
#include "audioenc/params.h"
#include "audioenc/psy12.h"
#include "audioenc/psyfft.h"

namespace {
const int kPart = kL3PsyParts;
const int kSpreadStride = (kPart + 3) & ~3;
// A stretch counts as an attack when its energy is this many times that of
// each of the three stretches before it and its mean square lies above the
// floor (about -50 dB of full scale).
const int kAttackParts = 4;
const float kAttackRatio = 10.0f;
const float kAttackEnergy = 1000.0f;
const double kPi = 3.14159265358979323846;

struct Model {
  bool init = false;
  int ri = 1;
  alignas(16) float window[1024], window_s[256];
  // [channel][age][line]
  float mag[2][2][6], cre[2][2][6], cim[2][2][6];
  float nb_1[2][kPart], nb_2[2][kPart];
  // Both ratio arrays outlast a call: a granule that does not compute one of them hands out the
  // channel's earlier values.
  float ratio_l[2][21];
  float ratio_s[2][12][3];
  // Energies of the last three stretches the attack test measured.
  float attack_energy[2][3];
  // Two ages are stored, so oldest is the same slot as newi and has to be read before the new
  // spectrum overwrites it.
  int newi = 0, oldi = 1, oldest = 0;
  l3psy_tables tab;
  float minval[kPart], qthr[kPart], norm[kPart];
  float qthr_s[kPart], snr_s[kPart];
  int count[kPart];
  int short_part[129];
  float s3[kPart][kPart];
  // s3 by columns, for the spreading kernel.
  alignas(16) float s3t[kPart][kSpreadStride];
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
  const int v = g.ri >= 3 ? 0 : 1;
  // The bounds table runs 44.1, 48, 32 kHz (or their halves), unlike ri, so 48000 Hz with ri 2
  // becomes si 1.
  const int si = g.ri == 0 ? 2 : g.ri == 1 ? 0 : g.ri == 2 ? 1 : g.ri == 3 ? 2 : g.ri == 4 ? 0 : 1;
  // An unlisted rate gets the 44.1 kHz tables, matching the ri of 1 that initialise falls back to.
  if (!l3psy_build_tables((int)(sfreq + 0.5f), sfb_bounds_table[v][si], &g.tab))
    l3psy_build_tables(44100, sfb_bounds_table[1][0], &g.tab);
  const l3psy_partitions &lp = g.tab.lng, &sp = g.tab.shrt;
  for (int b = 0; b < kPart; ++b) {
    const bool on = b < lp.n, son = b < sp.n;
    g.minval[b] = on ? (float)lp.minval[b] : 0.0f;
    g.qthr[b] = on ? (float)lp.qthr[b] : 0.0f;
    g.norm[b] = on ? (float)lp.norm[b] : 0.0f;
    g.qthr_s[b] = son ? (float)sp.qthr[b] : 0.0f;
    g.snr_s[b] = son ? (float)sp.snr[b] : 0.0f;
  }
  // Line counts for the entropy: the short table's counts overwrite the
  // long table's below the short partition count.
  for (int b = 0; b < kPart; ++b)
    g.count[b] = b < lp.n ? lp.lines[b] : 0;
  for (int b = 0; b < sp.n; ++b)
    g.count[b] = sp.lines[b];
  for (int j = 0, p = 0; j < 129; ++j) {
    while (p + 1 < sp.n && sp.first[p + 1] <= j)
      ++p;
    g.short_part[j] = p;
  }
  // Partitions beyond the rate's count stay empty and spread nothing.
  for (int i = 0; i < kPart; ++i)
    for (int j = 0; j < kPart; ++j)
      g.s3[i][j] = i < lp.n && j < lp.n ? (float)l3psy_spreading(lp.bval[i], lp.bval[j], j >= i) : 0.0f;
  const double lo = 0.0497871;
  double hi = lo;
  for (int b = 0; b < lp.n; ++b) {
    const double v = std::exp(-0.101112 * g.minval[b] + 0.088675);
    if (v > hi)
      hi = v;
  }
  if (hi > std::exp(-0.69531))
    hi = std::exp(-0.69531);
  const double step = (hi - lo) / 255.0;
  // Entry i turns the unpredictability i * step + lo into a tonality t, then into a power factor
  // from about 18 dB down for a tone (t near 1) to 6 dB down for noise (t near 0).
  for (int i = 0; i < 256; ++i) {
    const double t = -0.43 * std::log(i * step + lo) - 0.299;
    g.lookup[i] = (float)std::pow(10.0, -(18.0 * t + 6.0 * (1.0 - t)) / 10.0);
  }
  g.lo = (float)lo;
  g.step = (float)step;
  for (int b = 0; b < kPart; ++b) {
    // A large minval bars a partition from counting as noisy. With step about 0.00176, minval 24.5
    // gives exp(-2.566) = 0.0768 and cap 15, which holds the factor at least 15.7 dB down.
    if (g.minval[b] <= 6.0f) {
      g.cap[b] = 255;
    } else {
      const double c = (std::exp(((g.minval[b] - 6.0) / 23.0 + 0.299) / -0.43) - lo) / step;
      g.cap[b] = c < 0 ? 0 : c > 255 ? 255 : (int)c;
    }
  }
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
  // The setting is read only here, so a change waits for the next reset; values outside 0 to 7
  // take column 3.
  int q = psy2_max_unpredictability;
  if (q < 0 || q > 7)
    q = 3;
  g.cutoff = kCut[g.ri][q];
  // Lines past the last group begun below cutoff are not rated by the analysis and keep this 0.4.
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

// Distance between a measured line and its prediction, divided by the largest distance possible: 0
// is fully predicted, 1 not at all. The prediction continues the two earlier values linearly in
// magnitude (2 * r1 - r2) and in phase. Real values 1, 2 and now 3 give rp = 3, D = 9 + 9 - 18 =
// 0.
float chaos(float E, float xre, float xim, float r1, float re1, float im1, float r2, float re2,
            float im2) {
  if (r1 != 0.0f && r2 != 0.0f) {
    const float rp = 2.0f * r1 - r2;
    // A and B are the square of the earlier value, which doubles its phase without trigonometry;
    // multiplying by the conjugate of the older value then subtracts that phase.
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
  // Without any history, silence counts as predicted and a sudden sound as wholly unpredictable.
  return E == 0.0f ? 0.0f : 1.0f;
}
} // namespace

void reset_L3psycho() { g.init = false; }

// Builds into a table of its own, so the running model is left alone. Both counts are 0 for an
// unlisted rate.
void L3psy_partition_counts(float sfreq, int *nlong, int *nshort) {
  static l3psy_tables t;
  *nlong = *nshort = 0;
  const int hz = (int)(sfreq + 0.5f);
  const int v = hz < 32000 ? 0 : 1;
  const int si = hz == 44100 || hz == 22050 ? 0 : hz == 48000 || hz == 24000 ? 1 : 2;
  if (l3psy_build_tables(hz, sfb_bounds_table[v][si], &t)) {
    *nlong = t.lng.n;
    *nshort = t.shrt.n;
  }
}

void L3psycho_anal(const int16_t *buffer, float *savebuf, int chn, float sfreq, double ratio_d[21],
                   double ratio_ds[12][3], float *pe, gr_info *cod_info) {
  if (!g.init)
    initialise(sfreq);
  chn &= 1;
  // The history slots swap on channel 0 only; channel 1 of the same granule relies on the indices
  // set here.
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
  // The ranges overlap, hence memmove. Afterwards the newest 576 samples lie at 768 to 1343.
  std::memmove(savebuf, savebuf + 576, 768 * sizeof(float));
  for (int i = 0; i < 576; ++i)
    savebuf[768 + i] = (float)buffer[i];

  vec_product(savebuf, g.window, g.re, 1024);
  // The transform leaves its result in im, so the imaginary part of the real input has to be
  // cleared each time.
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
  // The short windows start at 256, 384 and 512, so together they cover the middle half of the
  // long window.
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
  const l3psy_partitions &lp = g.tab.lng;
  for (int b = 0; b < kPart; ++b) {
    float e = 0.0f, c = 0.0f;
    if (b < lp.n)
      for (int j = lp.first[b]; j < lp.first[b] + lp.lines[b]; ++j) {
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
      // ctb / ecb is the energy-weighted unpredictability. A value of 0.4 gives index 198, about
      // 7.2 dB down, but a partition with cap 15 stays at 15.
      int i = (int)((g.ctb[b] / g.ecb[b] - g.lo) / g.step);
      if (i > g.cap[b])
        i = g.cap[b];
      if (i < 0)
        i = 0;
      nb = g.ecb[b] * g.norm[b] * g.lookup[i];
    }
    // Limits the rise of the threshold to twice the last and 16 times the one before: with 10 and
    // 1 stored, 100 becomes 16. The unlimited nb is what gets stored, so the limits do not
    // compound. Zeroed histories leave just qthr on a stream's first call.
    float m = nb;
    if (2.0f * g.nb_1[chn][b] < m)
      m = 2.0f * g.nb_1[chn][b];
    if (16.0f * g.nb_2[chn][b] < m)
      m = 16.0f * g.nb_2[chn][b];
    g.thr[b] = g.qthr[b] > m ? g.qthr[b] : m;
    g.nb_2[chn][b] = g.nb_1[chn][b];
    g.nb_1[chn][b] = nb;
    // Adding 1 keeps the logarithm finite. A count of 4 with threshold 9 and energy 99 adds 4 *
    // ln(10) = 9.2.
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
      // Four stretches of 144 samples cover 512 to 1087; the next call starts at what is now 1088.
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
  // At an entropy of 1800 or more the long ratios are not refreshed, and ratio_d receives those of
  // an earlier granule.
  if (total < 1800.0f) {
    for (int sb = 0; sb < 21; ++sb) {
      const l3psy_band &m = g.tab.lband[sb];
      double en = m.w1 * g.eb[m.bu] + m.w2 * g.eb[m.bo];
      // The edge partitions count by their overlap with the band, those between in full. When bu
      // equals bo, w2 is 0, so nothing counts twice.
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
        // Short blocks use a fixed offset per partition instead of the tonality: -8.24 dB would
        // scale by 0.15. No limit from earlier granules applies.
        const float t = e * g.norm[b] * std::pow(10.0f, g.snr_s[b] / 10.0f);
        thr[b] = g.qthr_s[b] > t ? g.qthr_s[b] : t;
      }
      for (int sb = 0; sb < 12; ++sb) {
        const l3psy_band &m = g.tab.sband[sb];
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
