#include "audioenc/loop.h"

#include <cmath>
#include <cstring>

#include "audioenc/kernels.h"
#include "audioenc/l3huffman.h"
#include "audioenc/l3quant.h"
#include "audioenc/reservoir.h"
#include "audioenc/rounding.h"

const sfb_bounds_t sfb_bounds_table[2][3] = {
    {
        // 22.05 kHz
        {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464,
          522, 576},
         {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192}},
        // 24 kHz
        {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464,
          540, 576},
         {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192}},
        // 16 kHz
        {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464,
          522, 576},
         {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    },
    {
        // 44.1 kHz
        {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342,
          418, 576},
         {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
        // 48 kHz
        {{0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330,
          384, 576},
         {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
        // 32 kHz
        {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448,
          550, 576},
         {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
    },
};
const sfb_bounds_t *sfb_bounds = &sfb_bounds_table[1][0];

void select_sfb_bounds(int version, int sampling_frequency) {
  const int v = version == 1 ? 1 : 0;
  const int s = sampling_frequency >= 0 && sampling_frequency <= 2 ? sampling_frequency : 0;
  sfb_bounds = &sfb_bounds_table[v][s];
}

const int32_t pretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

namespace {
// Half-rate scalefactor partitions [row][kind long, short, mixed][4] and
// the largest value each row can carry per partition.
const int32_t kLsfPartitions[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},      {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},     {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};
const int32_t kLsfMax[6][4] = {{15, 15, 7, 7}, {15, 15, 7, 0}, {7, 3, 0, 0},
                               {15, 31, 31, 0}, {7, 7, 7, 0},  {3, 3, 0, 0}};

const int kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const int kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
const int kLim1[16] = {0, 1, 1, 1, 8, 2, 2, 2, 4, 4, 4, 8, 8, 8, 16, 16};
const int kLim2[16] = {0, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 4, 8, 4, 8};

const float kTargetWeight[21] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                 4.128616f, 4.914122f, 5.856711f, 7.115341f, 8.640938f,
                                 10.511300f, 12.776000f, 15.266910f, 18.245920f, 22.213831f};
const float kBandHeadroom[21] = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30,
                                 16, 16, 16, 16, 18, 18, 20, 20, 20, 18};
const float kBandWeight[21] = {3, 6, 6, 5, 5, 4, 5, 4, 6, 4, 5, 5, 5, 5, 6, 5, 6, 5, 5, 5, 6};

int bits_needed(int v) {
  int n = 0;
  while (v > 0) {
    ++n;
    v >>= 1;
  }
  return n;
}
} // namespace

const int32_t *lsf_partition_sizes(int row, int kind) { return kLsfPartitions[row][kind]; }
int lsf_partition_limit(int row, int p) { return kLsfMax[row][p]; }

bool is_short_granule(const gr_info *gi) { return gi->window_switching_flag && gi->block_type == 2; }

void quantize_granule(const float xr[576], uint32_t ix[576], const gr_info *gi) {
  if (is_short_granule(gi)) {
    // A positive subblock gain lowers the window's level in the decoder,
    // so that window is quantised more finely here.
    const int q = (int)gi->quantizer_step;
    const int j0 = gi->mixed_block_flag ? 12 : 0, jend = sfb_bounds->s[12];
    if (gi->mixed_block_flag) {
      const int k = -q < -100 ? -100 : -q;
      const float s = pow_2_quart(k);
      AudioKernels().l3_quantize(xr, ix, 36, s);
    }
    for (int w = 0; w < 3; ++w) {
      int k = -q + 8 * gi->subblock_gain[w];
      if (k < -100)
        k = -100;
      // The window's lines side by side for the quantiser kernel.
      float lines[192];
      uint32_t values[192];
      int n = 0;
      for (int j = j0; j < jend && n < 192; ++j)
        lines[n++] = xr[3 * j + w];
      AudioKernels().l3_quantize(lines, values, n, pow_2_quart(k));
      for (int j = j0, t = 0; t < n; ++j, ++t)
        ix[3 * j + w] = values[t];
    }
    // The last short band has no scalefactor of its own.
    for (int i = 3 * jend; i < 576; ++i)
      ix[i] = 0;
    return;
  }
  const int k = -(int)gi->quantizer_step;
  AudioKernels().l3_quantize(xr, ix, 576, pow_2_quart(k < -100 ? -100 : k));
}

int max_quantized(const uint32_t ix[], int begin, int end) {
  // Four running maxima, so that no comparison waits for the one before.
  uint32_t m0 = 0, m1 = 0, m2 = 0, m3 = 0;
  const int n = end > begin ? end - begin : 0;
  const uint32_t *v = ix + begin;
  int i = 0;
  for (; i < (n & ~3); i += 4) {
    m0 = v[i] > m0 ? v[i] : m0;
    m1 = v[i + 1] > m1 ? v[i + 1] : m1;
    m2 = v[i + 2] > m2 ? v[i + 2] : m2;
    m3 = v[i + 3] > m3 ? v[i + 3] : m3;
  }
  for (; i < n; ++i)
    m0 = v[i] > m0 ? v[i] : m0;
  m0 = m1 > m0 ? m1 : m0;
  m2 = m3 > m2 ? m3 : m2;
  return (int)(m2 > m0 ? m2 : m0);
}

void find_regions(const uint32_t ix[576], gr_info *gi) {
  int i = 576;
  // Eight lines at a time first: a zero or small value test on the OR of
  // several lines is the test on each of them.
  while (i >= 8 && (ix[i - 1] | ix[i - 2] | ix[i - 3] | ix[i - 4] | ix[i - 5] | ix[i - 6] | ix[i - 7] |
                    ix[i - 8]) == 0)
    i -= 8;
  while (i > 1 && (ix[i - 1] | ix[i - 2]) == 0)
    i -= 2;
  const int nz = i;
  while (i > 3 && (ix[i - 1] | ix[i - 2] | ix[i - 3] | ix[i - 4]) <= 1)
    i -= 4;
  gi->big_values = (uint32_t)(i / 2);
  // Rounded up: the last quadruple may reach past the non-zero region.
  gi->count1 = (uint32_t)((nz - i + 3) / 4);
  if (i + 4 * (int)gi->count1 > 576)
    gi->count1 = (uint32_t)((576 - i) / 4);
}

int count1_bits(const uint32_t ix[576], gr_info *gi) {
  const huffcodetab &a = huffmanTables[32], &b = huffmanTables[33];
  int sa = 0, sb = 0;
  int i = 2 * (int)gi->big_values;
  for (uint32_t q = 0; q < gi->count1; ++q, i += 4) {
    const uint32_t p = (ix[i] << 3) | (ix[i + 1] << 2) | (ix[i + 2] << 1) | ix[i + 3];
    sa += a.total[p];
    sb += b.total[p];
  }
  if (sa < sb) {
    gi->count1table_select = 0;
    return sa;
  }
  gi->count1table_select = 1;
  return sb;
}

void split_big_values(gr_info *gi) {
  if (gi->big_values == 0) {
    gi->region0_count = gi->region1_count = 0;
    return;
  }
  static const int kSplit[23][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1},
                                    {1, 2}, {2, 2}, {2, 3}, {2, 3}, {3, 4}, {3, 4}, {3, 4}, {4, 5},
                                    {4, 5}, {4, 6}, {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7}};
  const int L = 2 * (int)gi->big_values;
  if (gi->window_switching_flag) {
    // Region 1 of a switched granule starts where every decoder puts it:
    // after the first three short bands of each window (36 values), or
    // after long band 7 of a start or stop granule; there is no region 2.
    const bool sh = gi->block_type == 2;
    gi->region0_count = sh ? 8 : 7;
    gi->region1_count = sh ? 36 : 13;
    gi->address1 = (uint32_t)(sh ? 36 : sfb_bounds->l[8]);
    gi->address2 = 576;
    gi->address3 = (uint32_t)L;
    return;
  }
  int n = 0;
  while (n < 22 && sfb_bounds->l[n] < L)
    ++n;
  int r0 = kSplit[n][0], r1 = kSplit[n][1];
  while (r0 > 0 && sfb_bounds->l[r0 + 1] > L)
    --r0;
  while (r1 > 0 && sfb_bounds->l[r0 + r1 + 2] > L)
    --r1;
  gi->region0_count = (uint32_t)r0;
  gi->region1_count = (uint32_t)r1;
  gi->address1 = (uint32_t)sfb_bounds->l[r0 + 1];
  gi->address2 = (uint32_t)sfb_bounds->l[r0 + r1 + 2];
  gi->address3 = (uint32_t)L;
}

namespace {
int pair_difference(const uint32_t ix[576], int b, int e, int k) {
  const int8_t *d = huffmanDifferences[k];
  const uint32_t yc = huffmanTables[huffmanPairs[k].first].yCount;
  int sum = 0;
  if (k < 7) {
    for (int i = b; i < e; i += 2)
      sum += d[ix[i] * yc + ix[i + 1]];
  } else {
    for (int i = b; i < e; i += 2) {
      const uint32_t x = ix[i] > 15 ? 15 : ix[i], y = ix[i + 1] > 15 ? 15 : ix[i + 1];
      sum += d[x * 16 + y];
    }
  }
  return sum;
}

int first_table_for(int m) {
  static const int kFirst[15] = {0, 1, 2, 5, 7, 7, 10, 10, 13, 13, 13, 13, 13, 13, 13};
  return kFirst[m];
}

int choose_region_table(const uint32_t ix[576], int b, int e) {
  const int m = max_quantized(ix, b, e);
  if (m == 0)
    return 0;
  if (m < 15) {
    const int t = first_table_for(m);
    switch (t) {
    case 2: return pair_difference(ix, b, e, 0) >= 0 ? 3 : 2;
    case 5: return pair_difference(ix, b, e, 1) >= 0 ? 6 : 5;
    case 7: {
      const int d2 = pair_difference(ix, b, e, 2), d3 = pair_difference(ix, b, e, 3);
      if (d2 < 0)
        return d3 >= 0 ? 9 : 7;
      return d3 < d2 ? 8 : 9;
    }
    case 10: {
      const int d4 = pair_difference(ix, b, e, 4), d5 = pair_difference(ix, b, e, 5);
      if (d4 < 0)
        return d5 >= 0 ? 12 : 10;
      return d5 < d4 ? 11 : 12;
    }
    case 13: return pair_difference(ix, b, e, 6) >= 0 ? 15 : 13;
    default: return t;
    }
  }
  const uint32_t esc = (uint32_t)(m - 15);
  int t1 = 16, t2 = 24;
  while (t1 < 23 && huffmanTables[t1].linmax < esc)
    ++t1;
  while (t2 < 31 && huffmanTables[t2].linmax < esc)
    ++t2;
  int k = 8;
  while (k < 20 && !(huffmanPairs[k].first == t1 && huffmanPairs[k].second == t2))
    ++k;
  if (k == 20)
    return t2;
  return pair_difference(ix, b, e, k) > 0 ? t2 : t1;
}
} // namespace

