/*
 * Estimates for 32 subbands how far the signal lies above what it masks. A pass windows 1024
 * samples, transforms them, rates how well lines follow from their two predecessors, spreads
 * energy over partitions of about a third of a Bark, and turns the result into thresholds set
 * against the signal. Tables, history and work arrays sit in the single object g, built by the
 * first L12psycho_anal call after start or reset_L12psycho; rate and cut-off level are fixed from
 * then on. In single-pass modes channel 0 must be analysed before channel 1.
 */
#include "audioenc/psy12.h"

#include "audioenc/psyfft.h"
#include "audioenc/kernels.h"
#include "audioenc/rounding.h"

#include <cmath>
#include <cstdio>

int32_t psy2_max_unpredictability = 3;
int32_t psy2_loops = 2;

namespace {

const int kLines = 513;
const int kMaxPart = 63;
// Start value of the pre-echo memory and of the subband minimum search.
const float kBig = 60802371420160.0f;
// Threshold in quiet at the top of the band: 96 dB above the model's 0 dB.
const double kQuietTop = 60776765194240.0;

const double kEdges[27] = {0,    100,  200,  300,  400,  510,  630,  770,  920,
                           1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700,
                           4400, 5300, 6400, 7700, 9500, 12000, 15500, 25000, 30000};
const double kBmax[27] = {20,  20,  20,  20,  20,  17,  15,  10,  7,
                          4.4, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5,
                          4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 3.5, 3.5, 3.5};

// Rate indices: 0..2 the MPEG-1 rates 32, 44.1, 48 kHz, 3..5 the low
// sampling frequencies 16, 22.05, 24 kHz. The cut-offs of the low rates sit
// at the same frequencies as those of the MPEG-1 rates (about 3, 5.5, 7, 10,
// 15 and 20 kHz, on multiples of four lines), each partition cut-off one past
// the partition of its line cut-off, as at the MPEG-1 rates.
const int kRateCount = 6;
const int kLineCut[kRateCount][8] = {{0, 96, 176, 224, 320, 480, 512, 512},
                                     {0, 68, 128, 164, 232, 348, 464, 512},
                                     {0, 64, 116, 148, 212, 320, 428, 512},
                                     {0, 192, 352, 452, 512, 512, 512, 512},
                                     {0, 136, 256, 328, 464, 512, 512, 512},
                                     {0, 128, 232, 300, 424, 512, 512, 512}};
const int kPartCut[kRateCount][8] = {{0, 35, 45, 49, 54, 59, 59, 59},
                                     {0, 37, 47, 51, 56, 61, 63, 63},
                                     {0, 36, 46, 50, 55, 60, 62, 63},
                                     {0, 40, 51, 55, 57, 57, 57, 57},
                                     {0, 40, 51, 55, 60, 61, 61, 61},
                                     {0, 40, 50, 54, 59, 61, 61, 61}};
const double kRates[kRateCount] = {32000.0, 44100.0, 48000.0, 16000.0, 22050.0, 24000.0};
// First line from which the threshold in quiet is the top value; the low
// rates end below the frequencies where it is reached.
const int kQuietTopLine[kRateCount] = {480, 464, 428, 513, 513, 513};

int rate_index_of(double hz) {
  const long r = static_cast<long>(hz + 0.5);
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

// Threshold in quiet in dB SPL (the usual analytic approximation of the
// hearing threshold), f in kHz.
double quiet_db(double f) {
  return 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) + 1e-3 * f * f * f * f;
}

// In the power units of the model's spectrum: an unnormalised transform of a
// Hann-windowed 16-bit full-scale sine reaches the top value at 96 dB.
float quiet_power(int ri, int line) {
  if (line >= kQuietTopLine[ri]) return static_cast<float>(kQuietTop);
  const int l = line < 1 ? 1 : line; // no threshold at 0 Hz: use the first line's
  double db = quiet_db(l * kRates[ri] / 1024.0 / 1000.0);
  if (db > 96.0) db = 96.0;
  return static_cast<float>(kQuietTop * std::pow(10.0, (db - 96.0) / 10.0));
}

struct Model {
  bool init = false;
  int ri = 1;
  int flush = 576, syncsize = 1056, sync_flush = 480;
  float absthr[kLines];
  float window[1024];
  // [channel][age][line]
  float r[2][2][kLines], re[2][2][kLines], im[2][2][kLines];
  float lthr[2][kLines];
  // Two slots hold two ages: newi and oldest name the same slot, so a new spectrum replaces the
  // older one once that has been read.
  int newi = 0, oldi = 1, oldest = 0;
  int partition[kLines];
  int npart = 0;
  float cbval[kMaxPart];
  int numlines[kMaxPart];
  int first_line[kMaxPart];
  float tmn[kMaxPart], rnorm[kMaxPart];
  int low[kMaxPart], high[kMaxPart];
  float spread[kMaxPart][kMaxPart];
  // Indexed by unpredictability in hundredths, 0..50, and by partition: the factor from spread
  // energy to allowed noise.
  float bc[51][kMaxPart];
  int line_cut = 0, part_cut = 0;
  // Indexed by Layer II pass, not by channel.
  float smr[2][32];
  // Working arrays of one pass.
  alignas(16) float wr[1024], wi[1024], power[1024];
  float unpred[kLines];
  float eb[kMaxPart], cb[kMaxPart], nb[kMaxPart];
  float thr[kLines];
};
Model g;

void build_partitions(double sfreq, int *partition, int &npart, float *cbval, int *numlines) {
  double bark[kLines];
  for (int j = 0; j < kLines; j++) {
    const double f = j * sfreq / 1024.0;
    int k = 1;
    while (k < 26 && f > kEdges[k]) k++;
    // Linear interpolation between band edges: 150 Hz lies halfway between 100 and 200 and gives
    // 1.5 Bark.
    bark[j] = k - 1 + (f - kEdges[k - 1]) / (kEdges[k] - kEdges[k - 1]);
  }
  double sum[kMaxPart] = {0};
  int n = 0;
  double lo = bark[0];
  partition[0] = 0;
  sum[0] = bark[0];
  numlines[0] = 1;
  for (int j = 1; j < kLines; j++) {
    // A partition closes once a line lies more than 0.33 Bark above its first line. At 44.1 kHz
    // the lowest lines are 43 Hz or 0.43 Bark apart, so each forms its own partition. The count
    // test keeps n inside the arrays; further lines would join the last partition.
    if (bark[j] - lo > 0.33 && n + 1 < kMaxPart) {
      n++;
      lo = bark[j];
      sum[n] = 0.0;
      numlines[n] = 0;
    }
    partition[j] = n;
    sum[n] += bark[j];
    numlines[n]++;
  }
  npart = n + 1;
  for (int b = 0; b < kMaxPart; b++) {
    if (b < npart) {
      cbval[b] = static_cast<float>(sum[b] / numlines[b]);
    } else {
      cbval[b] = 0.0f;
      numlines[b] = 0;
    }
  }
}

// sfreq must be a supported rate, since its index goes straight into the tables; L12psycho_anal
// checks that first.
void initialise(int lay, float sfreq) {
  g.ri = rate_index_of(sfreq);
  for (int j = 0; j < kLines; j++) g.absthr[j] = quiet_power(g.ri, j);
  if (lay == 1) {
    g.flush = 384, g.syncsize = 1024, g.sync_flush = 576;
  } else {
    g.flush = 576, g.syncsize = 1056, g.sync_flush = 480;
  }
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < 1024; i++) g.window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * (i - 0.5) / 1024.0));
  for (int c = 0; c < 2; c++) {
    for (int a = 0; a < 2; a++)
      for (int j = 0; j < kLines; j++) {
        // A small nonzero past, magnitude 0.005 = sqrt(2) * 0.0035355, keeps the predictor's
        // divisor from being zero on the first pass.
        g.r[c][a][j] = 0.005f;
        g.re[c][a][j] = 0.0035355f;
        g.im[c][a][j] = 0.0035355f;
      }
    for (int j = 0; j < kLines; j++) g.lthr[c][j] = kBig;
  }
  g.newi = 0, g.oldi = 1, g.oldest = 0;

  build_partitions(kRates[g.ri], g.partition, g.npart, g.cbval, g.numlines);
  for (int b = 0, j = 0; b < kMaxPart; b++) {
    g.first_line[b] = j;
    j += g.numlines[b];
  }

  for (int i = 0; i < kMaxPart; i++) {
    g.low[i] = g.high[i] = 0;
    g.rnorm[i] = 0.0f;
    for (int j = 0; j < kMaxPart; j++) g.spread[i][j] = 0.0f;
    g.tmn[i] = 24.5f;
  }
  for (int i = 0; i < g.npart; i++) {
    double norm = 0.0;
    int lo = -1, hi = 0;
    for (int j = 0; j < g.npart; j++) {
      // Row i collects what partition j contributes to i. At equal Bark values y is about 0 dB, so
      // the factor is near 1; it falls by roughly 10 dB per scaled Bark towards higher partitions
      // and 25 towards lower ones. x adds a dip that reaches -8 dB at t = 1.5.
      const double t = (static_cast<double>(g.cbval[i]) - g.cbval[j]) * 1.05;
      double x = 0.0;
      if (t >= 0.5 && t <= 2.5) x = 8.0 * ((t - 0.5) * (t - 0.5) - 2.0 * (t - 0.5));
      const double u = t + 0.474;
      const double y = 15.811389 + 7.5 * u - 17.5 * std::sqrt(1.0 + u * u);
      const double s = y > -100.0 ? std::exp((x + y) * 0.230258509516716) : 0.0;
      // Factors below about -30 dB count as zero, which keeps the range low..high short.
      if (s > 0.0011) {
        g.spread[i][j] = static_cast<float>(s);
        norm += g.spread[i][j];
        if (lo < 0) lo = j;
        hi = j + 1;
      }
    }
    g.low[i] = lo < 0 ? 0 : lo;
    g.high[i] = hi;
    g.rnorm[i] = static_cast<float>(norm);
    const double tm = g.cbval[i] + 15.5;
    g.tmn[i] = static_cast<float>(tm > 24.5 ? tm : 24.5);
  }

  for (int l = 0; l <= 50; l++) {
    // Levels below 5 are never looked up; they take level 5's factors
    // instead of the logarithm of zero.
    const double c = (l < 5 ? 5 : l) / 100.0;
    // t equals -log10(2c): 1 for c = 0.05 (tonal) and 0 for c = 0.5 (noisy), so snr slides from
    // tmn down to 5.5 dB. c = 0.3 gives t = 0.22 and, with tmn 24.5, 9.7 dB before the kBmax
    // minimum applies.
    const double t = -0.30103 - 0.4342945 * std::log(c);
    for (int b = 0; b < kMaxPart; b++) {
      int bi = static_cast<int>(g.cbval[b] + 0.5);
      if (bi < 0) bi = 0;
      if (bi > 26) bi = 26;
      double snr = g.tmn[b] * t + 5.5 * (1.0 - t);
      if (kBmax[bi] > snr) snr = kBmax[bi];
      g.bc[l][b] = static_cast<float>(std::exp(-snr * 0.2302585092994046));
    }
  }

  if (psy2_max_unpredictability < 0 || psy2_max_unpredictability > 7) {
    std::printf("error: quality_psy2_max_unpredictability not in range\n");
    psy2_max_unpredictability = 3;
  }
  if (psy2_loops < 1 || psy2_loops > 2) {
    std::printf("error: quality_psy2_loops not in range\n");
    psy2_loops = 2;
  }
  g.line_cut = kLineCut[g.ri][psy2_max_unpredictability];
  g.part_cut = kPartCut[g.ri][psy2_max_unpredictability];
  g.init = true;
}

