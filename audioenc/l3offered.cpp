/*
 * Searches for the quantizer step that fits a granule into its bit budget, and holds the helpers
 * around that search: scalefactor growth and packing, dequantising, noise measurement, intensity
 * marks and the mean bit budget. The step searches all go through trial_at, which quantises, can
 * embed a 16-bit word, and counts bits, changing ix and gi in place. They rely on a larger step
 * giving fewer bits. Some of them start from results kept in file-level state, so their outcome
 * depends on earlier calls.
 */
#include "audioenc/l3offered.h"

#include <cmath>
#include <cstring>

#include "audioenc/loop.h"
#include "audioenc/rounding.h"

embed_state_t embed_state = {0, false, true, false, 8, 112, {0, 0}};

namespace {
uint32_t embed_scratch[576];

// Start and stop windows also set the switching flag but have other block types, so they count as
// long here.
bool is_short(const gr_info *gi) { return gi->window_switching_flag == 1 && gi->block_type == 2; }

// Bits of the quantised granule as the writer codes it; the regions and
// tables are left in gi.
int count_quantised(uint32_t ix[576], gr_info *gi) {
  // The order matters: embedding needs the big-value region that find_regions sets, and it changes
  // values, so it must come before the tables are chosen and the bits counted.
  find_regions(ix, gi);
  if (embed_state.active)
    embed_watermark_word(ix, gi);
  int bits = count1_bits(ix, gi);
  split_big_values(gi);
  select_tables(ix, gi);
  return bits + big_values_bits(ix, gi);
}

// One trial at step q; a value the tables cannot carry counts as far too
// many bits.
int trial_at(float q, const float xr[576], uint32_t ix[576], gr_info *gi) {
  gi->quantizer_step = q;
  quantize_granule(xr, ix, gi);
  // With at most 13 linbits a table reaches 15 + 8191 = 8206. Above the limit used here the trial
  // ends early, so gi keeps the regions and tables it had before. The count returned exceeds what
  // the 12-bit part2_3_length field can hold.
  if (max_quantized(ix, 0, 576) > 8205)
    return 100000;
  return count_quantised(ix, gi);
}

// Memory of search_step_size_plain: each channel has its own last step, but both share the
// increment.
struct plain_search_state {
  bool started = false;
  float last_step[2] = {0.0f, 0.0f};
  int increment = 8;
} plain;

bool bisect_fresh = true;
int bisect_calls[2][2];
float bisect_last[2][2];

// The big-value region of a short block in coding order: band by band,
// window by window, the band's lines of that window.
int gather_short(const gr_info *gi, int *pos) {
  int n = 0;
  const int first = gi->mixed_block_flag ? 3 : 0;
  if (gi->mixed_block_flag)
    for (int i = 0; i < 36; ++i)
      pos[n++] = i;
  for (int b = first; b < 13; ++b)
    for (int w = 0; w < 3; ++w)
      for (int j = sfb_bounds->s[b]; j < sfb_bounds->s[b + 1]; ++j) {
        const int i = 3 * j + w;
        if (i < 576 && n < 576)
          pos[n++] = i;
      }
  return n;
}
} // namespace

int inner_loop(const float xr[576], uint32_t ix[576], int max_bits, gr_info *gi, int *bits, int mode) {
  // In mode 1, *bits must hold the count for the present step: if it fits, nothing is redone,
  // otherwise the search starts one step higher. Other modes try the present step first.
  if (mode == 1 && *bits <= max_bits)
    return *bits;
  float q = gi->quantizer_step - (mode == 1 ? 0.0f : 1.0f);
  int b = 0;
  do {
    q += 1.0f;
    b = trial_at(q, xr, ix, gi);
  } while (b > max_bits && q < 45.0f);
  *bits = b;
  return b;
}