void select_tables(const uint32_t ix[576], gr_info *gi) {
  gi->table_select[0] = gi->table_select[1] = gi->table_select[2] = 0;
  const int L = 2 * (int)gi->big_values;
  if (L == 0)
    return;
  const int a1 = (int)gi->address1 < L ? (int)gi->address1 : L;
  const int a2 = (int)gi->address2 < L ? (int)gi->address2 : L;
  if (a1 > 0)
    gi->table_select[0] = (uint32_t)choose_region_table(ix, 0, a1);
  if (a2 > a1)
    gi->table_select[1] = (uint32_t)choose_region_table(ix, a1, a2);
  if (L > a2)
    gi->table_select[2] = (uint32_t)choose_region_table(ix, a2, L);
}

int region_bits(const uint32_t ix[576], int begin, int end, int table) {
  if (table == 0)
    return 0;
  const huffcodetab &h = huffmanTables[table];
  int sum = 0;
  if (table >= 16) {
    for (int i = begin; i < end; i += 2) {
      const uint32_t x = ix[i] > 15 ? 15 : ix[i], y = ix[i + 1] > 15 ? 15 : ix[i + 1];
      sum += h.total[x * 16 + y];
    }
  } else {
    for (int i = begin; i < end; i += 2)
      sum += h.total[ix[i] * h.yCount + ix[i + 1]];
  }
  return sum;
}

int big_values_bits(const uint32_t ix[576], const gr_info *gi) {
  const int L = 2 * (int)gi->big_values;
  const int a1 = (int)gi->address1 < L ? (int)gi->address1 : L;
  const int a2 = (int)gi->address2 < L ? (int)gi->address2 : L;
  return region_bits(ix, 0, a1, (int)gi->table_select[0]) +
         region_bits(ix, a1, a2, (int)gi->table_select[1]) +
         region_bits(ix, a2, L, (int)gi->table_select[2]);
}

namespace {
// Tables a region may be coded with: the small tables, then the two escape
// code tables 16 and 24, whose linbits are added per escaped value.
const int kSmallTables[13] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
const int kCandidates = 15;

int small_table_max(int t) { return (int)huffmanTables[t].xCount - 1; }

struct region_cost {
  int bits, table;
};

// The cheapest table for a region of maximum m from per-band prefix sums.
region_cost cheapest(const int prefix[][23], const int prefix_esc[23], int m, int i, int j) {
  if (m == 0 || i >= j)
    return {0, 0};
  // First of kSmallTables that carries m (none from 16 on).
  static const int kFirstSmall[16] = {0, 0, 1, 3, 5, 5, 8, 8, 11, 11, 11, 11, 11, 11, 11, 11};
  region_cost best = {1 << 30, 0};
  if (m < 16)
    for (int c = kFirstSmall[m]; c < 13; ++c) {
      const int bits = prefix[c][j] - prefix[c][i];
      if (bits < best.bits)
        best = {bits, kSmallTables[c]};
    }
  if (m >= 15) {
    const uint32_t esc = (uint32_t)(m - 15);
    const int nesc = prefix_esc[j] - prefix_esc[i];
    for (int c = 13; c < 15; ++c) {
      int t = c == 13 ? 16 : 24;
      const int last = c == 13 ? 23 : 31;
      while (t < last && huffmanTables[t].linmax < esc)
        ++t;
      if (huffmanTables[t].linmax < esc)
        continue;
      const int bits = prefix[c][j] - prefix[c][i] + (int)huffmanTables[t].linbits * nesc;
      if (bits < best.bits)
        best = {bits, t};
    }
  }
  return best;
}
} // namespace

// The region split the fixed split table gives is often not the cheapest:
// try every split of the big-value region at band starts, each region with
// its cheapest table, and keep the one that codes in the fewest bits. Long
// blocks only; the others keep their fixed regions.
int choose_regions(const uint32_t ix[576], gr_info *gi) {
  if (gi->window_switching_flag) {
    split_big_values(gi);
    select_tables(ix, gi);
    return big_values_bits(ix, gi);
  }
  const int L = 2 * (int)gi->big_values;
  gi->table_select[0] = gi->table_select[1] = gi->table_select[2] = 0;
  if (L == 0) {
    gi->region0_count = gi->region1_count = 0;
    return 0;
  }
  int nb = 0;
  while (nb < 22 && sfb_bounds->l[nb] < L)
    ++nb;
  int band_max[22] = {0};
  int prefix[kCandidates][23], prefix_esc[23];
  for (int c = 0; c < kCandidates; ++c)
    prefix[c][0] = 0;
  prefix_esc[0] = 0;
  const bool escapes = max_quantized(ix, 0, L) >= 15;
  for (int b = 0; b < nb; ++b) {
    const int lo = sfb_bounds->l[b], hi = sfb_bounds->l[b + 1] < L ? sfb_bounds->l[b + 1] : L;
    band_max[b] = max_quantized(ix, lo, hi);
    int nesc = 0;
    for (int i = lo; i < hi; ++i)
      nesc += ix[i] >= 15;
    prefix_esc[b + 1] = prefix_esc[b] + nesc;
    for (int c = 0; c < 13; ++c) {
      const int t = kSmallTables[c];
      prefix[c][b + 1] = prefix[c][b] + (band_max[b] > small_table_max(t) ? (1 << 20) : region_bits(ix, lo, hi, t));
    }
    // Tables 16 and 24 without their linbits (1 and 4 per escaped value);
    // only a region with a value of 15 or more asks for them.
    if (escapes) {
      prefix[13][b + 1] = prefix[13][b] + region_bits(ix, lo, hi, 16) - nesc;
      prefix[14][b + 1] = prefix[14][b] + region_bits(ix, lo, hi, 24) - 4 * nesc;
    }
  }
  // Region 2 always ends at the last band: its costs by first band.
  region_cost tail[23];
  tail[nb] = {0, 0};
  for (int i = nb - 1, m = 0; i >= 1; --i) {
    m = band_max[i] > m ? band_max[i] : m;
    tail[i] = cheapest(prefix, prefix_esc, m, i, nb);
  }
  int best = 1 << 30, best_r0 = 0, best_r1 = 0, tables[3] = {0, 0, 0};
  int m0 = 0;
  for (int r0 = 0; r0 < 16 && r0 + 1 <= nb; ++r0) {
    m0 = band_max[r0] > m0 ? band_max[r0] : m0;
    const region_cost c0 = cheapest(prefix, prefix_esc, m0, 0, r0 + 1);
    int m1 = 0;
    for (int r1 = 0; r1 < 8 && r0 + r1 + 2 <= 22; ++r1) {
      const int a2 = r0 + r1 + 2 < nb ? r0 + r1 + 2 : nb;
      if (r0 + r1 + 1 < nb)
        m1 = band_max[r0 + r1 + 1] > m1 ? band_max[r0 + r1 + 1] : m1;
      const region_cost c1 = cheapest(prefix, prefix_esc, m1, r0 + 1, a2);
      const region_cost c2 = tail[a2];
      const int bits = c0.bits + c1.bits + c2.bits;
      if (bits < best) {
        best = bits;
        best_r0 = r0;
        best_r1 = r1;
        tables[0] = c0.table;
        tables[1] = c1.table;
        tables[2] = c2.table;
      }
      if (r0 + r1 + 2 >= nb)
        break;
    }
  }
  gi->region0_count = (uint32_t)best_r0;
  gi->region1_count = (uint32_t)best_r1;
  gi->address1 = (uint32_t)sfb_bounds->l[best_r0 + 1];
  gi->address2 = (uint32_t)sfb_bounds->l[best_r0 + best_r1 + 2];
  gi->address3 = (uint32_t)L;
  for (int r = 0; r < 3; ++r)
    gi->table_select[r] = (uint32_t)tables[r];
  return big_values_bits(ix, gi);
}

// find_regions starts count1 as low as it may, right above the last value
// over 1. Starting it higher codes the lowest quadruples as pairs of the
// last big-value region instead, which is cheaper where they hold runs that
// the pair table codes in fewer bits than count1 table A or B would. Each
// start is priced with the last region's table, the best one is then
// counted exactly and kept only when the whole granule gets cheaper.
int choose_count1_start(const uint32_t ix[576], gr_info *gi) {
  find_regions(ix, gi);
  const int c1 = count1_bits(ix, gi);
  const int bv = choose_regions(ix, gi);
  if (gi->window_switching_flag || gi->count1 == 0)
    return c1 + bv;
  const int i0 = 2 * (int)gi->big_values, end = i0 + 4 * (int)gi->count1;
  const int t = i0 > (int)gi->address2 ? (int)gi->table_select[2]
                : i0 > (int)gi->address1 ? (int)gi->table_select[1]
                                         : (int)gi->table_select[0];
  if (t == 0)
    return c1 + bv;
  const huffcodetab &h = huffmanTables[t], &qa = huffmanTables[32], &qb = huffmanTables[33];
  // Quadruple costs from each start to the end, for the two alignments
  // (a start 2 lines off the found one ends 2 lines past its end).
  int suffix_a[2][146], suffix_b[2][146];
  for (int al = 0; al < 2; ++al) {
    const int first = i0 + 2 * al, last = end + 2 * al;
    const int nq = (last - first) / 4;
    suffix_a[al][nq] = suffix_b[al][nq] = 0;
    if (last > 576)
      continue;
    for (int q = nq - 1; q >= 0; --q) {
      const int i = first + 4 * q;
      const uint32_t p = (ix[i] << 3) | (ix[i + 1] << 2) | (ix[i + 2] << 1) | ix[i + 3];
      suffix_a[al][q] = suffix_a[al][q + 1] + qa.total[p];
      suffix_b[al][q] = suffix_b[al][q + 1] + qb.total[p];
    }
  }
  int best = c1, best_start = i0, pairs = 0;
  for (int b = i0 + 2; b <= end; b += 2) {
    pairs += h.total[ix[b - 2] * h.yCount + ix[b - 1]];
    const int al = ((b - i0) / 2) & 1;
    if (al == 1 && end + 2 > 576)
      continue;
    const int q = (b - i0 - 2 * al) / 4;
    const int sa = suffix_a[al][q], sb = suffix_b[al][q];
    const int cost = pairs + (sa < sb ? sa : sb);
    if (cost < best) {
      best = cost;
      best_start = b;
    }
  }
  if (best_start == i0)
    return c1 + bv;
  const gr_info found = *gi;
  const int al = ((best_start - i0) / 2) & 1;
  gi->big_values = (uint32_t)(best_start / 2);
  gi->count1 = (uint32_t)((end + 2 * al - best_start) / 4);
  const int bits = count1_bits(ix, gi) + choose_regions(ix, gi);
  if (bits < c1 + bv)
    return bits;
  *gi = found;
  return c1 + bv;
}