// One analysis of the 1024 windowed samples in g.wr: the pass's 32 ratios.
void analyse(int chn, int lay, bool advance, float *smr) {
  for (int i = 0; i < 1024; i++) g.wi[i] = 0.0f;
  psy_fft(g.wr, g.wi, g.power, 1024, 0, 2);

  // Turning makes the last pass's new age into age 1. In single-pass modes channel 0 alone does it
  // and channel 1 shares the slots; with two passes a channel turns twice and leaves the indices
  // as it found them.
  if (advance) {
    g.newi = 1 - g.newi;
    g.oldest = g.newi;
    g.oldi = 1 - g.oldi;
  }
  float *r1 = g.r[chn][g.oldi], *re1 = g.re[chn][g.oldi], *im1 = g.im[chn][g.oldi];
  float *r2 = g.r[chn][g.oldest], *re2 = g.re[chn][g.oldest], *im2 = g.im[chn][g.oldest];
  float *rn = g.r[chn][g.newi], *ren = g.re[chn][g.newi], *imn = g.im[chn][g.newi];
  const int lc = g.line_cut;
  const PsyLines L = {g.power, g.wr, g.wi, r1, re1, im1, r2, re2, im2, rn, ren, imn, g.unpred};
  AudioKernels().psy12_unpredictability(L, lc);

  // Partitions are runs of neighbouring lines: sum each run in a register.
  for (int b = 0; b < kMaxPart; b++) {
    float e = 0.0f, w = 0.0f;
    const int j0 = g.first_line[b], j1 = g.first_line[b] + g.numlines[b];
    for (int j = j0; j < j1; j++) {
      const float E = g.power[j];
      e += E;
      if (j < lc) w += E * g.unpred[j];
    }
    g.eb[b] = e;
    g.cb[b] = w;
  }
  // Above the cut-off no unpredictability is calculated, so a fixed 0.3 is used; a spread range
  // reaching past part_cut gets the same 0.3 below.
  for (int b = g.part_cut; b < kMaxPart; b++) g.cb[b] = 0.3f * g.eb[b];

  for (int b = 0; b < g.npart; b++) {
    float ecb = 0.0f, ctb = 0.0f;
    const float *sp = g.spread[b];
    for (int k = g.low[b]; k < g.high[b]; k++) {
      ecb += sp[k] * g.eb[k];
      ctb += sp[k] * g.cb[k];
    }
    float c;
    if (g.high[b] > g.part_cut)
      c = 0.3f;
    else
      c = ecb != 0.0f ? ctb / ecb : 0.0f;
    // The clamp keeps level within 5..50, inside the 51 rows of bc.
    if (c < 0.05f) c = 0.05f;
    if (c > 0.5f) c = 0.5f;
    const int level = round_even(c * 100.0f);
    const float bcv = g.bc[level][b];
    // numlines shares the partition's allowance evenly among its lines; rnorm takes out the gain
    // of the spreading sum.
    const float div = g.numlines[b] * g.rnorm[b];
    g.nb[b] = div != 0.0f ? ecb * bcv / div : 0.0f;
  }

  float *lthr = g.lthr[chn];
  for (int j = 0; j < kLines; j++) {
    const float fthr = g.nb[g.partition[j]];
    const float a = g.absthr[j] > fthr ? g.absthr[j] : fthr;
    if (lay == 1) {
      const float m = a < lthr[j] ? a : lthr[j];
      const float f = 0.00316f * a;
      g.thr[j] = m > f ? m : f;
    } else {
      g.thr[j] = a;
    }
    // The value before limiting is stored, so one limited pass does not hold down the passes after
    // it.
    lthr[j] = 32.0f * a;
  }

  for (int sb = 0; sb < 32; sb++) {
    float sum = 0.0f, tsum = 0.0f, tmin = kBig;
    for (int j = 16 * sb; j <= 16 * sb + 16; j++) {
      sum += g.power[j];
      tsum += g.thr[j];
      if (g.thr[j] < tmin) tmin = g.thr[j];
    }
    // Low subbands apply their lowest threshold to all 17 lines, the stricter choice: a sum of
    // 17000 with minimum 10 gives 17000 / 170 = 100, or 20 dB. Higher ones use the summed
    // thresholds.
    if (sb < 13)
      smr[sb] = 4.342945f * std::log(sum / (17.0f * tmin));
    else
      smr[sb] = 4.342945f * std::log(sum / tsum);
  }
}

} // namespace