int search_step_size_plain(int max_bits, uint32_t ix[576], const float xr[576], gr_info *gi, int ch) {
  ch &= 1;
  float q;
  // Until a call for channel 1 has set started, searches begin at step 0.
  if (!plain.started) {
    q = 0.0f;
    plain.last_step[ch] = 0.0f;
    if (ch == 1)
      plain.started = true;
  } else {
    q = plain.last_step[ch];
  }
  // A silent granule costs no bits and drives the step down to the floor, so the next search
  // begins again from 0.
  if (q <= -216.0f)
    q = 0.0f;
  int direction = 0;
  bool gone_over = false;
  int bits = 0;
  for (;;) {
    bits = trial_at(q, xr, ix, gi);
    // With an increment of 1 the trial just made is final, on whichever side of max_bits it falls.
    // From step 0 and increment 8 the steps may run 0, 8, 4, 6, 5: the first change of direction
    // halves the increment, and so does each later pass.
    if (plain.increment <= 1)
      break;
    if (gone_over)
      plain.increment /= 2;
    if (bits > max_bits) {
      if (direction == -1 && !gone_over) {
        plain.increment /= 2;
        gone_over = true;
      }
      direction = 1;
      q += (float)plain.increment;
      if (q > 45.0f) {
        q = 45.0f;
        break;
      }
    } else if (bits == max_bits) {
      break;
    } else {
      if (direction == 1 && !gone_over) {
        plain.increment /= 2;
        gone_over = true;
      }
      direction = -1;
      q -= (float)plain.increment;
      if (q < -216.0f) {
        q = -216.0f;
        break;
      }
    }
    if (plain.increment < 1)
      plain.increment = 1;
  }
  // A step that moved by less than 5 suggests a steady signal, so the next search starts with the
  // finer increment 2 instead of 4.
  const int d = round_even(plain.last_step[ch] - q);
  plain.increment = (d > -5 && d < 5) ? 2 : 4;
  gi->quantizer_step = q > -216.0f ? q : -216.0f;
  plain.last_step[ch] = q;
  return bits;
}

int estimate_start_step(const float xr[576]) {
  double S = 0.0, E = 0.0;
  for (int i = 0; i < 576; ++i) {
    S += xr[i];
    E += (double)xr[i] * xr[i];
  }
  // Silence has no ratio to take, and this return also avoids dividing by zero below.
  if (E == 0.0)
    return -70;
  const double m = (S / 1000.0) * (S / 1000.0);
  // The ratio compares the squared sum of the lines with their energy. For 576 equal lines it is
  // 0.3318, so v = round(8 * -1.103) = -9 and the result is -79, the highest for a granule that is
  // not silent. The lowest is -170.
  const int v = round_even((float)(8.0 * std::log(576.0 * m / E)));
  return v >= -100 ? v - 70 : -170;
}

int bisect_step_size(int max_bits, uint32_t ix[576], const float xr[576], gr_info *gi, int gr, int ch,
                     int *bits) {
  if (bisect_fresh) {
    std::memset(bisect_calls, 0, sizeof(bisect_calls));
    std::memset(bisect_last, 0, sizeof(bisect_last));
    bisect_fresh = false;
  }
  gr &= 1;
  ch &= 1;
  float low, high;
  // The first four calls for a granule and channel search from the estimate up to 0; later calls
  // look only from 4 below to 8 above their last result.
  if (bisect_calls[gr][ch] < 4) {
    low = (float)estimate_start_step(xr);
    high = 0.0f;
    if (low > high) {
      const float t = low;
      low = high;
      high = t;
    }
    ++bisect_calls[gr][ch];
  } else {
    low = bisect_last[gr][ch] - 4.0f;
    high = bisect_last[gr][ch] + 8.0f;
  }
  // Starting prev two steps away keeps the first pass from ending on the distance test. With a
  // last step of 20 the range is 16 to 28, and the trials may run 22, 25, 23.5, 24.25; the last
  // move is below 1, so 24 is remembered.
  float mid = (low + high) * 0.5f, prev = mid + 2.0f;
  int b = 0;
  for (;;) {
    b = trial_at(mid, xr, ix, gi);
    if (b == max_bits || std::fabs(mid - prev) <= 1.0f)
      break;
    if (b > max_bits)
      low = mid;
    else
      high = mid;
    prev = mid;
    mid = (low + high) * 0.5f;
  }
  bisect_last[gr][ch] = (float)round_even(mid);
  *bits = b;
  return b;
}

// The word and the active flag are left as they are. Setting bisect_fresh also makes
// bisect_step_size drop its history on its next call.
void reset_embed_state() {
  embed_state.pending = true;
  embed_state.reset = false;
  embed_state.threshold = 8;
  embed_state.unused_constant = 112;
  embed_state.counters[0] = embed_state.counters[1] = 0;
  bisect_fresh = true;
}