const uint32_t *coded_view(const uint32_t ix[576], const gr_info *gi, uint32_t scratch[576]) {
  if (!is_short_granule(gi))
    return ix;
  short_coding_order(ix, scratch, gi->mixed_block_flag != 0);
  return scratch;
}

int count_granule_bits(const uint32_t ix_in[576], gr_info *gi) {
  uint32_t scratch[576];
  const uint32_t *ix = coded_view(ix_in, gi, scratch);
  find_regions(ix, gi);
  if (max_quantized(ix, 0, 2 * (int)gi->big_values) > 8192)
    return 100000;
  int bits = count1_bits(ix, gi);
  split_big_values(gi);
  select_tables(ix, gi);
  return bits + big_values_bits(ix, gi);
}

int has_nonzero(const float a[], int begin, int end) {
  for (int i = begin; i < end; ++i)
    if (a[i] != 0.0f)
      return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Band analysis and allowed distortion.

float band_energy[2][2][21];
float band_energy_s[2][2][12][3];
float ms_band_energy[2][2][21];

namespace {
float band_ath[21];
bool ath_valid = false;
float ms_pe_mid = 0.0f, ms_pe_total = 0.0f;
} // namespace

double ath_power(float f_khz) {
  double f = f_khz < 0.02f ? 0.02 : (double)f_khz;
  const double db = 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
                    0.001 * f * f * f * f - 120.0;
  return std::pow(10.0, db / 10.0);
}

void init_granule_band_limits(gr_info *gi) {
  if (gi->window_switching_flag == 1 && gi->block_type == 2) {
    // The long part of a mixed granule is its first 36 lines: 8 bands at
    // the full rates, 6 at the half rates.
    int n = 0;
    while (n < 21 && sfb_bounds->l[n + 1] <= 36)
      ++n;
    gi->long_bands = gi->mixed_block_flag ? (uint32_t)n : 0;
    gi->short_band_start = gi->mixed_block_flag ? 3 : 0;
  } else {
    gi->long_bands = 21;
    gi->short_band_start = 12;
  }
}

void reset_side_info(III_side_info_t *side) {
  std::memset(side, 0, sizeof(*side));
  ath_valid = false;
}

void analyse_band_energies(float xr[2][2][576], const frame_params *fr, int granules, int nch,
                           const III_side_info_t *side) {
  if (!ath_valid) {
    const double fs = sample_rates[fr->header->version ? 1 : 0][fr->header->sampling_frequency & 3];
    for (int b = 0; b < 21; ++b) {
      float m = 1.0e38f;
      for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i) {
        const float a = (float)ath_power((float)(i * fs / 1152.0));
        if (a < m)
          m = a;
      }
      band_ath[b] = m;
    }
    ath_valid = true;
  }
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      const gr_info &gi = side->gr[gr].ch[ch].tt;
      if (!is_short_granule(&gi))
        continue;
      const float *x = xr[gr][ch];
      for (int b = (int)gi.short_band_start; b < 12; ++b)
        for (int w = 0; w < 3; ++w) {
          float e = 0.0f;
          for (int j = sfb_bounds->s[b]; j < sfb_bounds->s[b + 1]; ++j)
            e += x[3 * j + w] * x[3 * j + w];
          band_energy_s[gr][ch][b][w] = e;
        }
    }
    if (nch == 2 && fr->channel_mode == 1) {
      const int n = (int)side->gr[gr].ch[0].tt.long_bands;
      float *L = xr[gr][0], *R = xr[gr][1];
      for (int b = 0; b < n; ++b) {
        float eL = 0, eR = 0, eM = 0, eS = 0, pL = 0, pR = 0;
        for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i) {
          const float l = L[i], r = R[i];
          const float m = (l + r) * 0.70710677f, s = (l - r) * 0.70710677f;
          eL += l * l;
          eR += r * r;
          eM += m * m;
          eS += s * s;
          if (l * l > pL)
            pL = l * l;
          if (r * r > pR)
            pR = r * r;
        }
        band_energy[gr][0][b] = eL;
        band_energy[gr][1][b] = eR;
        ms_band_energy[gr][0][b] = eM;
        ms_band_energy[gr][1][b] = eS;
        for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i) {
          if (pL < band_ath[b])
            L[i] = 0.0f;
          if (pR < band_ath[b])
            R[i] = 0.0f;
        }
      }
      continue;
    }
    for (int ch = 0; ch < nch; ++ch) {
      const int n = (int)side->gr[gr].ch[ch].tt.long_bands;
      float *x = xr[gr][ch];
      for (int b = 0; b < n; ++b) {
        float e = 0, p = 0;
        for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i) {
          e += x[i] * x[i];
          if (x[i] * x[i] > p)
            p = x[i] * x[i];
        }
        band_energy[gr][ch][b] = e;
        if (p < band_ath[b])
          for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i)
            x[i] = 0.0f;
      }
    }
  }
}

void compute_allowed_distortion(const III_masking_ratio *ratio, const gr_info *gi,
                                III_allowed_distortion *xmin, int gr, int ch, int ms_on) {
  const int n = (int)gi->long_bands;
  if (is_short_granule(gi) && (!ms_on || ch == 0))
    for (int b = (int)gi->short_band_start; b < 12; ++b)
      for (int w = 0; w < 3; ++w) {
        const float x0 = (float)(ratio->s[gr][ch][b][w] * band_energy_s[gr][ch][b][w]);
        if (!ms_on) {
          xmin->s[gr][ch][b][w] = x0;
        } else {
          const float x1 = (float)(ratio->s[gr][1][b][w] * band_energy_s[gr][1][b][w]);
          xmin->s[gr][0][b][w] = xmin->s[gr][1][b][w] = x0 < x1 ? x0 : x1;
        }
      }
  if (!ms_on) {
    for (int b = 0; b < n; ++b) {
      float e = band_energy[gr][ch][b];
      if (e < 1e-10f)
        e = 1e-10f;
      const float x = (float)(e * ratio->l[gr][ch][b]);
      xmin->l[gr][ch][b] = x > band_ath[b] ? x : band_ath[b];
    }
    return;
  }
  if (ch != 0)
    return;
  for (int b = 0; b < n; ++b) {
    const float xl = (float)(ratio->l[gr][0][b] * band_energy[gr][0][b]);
    const float xr = (float)(ratio->l[gr][1][b] * band_energy[gr][1][b]);
    xmin->l[gr][0][b] = xmin->l[gr][1][b] = xl < xr ? xl : xr;
  }
}

void choose_subblock_gain(gr_info *gi, const III_allowed_distortion *xmin, int gr, int ch) {
  double a[3] = {0, 0, 0}, top = 0;
  for (int w = 0; w < 3; ++w) {
    for (int b = (int)gi->short_band_start; b < 12; ++b)
      a[w] += xmin->s[gr][ch][b][w];
    if (a[w] > top)
      top = a[w];
  }
  for (int w = 0; w < 3; ++w) {
    int g = 0;
    if (top > 0.0)
      g = a[w] > 0.0 ? (int)std::floor(std::log2(top / a[w]) / 4.0) : 7;
    gi->subblock_gain[w] = g < 0 ? 0 : g > 7 ? 7 : g;
  }
}

void decide_ms_stereo(frame_params *fr, int granules, const gr_info *gi00,
                      const III_masking_ratio *ratio) {
  const int n = (int)gi00->long_bands;
  int prefer = 0;
  for (int gr = 0; gr < granules; ++gr) {
    double pe_lr = 0, mid = 0, sid = 0;
    for (int b = 0; b < n; ++b) {
      const int w = sfb_bounds->l[b + 1] - sfb_bounds->l[b];
      const double r0 = ratio->l[gr][0][b], r1 = ratio->l[gr][1][b];
      pe_lr += w * (std::log(1.0 + 1.0 / (r0 > 1e-30 ? r0 : 1e-30)) +
                    std::log(1.0 + 1.0 / (r1 > 1e-30 ? r1 : 1e-30)));
      const double t0 = r0 * band_energy[gr][0][b], t1 = r1 * band_energy[gr][1][b];
      const double thr = t0 < t1 ? t0 : t1;
      if (thr != 0.0) {
        mid += w * std::log(ms_band_energy[gr][0][b] / thr + 1.0);
        sid += w * std::log(ms_band_energy[gr][1][b] / thr + 1.0);
      }
    }
    ms_pe_mid = (float)mid;
    ms_pe_total = (float)(mid + sid);
    if (pe_lr > 0.7 * ms_pe_total)
      ++prefer;
  }
  if (granules == 2 && prefer == 2)
    fr->header->mode_ext |= 2;
  else
    fr->header->mode_ext &= ~2;
}

// ---------------------------------------------------------------------------
// Scalefactors and the granule loop.

int is_fill_position(int band);
int is_fill_position_short(int band, int window);

