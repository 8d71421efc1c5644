#include "audioenc/l3psy_tables.h"

#include <cmath>

namespace {
// Upper edges of the 24 critical bands, Hz.
const double kBandEdges[25] = {0,    100,  200,  300,  400,  510,  630,  770,  920,
                               1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700,
                               4400, 5300, 6400, 7700, 9500, 12000, 15500};

// Critical-band rate of a frequency: linear within each critical band, and
// above the last edge one more Bark for each further 5 kHz.
double band_rate(double f) {
  for (int k = 0; k < 24; ++k)
    if (f < kBandEdges[k + 1])
      return k + (f - kBandEdges[k]) / (kBandEdges[k + 1] - kBandEdges[k]);
  return 24.0 + (f - 15500.0) / 5000.0;
}

struct rate_row {
  int hz, long_parts, short_parts;
};
// The partition counts of each rate.
const rate_row kRates[6] = {{32000, 59, 42}, {44100, 63, 39}, {48000, 62, 38},
                            {16000, 56, 46}, {22050, 60, 45}, {24000, 60, 45}};

// Partitions that each start once the line's rate is width Bark above the
// rate of the partition's first line.
int split(double width, int lines, double df, int first[kL3PsyParts + 1]) {
  int n = 1;
  first[0] = 0;
  double lo = band_rate(0.0);
  for (int j = 1; j < lines; ++j) {
    const double z = band_rate(j * df);
    if (z - lo >= width) {
      if (n == kL3PsyParts)
        return n + 1;
      first[n++] = j;
      lo = z;
    }
  }
  return n;
}

// About a third of a Bark per partition, and never less than one line: the
// width is the least one that leaves the rate's count of partitions.
void build_partitions(int count, int lines, double fs, double fft, l3psy_partitions &p) {
  const double df = fs / fft;
  int first[kL3PsyParts + 1];
  double lo = 0.05, hi = 2.0;
  for (int it = 0; it < 60; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (split(mid, lines, df, first) > count)
      lo = mid;
    else
      hi = mid;
  }
  p = l3psy_partitions();
  p.n = split(hi, lines, df, first);
  // One width may not give the count exactly: halve the widest partitions
  // (the highest of equals) until it does.
  while (p.n < count) {
    int w = 0, at = 0;
    for (int b = 0; b < p.n; ++b) {
      const int len = (b + 1 < p.n ? first[b + 1] : lines) - first[b];
      if (len >= w) {
        w = len;
        at = b;
      }
    }
    if (w < 2)
      break;
    for (int b = p.n; b > at + 1; --b)
      first[b] = first[b - 1];
    first[at + 1] = first[at] + w / 2;
    ++p.n;
  }
  for (int b = 0; b < p.n; ++b) {
    p.first[b] = first[b];
    p.lines[b] = (b + 1 < p.n ? first[b + 1] : lines) - first[b];
    double z = 0.0;
    for (int j = p.first[b]; j < p.first[b] + p.lines[b]; ++j)
      z += band_rate(j * df);
    p.bval[b] = z / p.lines[b];
  }
  for (int b = 0; b < p.n; ++b) {
    double sum = 0.0;
    for (int j = 0; j < p.n; ++j)
      sum += l3psy_spreading(p.bval[b], p.bval[j], j >= b);
    p.norm[b] = 1.0 / sum;
  }
}

// Band [e0, e1) in spectrum lines, line j covering [j - 0.5, j + 0.5).
l3psy_band map_band(const l3psy_partitions &p, double e0, double e1, bool first) {
  auto part_of = [&](double e) {
    int k = 0;
    while (k + 1 < p.n && p.first[k + 1] - 0.5 <= e)
      ++k;
    return k;
  };
  l3psy_band m;
  m.bu = part_of(e0);
  m.bo = part_of(e1);
  m.cbw = m.bo - m.bu;
  const double s_bu = p.first[m.bu] - 0.5, len_bu = p.lines[m.bu];
  const double s_bo = p.first[m.bo] - 0.5, len_bo = p.lines[m.bo];
  if (m.bo == m.bu) {
    m.w1 = (e1 - e0) / len_bu;
    m.w2 = 0.0;
  } else {
    m.w1 = first ? 1.0 : (s_bu + len_bu - e0) / len_bu;
    m.w2 = (e1 - s_bo) / len_bo;
  }
  return m;
}
} // namespace

double l3psy_spreading(double bi, double bj, bool forward) {
  const double t = (bi - bj) * (forward ? 3.0 : 1.5);
  const double x = (t >= 0.5 && t <= 2.5) ? 8.0 * ((t - 0.5) * (t - 0.5) - 2.0 * (t - 0.5)) : 0.0;
  const double u = t + 0.474;
  const double y = 15.811389 + 7.5 * u - 17.5 * std::sqrt(1.0 + u * u);
  return y <= -60.0 ? 0.0 : std::exp((x + y) * 0.2302585092994046);
}

bool l3psy_build_tables(int rate_hz, const sfb_bounds_t &sb, l3psy_tables *t) {
  const rate_row *r = nullptr;
  for (const rate_row &k : kRates)
    if (k.hz == rate_hz)
      r = &k;
  if (!r)
    return false;
  build_partitions(r->long_parts, 513, rate_hz, 1024.0, t->lng);
  build_partitions(r->short_parts, 129, rate_hz, 256.0, t->shrt);
  for (int b = 0; b < t->lng.n; ++b) {
    const double z = t->lng.bval[b];
    t->lng.minval[b] = z < 2.0 ? 24.5 : z < 4.7 ? 20.0 : z < 6.0 ? 18.0 : z < 6.5 ? 12.0 : z < 8.0 ? 6.0 : z < 9.7 ? 3.0 : 0.0;
    t->lng.qthr[b] = t->lng.lines[b] * 4.532 * (1.0 + z / 24.44);
  }
  for (int b = 0; b < t->shrt.n; ++b) {
    const double z = t->shrt.bval[b];
    t->shrt.qthr[b] = t->shrt.lines[b] * 4.532 * (1.0 + z / 24.17);
    t->shrt.snr[b] = -8.24 + (z / 24.17) * (8.24 - 4.559);
  }
  for (int b = 0; b < 21; ++b)
    t->lband[b] = map_band(t->lng, sb.l[b] * 1024.0 / 1152.0, sb.l[b + 1] * 1024.0 / 1152.0, b == 0);
  for (int b = 0; b < 12; ++b)
    t->sband[b] = map_band(t->shrt, sb.s[b] * 256.0 / 384.0, sb.s[b + 1] * 256.0 / 384.0, b == 0);
  return true;
}