void embed_watermark_word(uint32_t ix[576], const gr_info *gi) {
  // After this call pending is true only if the word was written; each early return leaves it
  // false and ix unchanged.
  embed_state.pending = false;
  const int n = 2 * (int)gi->big_values;
  if (n <= 15)
    return;
  // Positions in coding order: plain for long blocks, gathered for short.
  int pos[576];
  int count = n;
  if (is_short(gi)) {
    count = gather_short(gi, pos);
    if (count > n)
      count = n;
  } else {
    for (int i = 0; i < n; ++i)
      pos[i] = i;
  }
  for (int k = 0; k < count; ++k)
    embed_scratch[k] = ix[pos[k]];
  int p = 0;
  // The strict comparison picks the first of several equal peaks.
  for (int k = 1; k < count; ++k)
    if (embed_scratch[k] > embed_scratch[p])
      p = k;
  const uint32_t old_max = embed_scratch[p];
  if ((int)old_max <= embed_state.threshold)
    return;
  // The word goes into the 16-value block, aligned in coding order, that holds the peak: a peak at
  // 37 selects 32 to 47. The whole block must lie within the big values.
  const int s = p & ~15;
  if (s + 15 >= count)
    return;
  embed_state.reset = false;
  // Bit i of the word replaces the lowest bit of value i, so a value changes by at most 1.
  for (int i = 0; i < 16; ++i)
    embed_scratch[s + i] = (embed_scratch[s + i] & ~1u) | ((embed_state.word >> i) & 1u);
  // The marker stays the one largest value, where a reader looks for it.
  if (embed_scratch[p] <= old_max)
    embed_scratch[p] += 2;
  for (int k = 0; k < count; ++k)
    ix[pos[k]] = embed_scratch[k];
  embed_state.pending = true;
}

int amplify_distorted_bands(III_scalefac_t *sf, gr_info *gi, int gr, int ch, const int distorted[21],
                            int bands) {
  if (is_short(gi))
    return 0;
  int grown = 0;
  for (int b = 0; b < bands && b < 21; ++b) {
    if (!distorted[b])
      continue;
    // The limits are the largest values that fit the longest version 1 scalefactor lengths, 4 bits
    // for bands 0 to 10 and 3 bits above.
    const int limit = b < 11 ? 15 : 7;
    if (sf->l[gr][ch][b] >= limit) {
      if (gi->scalefac_scale == 0) {
        gi->scalefac_scale = 1;
        // The larger scale doubles the weight of each scalefactor, so all are halved to keep about
        // the same amplification: 7 becomes round(3.75) = 4. The return value 999 cannot be a
        // count of grown bands, which stops at 21, and later bands are left for another call.
        for (int k = 0; k < (int)gi->coded_bands && k < 21; ++k)
          sf->l[gr][ch][k] = round_even(0.5f * ((float)sf->l[gr][ch][k] + 0.5f));
        return 999;
      }
      continue;
    }
    ++sf->l[gr][ch][b];
    ++grown;
  }
  return grown;
}

int clear_empty_band_scalefactors(const uint32_t ix[576], III_scalefac_t *sf, const gr_info *gi, int gr,
                                  int ch) {
  if (is_short(gi))
    return 0;
  int changed = 0;
  for (int b = 0; b < (int)gi->coded_bands && b < 21; ++b) {
    // A band whose values are all zero gains nothing from amplification, so its scalefactor is
    // dropped.
    if (max_quantized(ix, sfb_bounds->l[b], sfb_bounds->l[b + 1]) != 0 || sf->l[gr][ch][b] == 0)
      continue;
    sf->l[gr][ch][b] = 0;
    ++changed;
  }
  return changed;
}

void dequantize_granule(const uint32_t ix[576], float out[576], const III_side_info_t *side,
                        const III_scalefac_t *sf, int gr, int ch) {
  const gr_info &gi = side->gr[gr].ch[ch].tt;
  // A global_gain of 210 gives factor 1, and every 4 above it doubles the output. A scalefactor
  // step divides by the square root of 2, or by 2 when scalefac_scale is 1. A quantised 8 becomes
  // 16 before scaling. The output carries no sign.
  const double global = std::pow(2.0, 0.25 * ((double)gi.global_gain - 210.0));
  const double unit = -0.5 * (1.0 + gi.scalefac_scale);
  auto level = [](uint32_t q) { return std::pow((double)q, 4.0 / 3.0); };
  if (!is_short(&gi)) {
    for (int b = 0; b < 22; ++b) {
      // Band 21 has no scalefactor of its own and follows the global gain alone.
      const int s = b < 21 ? sf->l[gr][ch][b] : 0;
      const int pre = b < 21 && gi.preflag ? pretab[b] : 0;
      const double g = global * std::pow(2.0, unit * ((s < 0 ? 0 : s) + pre));
      for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i)
        out[i] = (float)(g * level(ix[i]));
    }
    return;
  }
  std::memset(out, 0, 576 * sizeof(float));
  for (int b = 0; b < 13; ++b)
    for (int w = 0; w < 3; ++w) {
      const int s = b < 12 ? sf->s[gr][ch][b][w] : 0;
      const double g = global * std::pow(2.0, -2.0 * gi.subblock_gain[w]) * std::pow(2.0, unit * s);
      for (int j = sfb_bounds->s[b]; j < sfb_bounds->s[b + 1]; ++j)
        out[3 * j + w] = (float)(g * level(ix[3 * j + w]));
    }
}