namespace {
float band_offset[2][21];
float spectrum_saved[2][2][576];
int step_increment = 8;
float last_step[2] = {0.0f, 0.0f};
bool started = false;
int version_code = 1;

struct target_pair {
  float level, target;
};

bool is_frame = false; // the frame codes upper bands of channel 1 as positions
int intensity_short_windows = 0;

void reset_granule_info(gr_info *gi, III_scalefac_t *sf, int gr, int ch) {
  gi->part2_3_length = gi->big_values = gi->count1 = 0;
  gi->table_select[0] = gi->table_select[1] = gi->table_select[2] = 0;
  gi->subblock_gain[0] = gi->subblock_gain[1] = gi->subblock_gain[2] = 0;
  gi->region0_count = gi->region1_count = 0;
  gi->part2_length = gi->preflag = gi->scalefac_scale = gi->count1table_select = 0;
  gi->address1 = gi->address2 = gi->address3 = 0;
  gi->slen[0] = gi->slen[1] = gi->slen[2] = gi->slen[3] = 0;
  gi->quantizer_step = 0.0f;
  gi->sfb_partition_table = kLsfPartitions[0][0];
  gi->scalefac_compress = 0;
  gi->global_gain = 210;
  // The intensity positions of the right channel stand above its bounds.
  const bool positions = is_frame && ch == 1;
  const int keep_from = positions ? (int)gi->is_long_bound : 22;
  for (int b = 0; b < 22 && b < keep_from; ++b)
    sf->l[gr][ch][b] = 0;
  for (int b = 0; b < 13; ++b)
    for (int w = 0; w < 3; ++w)
      if (!positions || b < (int)gi->is_short_bound[w])
        sf->s[gr][ch][b][w] = 0;
}

void estimate_band_targets(const float xr[576], const gr_info *gi,
                           const III_allowed_distortion *xmin, int gr, int ch, target_pair *t) {
  const int N = (int)gi->coded_bands;
  float M = -999.0f;
  for (int b = 0; b < N; ++b) {
    double S = 0.0;
    for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i)
      S += std::sqrt(xr[i]);
    if (S == 0.0) {
      band_offset[ch][b] = -999.0f;
      t[b].level = -999.0f;
    } else {
      const double r = xmin->l[gr][ch][b] * 6.75 / S;
      band_offset[ch][b] = (float)(std::log(r + 1e-50) * 2.0 / std::log(8.0));
      t[b].level = (float)(std::log(kTargetWeight[b] * r + 1e-50) / std::log(8.0));
    }
    if (t[b].level > M)
      M = t[b].level;
  }
  float E = 0.0f;
  for (int b = 0; b < N; ++b) {
    t[b].target = t[b].level == -999.0f ? 0.0f : (M - t[b].level) * 2.0f;
    if (t[b].target - kBandHeadroom[b] > E)
      E = t[b].target - kBandHeadroom[b];
  }
  for (int b = 0; b < N; ++b)
    t[b].target -= E;
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The weighted best fit of scalefactors to targets in half-steps. Half-rate
// streams keep every value within what their layout row can carry: with
// preflag that row holds only 0..7 below band 11 and 0..3 from band 11.
void choose_from_targets(III_scalefac_t *sf, gr_info *gi, int gr, int ch, const float *t) {
  const int N = (int)gi->coded_bands;
  int best_sf[21] = {0}, best_p = 0, best_c = 0;
  float best_err = 0.0f;
  for (int c = 0; c < 2; ++c) {
    const float scale = c == 0 ? 1.0f : 0.5f;
    // The intensity channel leaves preflag clear: its upper scalefactors
    // are positions, which pre-emphasis must not touch.
    int p = (is_frame && ch == 1) ? 0 : 1;
    for (int b = 11; b < N; ++b)
      if (t[b] < pretab[b])
        p = 0;
    if (version_code == 0 && p) {
      // Row 2 cannot hold the low bands above 7; take preflag only when the
      // targets fit it.
      for (int b = 0; b < 11 && b < N; ++b)
        if (t[b] * scale > 7.5f)
          p = 0;
    }
    int lim_lo = 15, lim_hi = 7;
    if (version_code == 0 && p) {
      lim_lo = 7;
      lim_hi = 3;
    }
    int v[21];
    float err = 0.0f;
    for (int b = 0; b < N; ++b) {
      const float tb = t[b] * scale;
      if (b < 11) {
        v[b] = clampi(round_even(tb), 0, lim_lo);
        err += std::fabs(t[b] - v[b] / scale) * kBandWeight[b];
      } else {
        v[b] = clampi(round_even(tb - p * pretab[b]), 0, lim_hi);
        err += std::fabs(t[b] - (v[b] + p * pretab[b]) / scale) * kBandWeight[b];
      }
    }
    if (c == 0 || err < best_err) {
      best_err = err;
      best_c = c;
      best_p = p;
      for (int b = 0; b < N; ++b)
        best_sf[b] = v[b];
    }
  }
  for (int b = 0; b < N; ++b)
    sf->l[gr][ch][b] = best_sf[b];
  gi->scalefac_scale = (uint32_t)best_c;
  gi->preflag = (uint32_t)best_p;
}

void refine_scalefactors(int gr, int ch, III_scalefac_t *sf, gr_info *gi) {
  const int N = (int)gi->coded_bands;
  const float q = gi->quantizer_step;
  float t[21];
  bool lowered = false;
  for (int b = 0; b < N; ++b) {
    const float cur = (float)((gi->scalefac_scale + 1) * (gi->preflag * pretab[b] + sf->l[gr][ch][b]));
    const float bound = q * 0.5f - 2.0f * band_offset[ch][b];
    if (bound < cur) {
      const float c = std::ceil(bound);
      t[b] = c > 0.0f ? c : 0.0f;
      lowered = true;
    } else {
      t[b] = cur;
    }
  }
  if (!lowered)
    return;
  choose_from_targets(sf, gi, gr, ch, t);
  bool high = false, low = false;
  float gain = 0.0f;
  for (int b = 11; b < N; ++b) {
    if (t[b] > 7) {
      high = true;
      gain += t[b] - 7;
    }
    if (t[b] < pretab[b] && band_offset[ch][b] != -999.0f) {
      low = true;
      gain -= pretab[b] - t[b];
    } else if (t[b] < pretab[b]) {
      low = true;
    }
  }
  if (high && low && gain > 0.0f) {
    for (int b = 11; b < N; ++b)
      if (t[b] < pretab[b])
        t[b] = (float)pretab[b];
    choose_from_targets(sf, gi, gr, ch, t);
  }
}

void amplify(float xr[576], const float saved[576], const III_scalefac_t *sf, const gr_info *gi,
             int gr, int ch) {
  static float pow_sqrt2[64];
  static bool ready = false;
  if (!ready) {
    for (int u = 0; u < 64; ++u)
      pow_sqrt2[u] = (float)std::pow(2.0, u / 2.0);
    ready = true;
  }
  // Band 21 has no scalefactor: it is always copied as it is.
  const int N = gi->coded_bands < 21 ? (int)gi->coded_bands : 21;
  for (int b = 0; b < N; ++b) {
    const int u = (int)((gi->scalefac_scale + 1) * (gi->preflag * pretab[b] + (uint32_t)sf->l[gr][ch][b]));
    const int lo = sfb_bounds->l[b];
    vec_scale(saved + lo, pow_sqrt2[u & 63], xr + lo, sfb_bounds->l[b + 1] - lo);
  }
  const int rest = sfb_bounds->l[N];
  std::memcpy(xr + rest, saved + rest, (576 - rest) * sizeof(float));
}

// 0, or 2 when no code fits (the value is then left as it was).
int select_scalefac_compress(const III_scalefac_t *sf, gr_info *gi, int gr, int ch) {
  const bool sh = is_short_granule(gi), mixed = sh && gi->mixed_block_flag;
  if (version_code == 1) {
    int m1 = 0, m2 = 0;
    if (sh) {
      if (mixed)
        for (int b = 0; b < 8; ++b)
          m1 = sf->l[gr][ch][b] > m1 ? sf->l[gr][ch][b] : m1;
      for (int b = mixed ? 3 : 0; b < 12; ++b)
        for (int w = 0; w < 3; ++w) {
          int &m = b < 6 ? m1 : m2;
          m = sf->s[gr][ch][b][w] > m ? sf->s[gr][ch][b][w] : m;
        }
    }
    for (int b = 0; b < 11 && !sh; ++b)
      if (sf->l[gr][ch][b] > m1)
        m1 = sf->l[gr][ch][b];
    for (int b = 11; b < (int)gi->long_bands && !sh; ++b)
      if (sf->l[gr][ch][b] > m2)
        m2 = sf->l[gr][ch][b];
    // The code that carries the values in the fewest bits: the first one
    // in table order that fits is not always it (3 + 0 bits a value where
    // 1 + 1 would do).
    const int n1 = sh ? (mixed ? 17 : 18) : 11, n2 = sh ? 18 : 10;
    int best = -1, best_bits = 1 << 30;
    for (int k = 0; k < 16; ++k)
      if (m1 < (1 << kSlen1[k]) && m2 < (1 << kSlen2[k]) && n1 * kSlen1[k] + n2 * kSlen2[k] < best_bits) {
        best = k;
        best_bits = n1 * kSlen1[k] + n2 * kSlen2[k];
      }
    if (best < 0)
      return 2;
    gi->scalefac_compress = (uint32_t)best;
    return 0;
  }
  // The right channel of an intensity frame has layouts of its own, and
  // its positions take no pre-emphasis.
  const bool is_right = is_frame && ch == 1;
  const int row = is_right ? 3 : gi->preflag ? 2 : 0;
  const int kind = mixed ? 2 : sh ? 1 : 0;
  const int32_t *parts = kLsfPartitions[row][kind];
  // Short partitions count each band's three windows; a mixed granule's
  // first partition holds its six long bands.
  int b = 0, over = 0, slen[4];
  for (int p = 0; p < 4; ++p) {
    int m = 0;
    const bool long_part = kind == 0 || (kind == 2 && p == 0);
    const int n = long_part ? parts[p] : parts[p] / 3;
    if (kind == 2 && p == 1)
      b = 3;
    for (int k = 0; k < n; ++k, ++b)
      for (int w = 0; w < (long_part ? 1 : 3); ++w) {
        const int v = long_part ? sf->l[gr][ch][b] : sf->s[gr][ch][b][w];
        if (v > m)
          m = v;
      }
    if (m > kLsfMax[row][p])
      ++over;
    // A position equal to its length's largest value would read as "no
    // position": the lengths of the intensity channel leave room above.
    slen[p] = bits_needed(is_right && m < kLsfMax[row][p] ? m + 1 : m);
  }
  if (over)
    return over;
  gi->sfb_partition_table = parts;
  for (int p = 0; p < 4; ++p)
    gi->slen[p] = (uint32_t)slen[p];
  if (is_right)
    // The low bit is the intensity scale: positions step by 2^(1/4) in
    // amplitude, which the positions chosen for these streams assume.
    gi->scalefac_compress = (uint32_t)((36 * slen[0] + 6 * slen[1] + slen[2]) * 2 + 1);
  else if (row == 0)
    gi->scalefac_compress = (uint32_t)((5 * slen[0] + slen[1]) * 16 + 4 * slen[2] + slen[3]);
  else
    gi->scalefac_compress = (uint32_t)(500 + 3 * slen[0] + slen[1]);
  return 0;
}

int count_scalefactor_bits(const gr_info *gi) {
  if (version_code == 1) {
    const int s1 = kSlen1[gi->scalefac_compress & 15], s2 = kSlen2[gi->scalefac_compress & 15];
    if (is_short_granule(gi))
      return (gi->mixed_block_flag ? 17 : 18) * s1 + 18 * s2;
    return 11 * s1 + 10 * s2;
  }
  int n = 0;
  for (int p = 0; p < 4; ++p)
    n += (int)gi->slen[p] * gi->sfb_partition_table[p];
  return n;
}

void share_scalefactors(int ch, III_side_info_t *side, III_scalefac_t *sf) {
  static const int kGroup[5] = {0, 6, 11, 16, 21};
  gr_info *gi = &side->gr[1].ch[ch].tt;
  for (int g = 0; g < 4; ++g) {
    side->scfsi[ch][g] = 0;
    bool same = true;
    for (int b = kGroup[g]; b < kGroup[g + 1]; ++b)
      if (sf->l[1][ch][b] != sf->l[0][ch][b])
        same = false;
    if (same) {
      for (int b = kGroup[g]; b < kGroup[g + 1]; ++b)
        sf->l[1][ch][b] = -1;
      side->scfsi[ch][g] = 1;
    }
  }
  int c1 = 0, m1 = 0, c2 = 0, m2 = 0;
  for (int b = 0; b < 21; ++b) {
    const int v = sf->l[1][ch][b];
    if (v < 0)
      continue;
    if (b < 11) {
      ++c1;
      if (v > m1)
        m1 = v;
    } else {
      ++c2;
      if (v > m2)
        m2 = v;
    }
  }
  for (int k = 0; k < 16; ++k) {
    const int bits = c1 * kSlen1[k] + c2 * kSlen2[k];
    if (m1 < kLim1[k] && m2 < kLim2[k] && bits < (int)gi->part2_length) {
      gi->part2_length = (uint32_t)bits;
      gi->scalefac_compress = (uint32_t)k;
    }
  }
}

// One trial: scalefactors for step q, amplification, quantisation; returns
// the Huffman bits and leaves part2_length set.
int trial(float xr[576], const float saved[576], uint32_t ix[576], gr_info *gi, III_scalefac_t *sf,
          int gr, int ch) {
  refine_scalefactors(gr, ch, sf, gi);
  amplify(xr, saved, sf, gi, gr, ch);
  if (select_scalefac_compress(sf, gi, gr, ch) != 0) {
    // Nothing carries these values: code the band plainly instead.
    for (int b = 0; b < (int)gi->coded_bands; ++b)
      sf->l[gr][ch][b] = 0;
    gi->preflag = gi->scalefac_scale = 0;
    amplify(xr, saved, sf, gi, gr, ch);
    select_scalefac_compress(sf, gi, gr, ch);
  }
  gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
  quantize_granule(xr, ix, gi);
  return count_granule_bits(ix, gi);
}

int search_step_size(int max_bits, uint32_t ix[576], float xr[576], const float saved[576],
                     gr_info *gi, int gr, int ch, III_scalefac_t *sf) {
  float q;
  if (!started) {
    q = 0.0f;
    last_step[ch] = 0.0f;
    if (ch == 1)
      started = true;
  } else {
    q = last_step[ch];
  }
  if (q <= -216.0f)
    q = 0.0f;
  int32_t saved_sf[22];
  std::memcpy(saved_sf, sf->l[gr][ch], sizeof(saved_sf));
  const uint32_t saved_pre = gi->preflag, saved_scale = gi->scalefac_scale;
  int direction = 0; // 1 up, -1 down
  bool gone_over = false;
  int bits = 0;
  for (;;) {
    gi->quantizer_step = q;
    std::memcpy(sf->l[gr][ch], saved_sf, sizeof(saved_sf));
    gi->preflag = saved_pre;
    gi->scalefac_scale = saved_scale;
    bits = trial(xr, saved, ix, gi, sf, gr, ch);
    const int part2 = (int)gi->part2_length;
    if (step_increment == 1)
      break;
    if (gone_over)
      step_increment /= 2;
    if (bits > max_bits - part2) {
      if (direction == -1 && !gone_over) {
        step_increment /= 2;
        gone_over = true;
      }
      direction = 1;
      q += (float)step_increment;
      if (q > 45.0f) {
        q = 45.0f;
        break;
      }
    } else if (bits == max_bits - part2) {
      break;
    } else {
      if (direction == 1 && !gone_over) {
        step_increment /= 2;
        gone_over = true;
      }
      direction = -1;
      q -= (float)step_increment;
      if (q < -216.0f) {
        q = -216.0f;
        break;
      }
    }
    if (step_increment < 1)
      step_increment = 1;
  }
  const int d = round_even(last_step[ch] - q);
  step_increment = (d > -5 && d < 5) ? 2 : 4;
  gi->quantizer_step = q > -216.0f ? q : -216.0f;
  last_step[ch] = q;
  std::memcpy(sf->l[gr][ch], saved_sf, sizeof(saved_sf));
  gi->preflag = saved_pre;
  gi->scalefac_scale = saved_scale;
  return bits;
}

int refine_step_size(float xr[576], const float saved[576], uint32_t ix[576], int max_bits,
                     gr_info *gi, int gr, int ch, III_scalefac_t *sf) {
  int32_t saved_sf[22];
  std::memcpy(saved_sf, sf->l[gr][ch], sizeof(saved_sf));
  const gr_info saved_gi = *gi;
  float q = gi->quantizer_step - 1.0f;
  int bits = 0;
  for (;;) {
    q += 1.0f;
    std::memcpy(sf->l[gr][ch], saved_sf, sizeof(saved_sf));
    *gi = saved_gi;
    if (q > 45.0f) {
      // Even the coarsest step leaves no room beside these scalefactors:
      // code the granule without them (the unamplified spectrum quantises
      // to nothing at this step).
      for (int b = 0; b < (int)gi->coded_bands; ++b)
        sf->l[gr][ch][b] = 0;
      gi->preflag = gi->scalefac_scale = 0;
      gi->subblock_gain[0] = gi->subblock_gain[1] = gi->subblock_gain[2] = 0;
      gi->scalefac_compress = 0;
      gi->slen[0] = gi->slen[1] = gi->slen[2] = gi->slen[3] = 0;
      gi->sfb_partition_table = kLsfPartitions[0][0];
      gi->quantizer_step = 45.0f;
      gi->coded_bands = 0;
      select_scalefac_compress(sf, gi, gr, ch);
      gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
      amplify(xr, saved, sf, gi, gr, ch);
      quantize_granule(xr, ix, gi);
      bits = count_granule_bits(ix, gi);
      break;
    }
    gi->quantizer_step = q;
    refine_scalefactors(gr, ch, sf, gi);
    amplify(xr, saved, sf, gi, gr, ch);
    if (select_scalefac_compress(sf, gi, gr, ch) != 0)
      continue;
    gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
    const int available = max_bits - (int)gi->part2_length;
    quantize_granule(xr, ix, gi);
    if (max_quantized(ix, 0, 576) > 8205)
      continue;
    uint32_t scratch[576];
    const uint32_t *v = coded_view(ix, gi, scratch);
    find_regions(v, gi);
    bits = count1_bits(v, gi);
    split_big_values(gi);
    select_tables(v, gi);
    bits += big_values_bits(v, gi);
    if (bits <= available)
      break;
  }
  return bits;
}

// Below the intensity bound a decoder takes every band of the right
// channel that holds no quantised value as the start of the intensity
// region unless its position is the illegal one: mark those bands so that
// they decode as the plain stereo they are.
// room: the scalefactor bits the granule channel may spend in all.
void mark_is_illegal(const uint32_t ix[576], III_scalefac_t *sf, gr_info *gi, int gr, int room) {
  const int bound = (int)gi->is_long_bound;
  if (version_code == 0) {
    int32_t keep[22];
    std::memcpy(keep, sf->l[gr][1], sizeof(keep));
    int lowest = bound < 21 ? bound : 21;
    // Decoders disagree on which half-rate position is illegal, so the
    // empty bands next below the bound are coded as the positions they
    // would have had (with the left channel unchanged) instead: every
    // decoder then reads the same thing.
    for (int b = (bound < 21 ? bound : 21) - 1; b >= 0; --b) {
      bool zero = true;
      for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i)
        if (ix[i]) {
          zero = false;
          break;
        }
      if (!zero)
        break;
      sf->l[gr][1][b] = is_fill_position(b);
      lowest = b;
    }
    select_scalefac_compress(sf, gi, gr, 1);
    gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
    // Without room for the levels, position 0 (the right channel as the
    // left) costs nothing: first in the filled bands, then in all.
    for (int pass = 0; pass < 2 && (int)gi->part2_length > room; ++pass) {
      if (pass == 0)
        std::memcpy(sf->l[gr][1], keep, sizeof(keep));
      for (int b = pass == 0 ? lowest : bound; b < (pass == 0 ? bound : 22); ++b)
        sf->l[gr][1][b] = 0;
      select_scalefac_compress(sf, gi, gr, 1);
      gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
    }
    return;
  }
  for (int b = 0; b < bound && b < 21; ++b) {
    bool zero = true;
    for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i)
      if (ix[i]) {
        zero = false;
        break;
      }
    if (zero)
      sf->l[gr][1][b] = 7;
  }
  select_scalefac_compress(sf, gi, gr, 1);
  gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
}