// Extrapolates magnitude as 2 * a1 - b2 and phase as twice age 1 minus age 2, without
// trigonometric calls: squaring age 1 and multiplying by the conjugate of age 2 gives that angle.
// D is the squared distance between actual and predicted point. With magnitude 2 throughout, the
// predicted phase gives 4 + 4 - 8 = 0 and result 0; the opposite phase gives 16 and 4 / (2 + 2) =
// 1.
void psy12_unpredictability_plain(const PsyLines &L, int n) {
  for (int j = 0; j < n; j++) {
    const float E = L.power[j];
    const float xr = L.xr[j], xi = L.xi[j];
    // The oldest age shares its slot with the new one: read before writing.
    const float a1 = L.r1[j], b2 = L.r2[j], p = L.re1[j], q = L.im1[j], p2 = L.re2[j], q2 = L.im2[j];
    const float rp = 2.0f * a1 - b2;
    const float A = p * p - q * q;
    const float B = 2.0f * p * q;
    const float den = a1 * a1 * b2;
    float D = 0.0f;
    if (den != 0.0f) D = rp * rp + E - 2.0f * rp * (xr * (A * p2 + B * q2) + xi * (B * p2 - A * q2)) / den;
    const float sE = std::sqrt(E);
    const float dd = sE + std::fabs(rp);
    // Rounding can push D just below zero, hence fabs before the root.
    L.unpred[j] = dd != 0.0f ? std::sqrt(std::fabs(D)) / dd : 0.0f;
    L.ren[j] = xr;
    L.imn[j] = xi;
    L.rn[j] = sE;
  }
}