void measure_band_noise(const uint32_t ix[576], const float xr[576], const III_side_info_t *side,
                        const III_scalefac_t *sf, int gr, int ch, const III_allowed_distortion *xmin,
                        float noise[21], float energy[21], float allowed_to_noise[21],
                        float energy_to_noise[21]) {
  float deq[576];
  dequantize_granule(ix, deq, side, sf, gr, ch);
  for (int b = 0; b < 21; ++b) {
    double n = 0.0, e = 0.0;
    for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i) {
      // deq holds magnitudes, so xr must hold magnitudes too for the difference to be the
      // quantisation error.
      const double d = (double)xr[i] - deq[i];
      n += d * d;
      e += (double)xr[i] * xr[i];
    }
    noise[b] = (float)n;
    energy[b] = (float)e;
    const float allowed = xmin->l[gr][ch][b];
    // A value below 1 means more noise than allowed, except that 0 also stands for a band with no
    // noise at all.
    allowed_to_noise[b] = n > 0.0 ? (float)(allowed / n) : 0.0f;
    energy_to_noise[b] = n > 0.0 ? (float)(e / n) : 0.0f;
  }
}

int select_scalefac_compress_lsf(const III_scalefac_t *sf, gr_info *gi, int gr, int ch, int intensity,
                                 int intensity_scale) {
  const bool right = intensity && ch == 1;
  // Rows from 3 up belong to the right channel under intensity stereo, and preflag adds 2 within
  // each group.
  const int row = (gi->preflag ? 2 : 0) + (right ? 3 : 0);
  const int kind = !is_short(gi) ? 0 : gi->mixed_block_flag ? 2 : 1;
  const int32_t *parts = lsf_partition_sizes(row, kind);
  int over = 0, slen[4] = {0, 0, 0, 0};
  int lband = 0, sband = kind == 2 ? 3 : 0;
  for (int p = 0; p < 4; ++p) {
    int m = 0;
    if (kind == 0) {
      for (int k = 0; k < parts[p]; ++k, ++lband)
        if (lband < 22 && sf->l[gr][ch][lband] > m)
          m = sf->l[gr][ch][lband];
    } else {
      int left = parts[p];
      // A mixed block's first partition holds its six long bands first.
      if (kind == 2 && p == 0) {
        for (; lband < 6; ++lband)
          if (sf->l[gr][ch][lband] > m)
            m = sf->l[gr][ch][lband];
        left -= 6;
      }
      for (int k = 0; k < left / 3; ++k, ++sband)
        for (int w = 0; w < 3; ++w)
          if (sband < 13 && sf->s[gr][ch][sband][w] > m)
            m = sf->s[gr][ch][sband][w];
    }
    if (m > lsf_partition_limit(row, p))
      ++over;
    int n = 0;
    // Counts the bits needed for the largest value: 5 takes 3 bits, 0 takes none.
    for (int v = m; v > 0; v >>= 1)
      ++n;
    slen[p] = n;
  }
  // If any partition is over its limit, gi is left untouched and the number of such partitions is
  // returned.
  if (over)
    return over;
  gi->sfb_partition_table = parts;
  for (int p = 0; p < 4; ++p)
    gi->slen[p] = (uint32_t)slen[p];
  const int i = intensity && intensity_scale ? 1 : 0;
  uint32_t code = 0;
  switch (row) {
  // The lengths are packed as mixed digits, and each row has its own base so that a decoder can
  // tell the rows apart. Lengths 3, 2, 1, 0 in row 0 give (15 + 2) * 16 + 4 + 0 = 276.
  case 0: code = (uint32_t)((5 * slen[0] + slen[1]) * 16 + 4 * slen[2] + slen[3]); break;
  case 1: code = (uint32_t)(400 + (5 * slen[0] + slen[1]) * 4 + slen[2]); break;
  case 2: code = (uint32_t)(500 + 3 * slen[0] + slen[1]); break;
  case 3: code = (uint32_t)((36 * slen[0] + 6 * slen[1] + slen[2]) * 2 + i); break;
  case 4: code = (uint32_t)((180 + 16 * slen[0] + 4 * slen[1] + slen[2]) * 2 + i); break;
  default: code = (uint32_t)((244 + 3 * slen[0] + slen[1]) * 2 + i); break;
  }
  gi->scalefac_compress = code;
  return 0;
}