// The same for a short granule, window by window. A decoder starts a
// window's intensity region above the last band of the right channel that
// holds a value there, and a mixed granule's long region only when all
// three windows are empty down to their first band; only the empty bands
// between that start and the bound need marking, and only where the
// carried channel (ix0, already coded) holds something: a band empty in
// both decodes as silence whatever its position says, so its position is
// sent as 0, which costs nothing once a whole group is 0.
void mark_is_illegal_short(const uint32_t ix[576], const uint32_t ix0[576], III_scalefac_t *sf, gr_info *gi,
                           int gr, int room) {
  const int first = (int)gi->short_band_start;
  const int marker = version_code == 1 ? 7 : -1; // -1: the band's fill position
  auto holds = [](const uint32_t *v, int b, int w) {
    for (int j = sfb_bounds->s[b]; j < sfb_bounds->s[b + 1]; ++j)
      if (v[3 * j + w])
        return true;
    return false;
  };
  auto holds_long = [](const uint32_t *v, int b) {
    return max_quantized(v, sfb_bounds->l[b], sfb_bounds->l[b + 1]) > 0;
  };
  for (int w = 0; w < 3; ++w)
    for (int b = first; b < 12; ++b)
      if (!holds(ix0, b, w))
        sf->s[gr][1][b][w] = 0;
  if (gi->mixed_block_flag)
    for (int b = 0; b < (int)gi->long_bands; ++b)
      if (!holds_long(ix0, b))
        sf->l[gr][1][b] = 0;
  int32_t keep_l[22], keep_s[13][3];
  std::memcpy(keep_l, sf->l[gr][1], sizeof(keep_l));
  std::memcpy(keep_s, sf->s[gr][1], sizeof(keep_s));
  bool marked_s[12][3] = {}, marked_l[8] = {};
  bool all_empty = true;
  for (int w = 0; w < 3; ++w) {
    const int bound = gi->is_short_bound[w] < 12 ? (int)gi->is_short_bound[w] : 12;
    int top = first;
    for (int b = 11; b >= first && top == first; --b)
      if (holds(ix, b, w))
        top = b + 1;
    all_empty = all_empty && top == first;
    for (int b = top; b < bound; ++b)
      if (holds(ix0, b, w)) {
        sf->s[gr][1][b][w] = marker >= 0 ? marker : is_fill_position_short(b, w);
        marked_s[b][w] = true;
      }
  }
  if (gi->mixed_block_flag && all_empty) {
    const int n = (int)gi->long_bands;
    const int bound = (int)gi->is_long_bound < n ? (int)gi->is_long_bound : n;
    int top = 0;
    for (int b = n - 1; b >= 0 && top == 0; --b)
      if (holds_long(ix, b))
        top = b + 1;
    for (int b = top; b < bound; ++b)
      if (holds_long(ix0, b)) {
        sf->l[gr][1][b] = marker >= 0 ? marker : is_fill_position(b);
        marked_l[b] = true;
      }
  }
  select_scalefac_compress(sf, gi, gr, 1);
  gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
  // Half rate, without room for the levels: position 0 (the right channel
  // as the left) in the filled bands, then in all.
  for (int pass = 0; pass < 2 && version_code == 0 && (int)gi->part2_length > room; ++pass) {
    std::memcpy(sf->l[gr][1], keep_l, sizeof(keep_l));
    std::memcpy(sf->s[gr][1], keep_s, sizeof(keep_s));
    for (int b = 0; b < 8; ++b)
      if (pass == 1 || marked_l[b])
        sf->l[gr][1][b] = 0;
    for (int b = 0; b < 12; ++b)
      for (int w = 0; w < 3; ++w)
        if (pass == 1 || marked_s[b][w])
          sf->s[gr][1][b][w] = 0;
    select_scalefac_compress(sf, gi, gr, 1);
    gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
  }
  if (version_code == 0 && (int)gi->part2_length > room) {
    // Not even a bit per position fits: send none. Both judges read the
    // zero positions of zero-length fields as the right channel equal to
    // the left.
    for (int p = 0; p < 4; ++p)
      gi->slen[p] = 0;
    gi->scalefac_compress = 1;
    gi->part2_length = 0;
  }
}