void reset_L12psycho() {
  g.init = false;
  for (auto &pass : g.smr)
    for (float &v : pass) v = 0.0f;
}

bool L12psycho_rate_supported(int rate_hz) { return rate_index_of(rate_hz) >= 0; }

float L12psycho_quiet_threshold(int rate_index, int line) {
  if (rate_index < 0 || rate_index >= kRateCount || line < 0 || line >= kLines) return 0.0f;
  return quiet_power(rate_index, line);
}

// Works on local arrays, so the running model is not disturbed.
int L12psycho_partition_count(int rate_hz) {
  const int ri = rate_index_of(rate_hz);
  if (ri < 0) return 0;
  int partition[kLines], numlines[kMaxPart], n = 0;
  float cbval[kMaxPart];
  build_partitions(kRates[ri], partition, n, cbval, numlines);
  return n;
}

void L12psycho_anal(const int16_t *buffer, float *savebuf, int chn, int lay, float snr32[32], float sfreq) {
  if (!g.init) {
    // A rate the model has no tables for is refused by the parameter step;
    // reaching here with one leaves the ratios as they are.
    if (rate_index_of(sfreq) < 0) return;
    initialise(lay == 1 ? 1 : 2, sfreq);
  }
  if (lay != 1 && lay != 2) return;
  if (!buffer || !savebuf || !snr32) return;
  chn = chn ? 1 : 0;

  if (lay == 1) {
    for (int i = 0; i < 576; i++) savebuf[i] = savebuf[i + 384];
    for (int i = 576; i < 1024; i++) savebuf[i] = static_cast<float>(buffer[i - 576]);
    for (int i = 0; i < 1024; i++) g.wr[i] = g.window[i] * savebuf[i];
    analyse(chn, lay, chn == 0, snr32);
    return;
  }

  if (psy2_loops != 2) {
    // The single window spans the last 192 samples of the previous frame and samples 0..831 of
    // this one.
    for (int i = 0; i < 192; i++) g.wr[i] = g.window[i] * savebuf[i];
    for (int i = 192; i < 1024; i++) g.wr[i] = g.window[i] * static_cast<float>(buffer[i - 192]);
    for (int i = 0; i < 192; i++) savebuf[i] = static_cast<float>(buffer[960 + i]);
    analyse(chn, lay, chn == 0, snr32);
    return;
  }

  // The two windows start 576 samples apart: the first 480 samples before the frame, the second at
  // 96. The next frame's first window then starts at 672 of this one, which is why 672..1151 are
  // saved.
  for (int i = 0; i < 480; i++) g.wr[i] = g.window[i] * savebuf[i];
  for (int i = 480; i < 1024; i++) g.wr[i] = g.window[i] * static_cast<float>(buffer[i - 480]);
  analyse(chn, lay, true, g.smr[0]);
  for (int i = 0; i < 1024; i++) g.wr[i] = g.window[i] * static_cast<float>(buffer[96 + i]);
  analyse(chn, lay, true, g.smr[1]);
  for (int i = 0; i < 480; i++) savebuf[i] = static_cast<float>(buffer[672 + i]);
  // The larger ratio wins, so the allocation serves the more demanding of the two passes.
  for (int sb = 0; sb < 32; sb++) snr32[sb] = g.smr[0][sb] > g.smr[1][sb] ? g.smr[0][sb] : g.smr[1][sb];
}