void mark_is_illegal_quantised(const uint32_t ix[576], III_scalefac_t *sf, const gr_info *gi, int gr) {
  // The illegal position of a band is the largest value of its partition's
  // length.
  auto illegal_of_band = [&](int band) {
    int b = 0;
    for (int p = 0; p < 4; ++p) {
      // This needs the partition table and lengths that select_scalefac_compress_lsf stored in gi,
      // so that must have succeeded first. A length of 3 gives 7.
      const int size = is_short(gi) ? gi->sfb_partition_table[p] / 3 : gi->sfb_partition_table[p];
      if (band < b + size)
        return (1 << gi->slen[p]) - 1;
      b += size;
    }
    return 0;
  };
  if (!is_short(gi)) {
    // Bands below the bound that quantised to zero get the illegal position, which in MPEG audio
    // tells a decoder not to apply intensity stereo there.
    for (int b = 0; b < (int)gi->is_long_bound && b < 21; ++b)
      if (max_quantized(ix, sfb_bounds->l[b], sfb_bounds->l[b + 1]) == 0)
        sf->l[gr][1][b] = illegal_of_band(b);
    return;
  }
  for (int w = 0; w < 3; ++w)
    for (int b = 0; b < (int)gi->is_short_bound[w] && b < 12; ++b) {
      bool zero = true;
      for (int j = sfb_bounds->s[b]; j < sfb_bounds->s[b + 1]; ++j)
        if (ix[3 * j + w])
          zero = false;
      if (zero)
        sf->s[gr][1][b][w] = illegal_of_band(b);
    }
}

void clear_right_above_bound(float xr[2][2][576], const III_side_info_t *side, int granules) {
  for (int gr = 0; gr < granules && gr < 2; ++gr) {
    const gr_info &gi = side->gr[gr].ch[1].tt;
    float *r = xr[gr][1];
    if (!is_short(&gi)) {
      // The cap keeps the index within the band table: bound 22 is the end of the last long band,
      // and 13 that of the last short one.
      const int b = gi.is_long_bound < 22 ? (int)gi.is_long_bound : 22;
      for (int i = sfb_bounds->l[b]; i < 576; ++i)
        r[i] = 0.0f;
      continue;
    }
    for (int w = 0; w < 3; ++w) {
      const int b = gi.is_short_bound[w] < 13 ? (int)gi.is_short_bound[w] : 13;
      for (int j = sfb_bounds->s[b]; j < 192; ++j)
        r[3 * j + w] = 0.0f;
    }
  }
}

void rotate_granule_history(int16_t *buffer[2], int channels) {
  // Swapping with the stored samples delays each channel by one granule of 576; the first call
  // hands back zeros.
  static int16_t history[2][576];
  for (int c = 0; c < channels && c < 2; ++c)
    for (int i = 0; i < 576; ++i) {
      const int16_t t = history[c][i];
      history[c][i] = buffer[c][i];
      buffer[c][i] = t;
    }
}

int mean_bits_per_granule(const frame_params *fr) {
  const frame_header *h = fr->header;
  const bool layer1 = h->layer == 1;
  const int samples = layer1 ? 384 : (h->layer == 3 && h->version == 0) ? 576 : 1152;
  const int slot_bits = layer1 ? 32 : 8;
  const int v = h->version == 1 ? 1 : 0;
  const double khz = sample_rates[v][h->sampling_frequency & 3];
  const int kbits = bitrate_table[v][(h->layer >= 1 && h->layer <= 3 ? h->layer : 2) - 1][h->bitrate_index];
  // At 128 kbit/s, 44.1 kHz and 1152 samples this is round(417.96) = 418 slots. Stereo version 1
  // without CRC or padding then leaves (3344 - 288) / 2 = 1528 bits per granule.
  const int slots = round_even((float)((double)kbits / slot_bits * samples / khz));
  // Each figure is the 32 header bits plus the side information that encodeSideInfo writes: 32 +
  // 256 = 288 for version 1 stereo, 32 + 72 = 104 for the smallest case.
  int side = v == 1 ? (fr->channel_count == 1 ? 168 : 288) : (fr->channel_count == 1 ? 104 : 168);
  if (h->error_protection)
    side += 16;
  const int granules = v == 1 ? 2 : 1;
  return (h->padding * 8 + slots * 8 - side) / granules;
}

// Zero, negative and NaN inputs give 0, the same result as an input of 1.
float log2_positive(float x) { return x > 0.0f ? std::log2(x) : 0.0f; }

void max_float_range(const float a[], int begin, int end) {
  float m = 0.0f;
  for (int i = begin; i < end; ++i)
    if (a[i] > m)
      m = a[i];
  (void)m;
}