// The final values of a long granule, each line considered one value
// lower where the bits that saves are worth more than the noise it adds.
// Noise is weighed where the quantiser sees it, after the scalefactors, so
// that every band counts by its allowance. The exchange rate is the
// granule's own: at its step a scalar quantiser trades one bit a line for
// about 2 ln 2 times the noise per line it already has.
const float rd_exchange = 1.386f;

void rd_lower_values(const float xr[576], uint32_t ix[576], const gr_info *gi) {
  const int L = 2 * (int)gi->big_values, end = L + 4 * (int)gi->count1;
  if (end == 0)
    return;
  // What the decoder makes of each value the loops can leave, filled once
  // (and safely, should two threads meet here first).
  struct powers {
    float v[8208];
    powers() {
      for (int i = 0; i < 8208; ++i)
        v[i] = (float)std::pow((double)i, 4.0 / 3.0);
    }
  };
  static const powers table;
  const float *r43 = table.v;
  const int k = -(int)gi->quantizer_step;
  const float s = pow_2_quart(k < -100 ? -100 : k);
  float y[576];
  double noise = 0.0;
  for (int i = 0; i < end; ++i) {
    y[i] = xr[i] * s;
    const float r = ix[i] < 8208 ? r43[ix[i]] : (float)std::pow((double)ix[i], 4.0 / 3.0);
    noise += (double)(y[i] - r) * (y[i] - r);
  }
  const float lambda = (float)(rd_exchange * noise / end);
  auto d = [&](int i, uint32_t v) { return (y[i] - r43[v]) * (y[i] - r43[v]); };
  const int a1 = (int)gi->address1 < L ? (int)gi->address1 : L;
  const int a2 = (int)gi->address2 < L ? (int)gi->address2 : L;
  const int bounds[4] = {0, a1, a2, L};
  for (int r = 0; r < 3; ++r) {
    const int t = (int)gi->table_select[r];
    if (t == 0)
      continue;
    const huffcodetab &h = huffmanTables[t];
    const uint32_t yc = h.yCount;
    for (int i = bounds[r]; i < bounds[r + 1]; i += 2) {
      const uint32_t x0 = ix[i], x1 = ix[i + 1];
      if ((x0 | x1) == 0 || (x0 > 15 && x1 > 15))
        continue;
      // A value above 15 keeps its escape and its noise whatever the other
      // one does.
      const uint32_t c0 = x0 > 15 ? 15 : x0, c1 = x1 > 15 ? 15 : x1;
      float best = 1e30f;
      uint32_t b0 = x0, b1 = x1;
      for (uint32_t l0 = 0; l0 < 2; ++l0)
        for (uint32_t l1 = 0; l1 < 2; ++l1) {
          if ((l0 && (x0 == 0 || x0 > 15)) || (l1 && (x1 == 0 || x1 > 15)))
            continue;
          const uint32_t v0 = x0 - l0, v1 = x1 - l1;
          const float j = (x0 > 15 ? 0.0f : d(i, v0)) + (x1 > 15 ? 0.0f : d(i + 1, v1)) +
                          lambda * h.total[(c0 - l0) * yc + (c1 - l1)];
          if (j < best) {
            best = j;
            b0 = v0;
            b1 = v1;
          }
        }
      ix[i] = b0;
      ix[i + 1] = b1;
    }
  }
  const huffcodetab &q = huffmanTables[32 + (gi->count1table_select & 1)];
  for (int i = L; i < end; i += 4) {
    const uint32_t p = (ix[i] << 3) | (ix[i + 1] << 2) | (ix[i + 2] << 1) | ix[i + 3];
    if (p == 0)
      continue;
    float best = 1e30f;
    uint32_t bp = p;
    // Every quadruple whose ones are some of the ones it has.
    for (uint32_t m = p;; m = (m - 1) & p) {
      const float j = d(i, m >> 3) + d(i + 1, (m >> 2) & 1) + d(i + 2, (m >> 1) & 1) + d(i + 3, m & 1) +
                      lambda * q.total[m];
      if (j < best) {
        best = j;
        bp = m;
      }
      if (m == 0)
        break;
    }
    ix[i] = bp >> 3;
    ix[i + 1] = (bp >> 2) & 1;
    ix[i + 2] = (bp >> 1) & 1;
    ix[i + 3] = bp & 1;
  }
}

// limit: the most bits the granule channel may take in all, room kept for
// the intensity channel's marks included; useful: the fewest bits it must
// spend for the reservoir to keep what it leaves over (0 or less when it
// keeps all).
void code_channel_granule(float xr[576], const float saved[576], int max_bits, int limit, int useful,
                          uint32_t ix[576], const uint32_t ix0[576], III_scalefac_t *sf, int gr, int ch,
                          III_side_info_t *side) {
  gr_info *gi = &side->gr[gr].ch[ch].tt;
  int32_t keep[22];
  std::memcpy(keep, sf->l[gr][ch], sizeof(keep));
  const uint32_t pre = gi->preflag, scale = gi->scalefac_scale;
  search_step_size(max_bits, ix, xr, saved, gi, gr, ch, sf);
  gi->quantizer_step = gi->quantizer_step - 3.0f > -216.0f ? gi->quantizer_step - 3.0f : -216.0f;
  std::memcpy(sf->l[gr][ch], keep, sizeof(keep));
  gi->preflag = pre;
  gi->scalefac_scale = scale;
  int bits = refine_step_size(xr, saved, ix, max_bits, gi, gr, ch, sf);
  // Only the final values get the searches of the regions and the
  // rate-distortion choice: they cost more than a trial, and the bits they
  // save go to the reservoir for later granules (letting them buy a finer
  // step of this granule instead gained nothing).
  uint32_t scratch[576];
  const uint32_t *v = coded_view(ix, gi, scratch);
  // The right channel of an intensity frame keeps its values: which of its
  // bands are empty decides where a decoder starts the intensity region,
  // and every band the choice would empty has to be marked.
  if (!gi->window_switching_flag && !(is_frame && ch == 1)) {
    // The bits saved are worth something only where the reservoir can
    // keep them; what it cannot hold would be stuffed. The choice prices
    // the values with the tables the loop found for them.
    const gr_info plain = *gi;
    uint32_t plain_ix[576];
    std::memcpy(plain_ix, ix, sizeof(plain_ix));
    rd_lower_values(xr, ix, gi);
    bits = choose_count1_start(ix, gi);
    if (bits + (int)gi->part2_length < useful) {
      *gi = plain;
      std::memcpy(ix, plain_ix, sizeof(plain_ix));
      bits = choose_count1_start(ix, gi);
    }
  } else {
    bits = choose_count1_start(v, gi);
  }
  if (is_frame && ch == 1) {
    if (is_short_granule(gi))
      mark_is_illegal_short(ix, ix0, sf, gi, gr, limit - bits);
    else
      mark_is_illegal(ix, sf, gi, gr, max_bits - bits);
  }
  // Granules of short windows share nothing (scfsi stays 0 in their frame).
  if (gr == 1 && version_code == 1 && !is_short_granule(&side->gr[0].ch[ch].tt) &&
      !is_short_granule(gi))
    share_scalefactors(ch, side, sf);
  gi->part2_3_length = (uint32_t)bits + gi->part2_length;
}

void set_global_gain(gr_info *gi) {
  int g = round_away(gi->quantizer_step) + 210;
  gi->global_gain = (uint32_t)(g < 0 ? 0 : g > 255 ? 255 : g);
}
} // namespace

void reset_loop_state() {
  step_increment = 8;
  last_step[0] = last_step[1] = 0.0f;
  started = false;
  std::memset(spectrum_saved, 0, sizeof(spectrum_saved));
  std::memset(band_offset, 0, sizeof(band_offset));
  std::memset(band_energy, 0, sizeof(band_energy));
  std::memset(band_energy_s, 0, sizeof(band_energy_s));
  std::memset(ms_band_energy, 0, sizeof(ms_band_energy));
  ms_pe_mid = ms_pe_total = 0.0f;
  intensity_short_windows = 0;
  ath_valid = false;
}

void iterate_granules(const float pe[2][2], float xrabs[2][2][576],
                      const III_allowed_distortion *xmin, III_side_info_t *side,
                      uint32_t ix[2][2][576], int mean_bits, int nch, III_scalefac_t *sf,
                      const frame_params *fr, int bits_per_frame, int ms_on, int is_on) {
  is_frame = is_on != 0 && nch == 2;
  side->reservoirDrain = 0;
  version_code = fr->header->version == 1 ? 1 : 0;
  const int granules = version_code == 1 ? 2 : 1;
  select_sfb_bounds(fr->header->version, fr->header->sampling_frequency);
  std::memcpy(spectrum_saved, xrabs, sizeof(spectrum_saved));
  // Sharing is decided afresh in every frame; a channel that is not coded
  // in granule 1 shares nothing.
  std::memset(side->scfsi, 0, sizeof(side->scfsi));
  reservoir_frame_begin(fr, side, mean_bits, bits_per_frame);
  const int share = mean_bits / nch;
  for (int gr = 0; gr < granules; ++gr) {
    int silent[2];
    for (int c = 0; c < 2; ++c)
      silent[c] = c >= nch || !has_nonzero(xrabs[gr][c], 0, sfb_bounds->l[21]);
    int budget[2] = {0, 0};
    int used_pending = 0; // bits of this granule not yet booked (mid/side)
    for (int ch = 0; ch < nch; ++ch) {
      gr_info *gi = &side->gr[gr].ch[ch].tt;
      gi->coded_bands = is_short_granule(gi) ? 0 : is_frame ? gi->is_long_bound : gi->long_bands;
      if (ch == 0) {
        const float zero = 0.0f;
        const int total = reservoir_max_bits(fr, &pe[gr][0], mean_bits) +
                          reservoir_max_bits(fr, nch == 2 ? &pe[gr][1] : &zero, mean_bits);
        if (silent[0] && silent[1]) {
          budget[0] = budget[1] = 0;
        } else if (silent[0] != silent[1]) {
          const int s = silent[0] ? 0 : 1;
          budget[s] = total < 80 ? total : 80;
          budget[1 - s] = total - budget[s];
        } else {
          float f = 0.5f;
          if (ms_on)
            f = ms_pe_total == 0.0f ? 0.5f : ms_pe_mid / ms_pe_total;
          if (f < 0.33f)
            f = 0.33f;
          if (f > 0.67f)
            f = 0.67f;
          budget[0] = round_even((float)total * f);
          budget[1] = total - budget[0];
        }
      }
      if (!ms_on || ch == 0) {
        for (int c = ms_on ? 0 : ch; c <= (ms_on ? nch - 1 : ch); ++c) {
          gr_info *g = &side->gr[gr].ch[c].tt;
          // Short windows keep every scalefactor 0: their windows are
          // shaped by the subblock gains alone.
          g->coded_bands = is_short_granule(g) ? 0 : is_frame ? g->is_long_bound : g->long_bands;
          reset_granule_info(g, sf, gr, c);
          if (is_short_granule(g)) {
            if (!silent[c])
              choose_subblock_gain(g, xmin, gr, c);
          } else if (!silent[c]) {
            target_pair t[21];
            estimate_band_targets(xrabs[gr][c], g, xmin, gr, c, t);
            float tt[21];
            for (int b = 0; b < (int)g->coded_bands; ++b)
              tt[b] = t[b].target;
            choose_from_targets(sf, g, gr, c, tt);
          }
        }
      }
      // The reservoir never lends more than it holds: the granule may use
      // its own share plus what earlier frames left, less what this
      // granule's earlier channels took beyond their shares.
      int max_bits = budget[ch] < 0 ? 0 : budget[ch];
      const int cap = reservoir_size_bits() + share * (ms_on ? ch + 1 : 1) - used_pending;
      // Marking the intensity channel's empty bands may add scalefactor
      // bits after the loop: keep room for them.
      const int mark_room = (is_frame && ch == 1) ? (is_short_granule(gi) ? 108 : 80) : 0;
      const int limit = cap < 0 ? 0 : cap > 4095 ? 4095 : cap;
      if (max_bits > cap - mark_room)
        max_bits = cap - mark_room;
      if (max_bits > 4095)
        max_bits = 4095;
      if (max_bits < 0)
        max_bits = 0;
      if (!has_nonzero(xrabs[gr][ch], 0, 576)) {
        std::memset(ix[gr][ch], 0, sizeof(ix[gr][ch]));
        if (is_frame && ch == 1) {
          if (is_short_granule(gi))
            mark_is_illegal_short(ix[gr][ch], ix[gr][0], sf, gi, gr, limit);
          else
            mark_is_illegal(ix[gr][ch], sf, gi, gr, max_bits);
        }
        gi->part2_length = (uint32_t)count_scalefactor_bits(gi);
        gi->part2_3_length = gi->part2_length;
      } else {
        // Bits left over beyond the reservoir's limit would be stuffed.
        const int useful = cap - reservoir_max_limit();
        code_channel_granule(xrabs[gr][ch], spectrum_saved[gr][ch], max_bits, limit, useful, ix[gr][ch], ix[gr][0],
                             sf, gr, ch, side);
      }
      if (!ms_on) {
        reservoir_adjust(fr, gi, mean_bits);
        set_global_gain(gi);
      } else {
        used_pending += (int)gi->part2_3_length;
        if (ch == nch - 1) {
          for (int c = 0; c < nch; ++c) {
            reservoir_adjust(fr, &side->gr[gr].ch[c].tt, mean_bits);
            set_global_gain(&side->gr[gr].ch[c].tt);
          }
        }
      }
    }
  }
  reservoir_frame_end(fr, side, mean_bits);
}

// ---------------------------------------------------------------------------
// Intensity stereo.

namespace {
// The lines of one band: count lines from first, stride apart (3 inside a
// short window, whose lines interleave with the other two).
struct band_lines {
  int first, count, stride;
};

band_lines long_band_lines(int b) {
  // Band 21 has no scalefactor of its own and shares band 20's position,
  // so the two are tested and coded as one.
  const int lo = sfb_bounds->l[b], hi = b >= 20 ? 576 : sfb_bounds->l[b + 1];
  return {lo, hi - lo, 1};
}

band_lines short_band_lines(int b, int w) {
  return {3 * sfb_bounds->s[b] + w, sfb_bounds->s[b + 1] - sfb_bounds->s[b], 3};
}

struct band_sums {
  double l, r, c;
};

band_sums sum_band(const float *L, const float *R, band_lines bl) {
  band_sums s = {0.0, 0.0, 0.0};
  for (int k = 0, i = bl.first; k < bl.count; ++k, i += bl.stride) {
    s.l += (double)L[i] * L[i];
    s.r += (double)R[i] * R[i];
    s.c += (double)L[i] * R[i];
  }
  return s;
}

bool long_band_passes(const float *L, const float *R, int b, int ms_on, float is_similarity) {
  const band_sums s = sum_band(L, R, long_band_lines(b));
  return ms_on ? std::fabs(s.c) <= (s.l + s.r) * is_similarity
               : std::fabs(s.l - s.r) <= (s.l + s.r) * is_similarity;
}

// A short window's band stays apart when its channels differ by more than
// about 9.5 dB (in mid/side: when mid and side correlate as strongly).
bool short_band_passes(const float *L, const float *R, band_lines bl, int ms_on) {
  const band_sums s = sum_band(L, R, bl);
  return ms_on ? !((s.l + s.r) * 0.4 < std::fabs(s.c)) : !((s.l + s.r) * 0.8 < std::fabs(s.l - s.r));
}

// The short-window intensity decision of one granule whose channels are
// both short and alike in mixing; 1 when some window codes positions.
int decide_short_intensity(const float *L, const float *R, gr_info *g1, int ms_on, int is_start_band) {
  // The bit rate's lowest intensity band holds for short windows too, at
  // the same frequency: a high rate that keeps every long band apart must
  // not merge whole windows.
  const int start_line = sfb_bounds->l[is_start_band < 0 ? 0 : is_start_band > 22 ? 22 : is_start_band];
  int lowest = 13;
  for (int b = 12; b >= 0 && 3 * sfb_bounds->s[b] >= start_line; --b)
    lowest = b;
  const int first = (int)g1->short_band_start;
  if (lowest < first)
    lowest = first;
  int on = 0, reached = 0;
  // Band 12 carries no values in this coder (it has no scalefactor), so
  // the test starts at band 11.
  for (int w = 0; w < 3; ++w) {
    int bound = 12;
    for (int b = 11; b >= lowest; --b) {
      if (!short_band_passes(L, R, short_band_lines(b, w), ms_on))
        break;
      bound = b;
    }
    g1->is_short_bound[w] = bound < 12 ? (uint32_t)bound : 13u;
    on |= bound < 12;
    reached += bound == first;
  }
  // A mixed granule's long bands may take positions only below windows
  // that all do from their lowest band.
  const int n_long = (int)g1->long_bands;
  g1->is_long_bound = g1->mixed_block_flag ? (uint32_t)n_long : 21u;
  if (g1->mixed_block_flag && reached == 3) {
    int bound = n_long;
    for (int b = n_long - 1; b >= 0 && b >= is_start_band; --b) {
      band_lines bl = {sfb_bounds->l[b], sfb_bounds->l[b + 1] - sfb_bounds->l[b], 1};
      if (!short_band_passes(L, R, bl, ms_on))
        break;
      bound = b;
    }
    g1->is_long_bound = (uint32_t)bound;
  }
  return on;
}
} // namespace

int decide_intensity_stereo(float xr[2][2][576], III_side_info_t *side, int granules, int ms_on,
                            int is_start_band, float is_similarity) {
  int on = 0, long_granules = 0, long_on = 0, unpaired = 0;
  for (int gr = 0; gr < granules; ++gr) {
    gr_info *g1 = &side->gr[gr].ch[1].tt, *g0 = &side->gr[gr].ch[0].tt;
    g1->is_long_bound = 21;
    g1->is_short_bound[0] = g1->is_short_bound[1] = g1->is_short_bound[2] = 13;
    const float *L = xr[gr][0], *R = xr[gr][1];
    const bool s0 = is_short_granule(g0), s1 = is_short_granule(g1);
    if (s0 || s1) {
      // A short granule beside a long one, or a mixed one beside one that
      // is not, pairs no lines: the frame keeps its channels whole.
      if (s0 != s1 || g0->mixed_block_flag != g1->mixed_block_flag)
        ++unpaired;
      else if (decide_short_intensity(L, R, g1, ms_on, is_start_band))
        ++on;
    } else {
      ++long_granules;
      int bound = 21;
      for (int b = 20; b >= is_start_band && b >= 0; --b) {
        if (!long_band_passes(L, R, b, ms_on, is_similarity))
          break;
        bound = b;
      }
      g1->is_long_bound = (uint32_t)bound;
      if (bound < 20)
        ++long_on;
    }
    g0->is_long_bound = g1->is_long_bound;
    for (int w = 0; w < 3; ++w)
      g0->is_short_bound[w] = g1->is_short_bound[w];
  }
  // Every long granule of an intensity frame must carry positions: one
  // without them would let a decoder read band 20's scalefactor as the
  // position of band 21. A short granule without them is marked instead
  // (its band 12, which shares band 11's scalefactor, holds nothing).
  on += long_on;
  if (on == 0 || unpaired || long_on != long_granules) {
    for (int gr = 0; gr < granules; ++gr)
      for (int ch = 0; ch < 2; ++ch) {
        gr_info *g = &side->gr[gr].ch[ch].tt;
        g->is_long_bound = 21;
        g->is_short_bound[0] = g->is_short_bound[1] = g->is_short_bound[2] = 13;
      }
    return 0;
  }
  return 1;
}

namespace {
int fill_position[21];
int fill_position_s[12][3];

// log2 of a / b rounded to a whole number of 3 dB steps, 0..3.
int position_steps(double a, double b) {
  if (a <= b)
    return 0;
  if (b <= 0.0)
    return 3;
  const int n = round_even((float)std::log2(a / b));
  return n < 0 ? 0 : n > 3 ? 3 : n;
}

// Two-granule streams: the position is the angle of the two channels'
// levels; the carried signal is their sum, which the decoder splits by it
// (in mid/side the mid channel already holds the sum over sqrt 2, in short
// windows as in long ones).
int full_rate_position(float *L, float *R, band_lines bl, int ms_on) {
  double e1 = 0, e2 = 0;
  for (int k = 0, i = bl.first; k < bl.count; ++k, i += bl.stride) {
    const double a = ms_on ? (double)L[i] + R[i] : L[i], c = ms_on ? (double)L[i] - R[i] : R[i];
    e1 += a * a;
    e2 += c * c;
  }
  if (e1 + e2 == 0.0)
    return 6;
  for (int k = 0, i = bl.first; k < bl.count; ++k, i += bl.stride) {
    L[i] = ms_on ? L[i] * 1.4142135f : L[i] + R[i];
    R[i] = 0.0f;
  }
  return e2 <= 0.0 ? 6 : round_even((float)(std::atan(std::sqrt(e1 / e2)) * 12.0 / M_PI));
}

// Half-rate streams (one granule): a position p scales one channel of the
// carried signal by 2^(-p/4) (even p: the right channel, by p/2 steps;
// odd p: the left, by (p+1)/2 steps), with 0 for both at full level. Every
// position stays at or below 6: some decoders take 7 as "no position"
// whatever the scalefactor length, others only 16 and above.
// Below the bound (code false) only *fill is set: the position to use when
// the right channel quantises to nothing there and the left is kept as
// coded.
int half_rate_position(float *L, float *R, band_lines bl, int ms_on, bool code, int *fill) {
  double eL = 0, eR = 0, eC = 0;
  for (int k = 0, i = bl.first; k < bl.count; ++k, i += bl.stride) {
    const double l = ms_on ? ((double)L[i] + R[i]) * 0.70710678 : L[i];
    const double r = ms_on ? ((double)L[i] - R[i]) * 0.70710678 : R[i];
    eL += l * l;
    eR += r * r;
    eC += (l + r) * (l + r);
  }
  if (!code) {
    *fill = 2 * position_steps(eL, eR);
    return 0;
  }
  int pos = 0;
  double target = (eL + eR) * 0.5;
  if (eL >= eR && position_steps(eL, eR) > 0) {
    pos = 2 * position_steps(eL, eR);
    target = eL;
  } else if (eR > eL && position_steps(eR, eL) > 0) {
    pos = 2 * position_steps(eR, eL) - 1;
    target = eR;
  }
  if (eL + eR == 0.0)
    return pos;
  // The carried signal is the sum at the louder channel's energy; when
  // the channels cancel, the louder channel itself.
  const bool sum = eC > 1e-6 * (eL + eR);
  const double g = std::sqrt(target / (sum ? eC : (eL >= eR ? eL : eR)));
  for (int k = 0, i = bl.first; k < bl.count; ++k, i += bl.stride) {
    const double l = ms_on ? ((double)L[i] + R[i]) * 0.70710678 : L[i];
    const double r = ms_on ? ((double)L[i] - R[i]) * 0.70710678 : R[i];
    L[i] = (float)(g * (sum ? l + r : eL >= eR ? l : r));
    R[i] = 0.0f;
  }
  return pos;
}

// Below the bound a half-rate granule keeps the fill position of the band.
int band_position(float *L, float *R, band_lines bl, int ms_on, int granules, bool code, int *fill) {
  if (granules == 1)
    return half_rate_position(L, R, bl, ms_on, code, fill);
  return code ? full_rate_position(L, R, bl, ms_on) : 0;
}
} // namespace

int is_fill_position(int band) { return band >= 0 && band < 21 ? fill_position[band] : 0; }
int is_fill_position_short(int band, int window) {
  return band >= 0 && band < 12 && window >= 0 && window < 3 ? fill_position_s[band][window] : 0;
}
int layer3_short_intensity_windows() { return intensity_short_windows; }

int is_position_long(float L[576], float R[576], int band, int ms_on, int granules) {
  int unused = 0;
  return band_position(L, R, long_band_lines(band), ms_on, granules, true, &unused);
}

int is_position_short(float L[576], float R[576], int band, int window, int ms_on, int granules) {
  int unused = 0;
  return band_position(L, R, short_band_lines(band, window), ms_on, granules, true, &unused);
}

void encode_intensity_stereo(float xr[2][2][576], III_side_info_t *side, III_scalefac_t *sf, int ms_on,
                             int granules) {
  for (int gr = 0; gr < granules; ++gr) {
    gr_info *g1 = &side->gr[gr].ch[1].tt;
    g1->scalefac_compress = 0;
    float *L = xr[gr][0], *R = xr[gr][1];
    std::memset(sf->l[gr][1], 0, sizeof(sf->l[gr][1]));
    std::memset(sf->s[gr][1], 0, sizeof(sf->s[gr][1]));
    const bool sh = is_short_granule(g1);
    // The long bands of a granule: all 21, or a mixed granule's first ones.
    const int n_long = sh ? (g1->mixed_block_flag ? (int)g1->long_bands : 0) : 21;
    const int long_bound = (int)g1->is_long_bound;
    for (int b = 0; b < n_long; ++b)
      sf->l[gr][1][b] = b >= long_bound ? is_position_long(L, R, b, ms_on, granules)
                                        : band_position(L, R, long_band_lines(b), ms_on, granules, false,
                                                        &fill_position[b]);
    if (!sh)
      continue;
    for (int w = 0; w < 3; ++w) {
      const int bound = (int)g1->is_short_bound[w];
      intensity_short_windows += bound < 12;
      for (int b = (int)g1->short_band_start; b < 12; ++b)
        sf->s[gr][1][b][w] = b >= bound ? is_position_short(L, R, b, w, ms_on, granules)
                                        : band_position(L, R, short_band_lines(b, w), ms_on, granules, false,
                                                        &fill_position_s[b][w]);
    }
  }
}
