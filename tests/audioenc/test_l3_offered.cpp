// The Layer III loop routines offered beside the live rate control: the
// step searches fit their budgets with bits the writer agrees with, the
// dequantiser inverts the quantiser within its rounding, and the
// scalefactor, embedding and frame tools do what they say.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "audioenc/l3bitstream.h"
#include "audioenc/l3huffman.h"
#include "audioenc/l3offered.h"
#include "audioenc/loop.h"

namespace {

// Runs the routines on hand-built granules with no encoder around them. The fixture builds the
// tables, selects the full-rate band bounds and resets the embedding state. A test then fills a
// spectrum, a gr_info or scalefactors, calls the routine and compares the result with a value
// worked out independently, often by a second routine or a decoder written in the test. The bounds
// and the embedding state are global, and two tests switch to the half-rate bounds, so a test
// depends on SetUp and not on what the one before it left.
int ch_of(bool right) { return right ? 1 : 0; }

class L3Offered : public ::testing::Test {
protected:
  void SetUp() override {
    InitHuffmanTables();
    init_quant_table();
    select_sfb_bounds(1, 0);
    reset_embed_state();
    embed_state.active = false;
  }
  // Magnitudes of a spectrum falling with frequency, as music's does.
  static void Spectrum(unsigned seed, double level, float xr[576]) {
    // The fixed seed makes the spectrum, and so the bit counts, repeat from run to run.
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    for (int i = 0; i < 576; ++i)
      xr[i] = (float)std::fabs(n(rng) * level / (1.0 + i / 40.0));
  }
  // A long-block granule with nothing but its band limits set. Short bands start at 12, which is
  // past the last one, and the intensity bound of 21 leaves no long band above it.
  static gr_info Fresh() {
    gr_info gi;
    std::memset(&gi, 0, sizeof(gi));
    gi.long_bands = gi.coded_bands = 21;
    gi.short_band_start = 12;
    gi.is_long_bound = 21;
    return gi;
  }
};

struct SearchCase {
  unsigned seed;
  double level;
  int max_bits;
};

class L3OfferedSearch : public L3Offered, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(L3OfferedSearch, StepSearchesFitTheirBudgetAndTheWriterAgrees) {
  const SearchCase c = GetParam();
  float xr[576];
  Spectrum(c.seed, c.level, xr);
  int32_t sign[576] = {0};
  uint32_t ix[576];

  // The global-gain loop ends at the finest step that fits.
  gr_info gi = Fresh();
  // Starts far finer than the budgets are expected to allow, so the loop has to coarsen its way up
  // to the answer.
  gi.quantizer_step = -60.0f;
  int bits = 0;
  inner_loop(xr, ix, c.max_bits, &gi, &bits, 0);
  EXPECT_LE(bits, c.max_bits);
  EXPECT_EQ(III_huffman_bits_written(ix, sign, &gi), bits);
  const float fit = gi.quantizer_step;
  // A result at the starting step says nothing about finer ones, so the check needs a result more
  // than one step above the start.
  if (fit > -59.0f) {
    gr_info finer = Fresh();
    finer.quantizer_step = fit - 1.0f;
    quantize_granule(xr, ix, &finer);
    EXPECT_GT(count_granule_bits(ix, &finer), c.max_bits) << "one step finer fits too";
  }
  // Mode 1 keeps a count that already fits.
  int given = c.max_bits - 1;
  EXPECT_EQ(inner_loop(xr, ix, c.max_bits, &gi, &given, 1), c.max_bits - 1);

  // The bisection ends within a step of the fitting step; the plain search
  // within its final increment.
  gr_info gb = Fresh();
  int bb = 0;
  bisect_step_size(c.max_bits, ix, xr, &gb, 0, 0, &bb);
  // The searches share ix, so the writer's count has to be taken before the next search overwrites
  // it.
  EXPECT_EQ(III_huffman_bits_written(ix, sign, &gb), bb);
  EXPECT_NEAR(gb.quantizer_step, fit, 2.0f);
  gr_info gp = Fresh();
  const int pb = search_step_size_plain(c.max_bits, ix, xr, &gp, 0);
  EXPECT_EQ(III_huffman_bits_written(ix, sign, &gp), pb);
  EXPECT_NEAR(gp.quantizer_step, fit, 4.5f);
}

INSTANTIATE_TEST_SUITE_P(Spectra, L3OfferedSearch,
                         // Magnitudes on the transform's scale, where full scale is about 1.
                         ::testing::Values(SearchCase{1, 0.02, 300}, SearchCase{2, 0.02, 1200},
                                           SearchCase{3, 0.2, 2500}, SearchCase{4, 0.002, 600},
                                           SearchCase{5, 0.5, 4000}));

TEST_F(L3Offered, DequantisedValuesLieWithinTheQuantisersRounding) {
  float xr[576];
  Spectrum(9, 0.3, xr);
  III_side_info_t side;
  std::memset(&side, 0, sizeof(side));
  III_scalefac_t sf;
  std::memset(&sf, 0, sizeof(sf));
  for (int scale = 0; scale < 2; ++scale)
    for (int pre = 0; pre < 2; ++pre) {
      // gi must refer into side, because the dequantiser and the noise measure are handed side and
      // not gi.
      gr_info &gi = side.gr[0].ch[0].tt;
      gi = Fresh();
      gi.scalefac_scale = (uint32_t)scale;
      gi.preflag = (uint32_t)pre;
      // Both fields state the same step, global_gain with an offset of 210, here 198. They have to
      // change together or the two directions would disagree.
      gi.quantizer_step = -12.0f;
      gi.global_gain = 210 - 12;
      float amplified[576];
      for (int b = 0; b < 22; ++b) {
        // The scalefactors run 0, 5, 2, 7, 4, 1, 6, 3 and repeat. Band 21 has no scalefactor and
        // stays unamplified.
        const int s = b < 21 ? (b * 5) % 8 : 0;
        if (b < 21)
          sf.l[0][0][b] = s;
        // u counts factors of the square root of 2. With scale 1, no preflag and s = 5 it is 10,
        // so the band is multiplied by 32, which the dequantiser must take out again because its
        // output is compared with the plain xr.
        const int u = (scale + 1) * (s + (b < 21 && pre ? pretab[b] : 0));
        for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i)
          amplified[i] = xr[i] * (float)std::pow(2.0, u / 2.0);
      }
      uint32_t ix[576];
      quantize_granule(amplified, ix, &gi);
      float deq[576];
      dequantize_granule(ix, deq, &side, &sf, 0, 0);
      for (int i = 0; i < 576; ++i) {
        // ix = (x c)^(3/4) + 0.4054 truncated: x lies between the levels
        // of ix - 0.4054 and ix + 0.5946, less the lookup's 1/32 steps.
        const double q = (double)ix[i];
        const double lo = std::pow(q - 0.4054, 4.0 / 3.0) - 1.0 / 64;
        const double hi = std::pow(q + 0.5946, 4.0 / 3.0) + 1.0 / 64;
        // The size of one quantiser unit on this line, recovered from the dequantised value. For q
        // = 1 the line may lie between about 0.484 and 1.879 units. Zeros are left out: they give
        // no unit, and the lower bound would raise a negative number to a fractional power.
        const double unit = q > 0 ? deq[i] / std::pow(q, 4.0 / 3.0) : 0.0;
        if (q > 0) {
          EXPECT_GE(xr[i], lo * unit) << "line " << i << " scale " << scale << " pre " << pre;
          EXPECT_LE(xr[i], hi * unit) << "line " << i << " scale " << scale << " pre " << pre;
        }
      }
      // The noise measure is the one computed from the dequantised values.
      III_allowed_distortion xmin;
      std::memset(&xmin, 0, sizeof(xmin));
      // The same allowance in each band makes the expected allowance-to-noise ratio simply 1000 /
      // n.
      for (int b = 0; b < 21; ++b)
        xmin.l[0][0][b] = 1000.0f;
      float noise[21], energy[21], an[21], en[21];
      measure_band_noise(ix, xr, &side, &sf, 0, 0, &xmin, noise, energy, an, en);
      for (int b = 0; b < 21; ++b) {
        double n = 0, e = 0;
        for (int i = sfb_bounds->l[b]; i < sfb_bounds->l[b + 1]; ++i) {
          n += ((double)xr[i] - deq[i]) * ((double)xr[i] - deq[i]);
          e += (double)xr[i] * xr[i];
        }
        EXPECT_NEAR(noise[b], n, n * 1e-4 + 1e-3);
        EXPECT_NEAR(energy[b], e, e * 1e-4 + 1e-3);
        if (n > 0) {
          EXPECT_NEAR(an[b], 1000.0 / n, 1000.0 / n * 1e-3);
          EXPECT_NEAR(en[b], e / n, e / n * 1e-3);
        }
      }
    }
}

TEST_F(L3Offered, StartStepFollowsItsRule) {
  float xr[576] = {0};
  // Silence has no ratio to take a logarithm of and gets the bare offset.
  EXPECT_EQ(estimate_start_step(xr), -70);
  // For a flat spectrum 8 ln(0.331776) is about -8.8, which rounds to -9 and gives -79.
  for (int i = 0; i < 576; ++i)
    xr[i] = 1000.0f;
  // S = 576000, m = 576^2, E = 576e6: ln(576 * 576^2 / 576e6) = ln(0.331776).
  EXPECT_EQ(estimate_start_step(xr), (int)std::lrint(8.0 * std::log(0.331776)) - 70);
  // One line alone: ln(576 / 10^6) whatever its level.
  xr[0] = 3.0f;
  for (int i = 1; i < 576; ++i)
    xr[i] = 0.0f;
  // 8 ln(0.000576) is about -59.7, which rounds to -60.
  EXPECT_EQ(estimate_start_step(xr), -60 - 70);
}

TEST_F(L3Offered, DistortedBandsGrowThenTheScaleCoarsens) {
  III_scalefac_t sf;
  std::memset(&sf, 0, sizeof(sf));
  gr_info gi = Fresh();
  int flags[21] = {0};
  flags[2] = flags[12] = 1;
  sf.l[0][0][2] = 14;
  sf.l[0][0][12] = 6;
  sf.l[0][0][5] = 9;
  // The return value counts the bands raised. Band 5 is not flagged and keeps its 9.
  EXPECT_EQ(amplify_distorted_bands(&sf, &gi, 0, 0, flags, 21), 2);
  EXPECT_EQ(sf.l[0][0][2], 15);
  EXPECT_EQ(sf.l[0][0][12], 7);
  // Bands 2 and 12 now hold 15 and 7, the most that four and three bits can carry, so another
  // increment cannot be coded. The call returns 999 and halves the scalefactors instead, as (s +
  // 0.5) / 2 from the values before any increment: 15 gives 7.75.
  EXPECT_EQ(amplify_distorted_bands(&sf, &gi, 0, 0, flags, 21), 999);
  EXPECT_EQ(gi.scalefac_scale, 1u);
  EXPECT_EQ(sf.l[0][0][2], 8); // round_even(7.75)
  EXPECT_EQ(sf.l[0][0][5], 5); // round_even(4.75)
  EXPECT_EQ(sf.l[0][0][12], 4); // round_even(3.75)

  uint32_t ix[576] = {0};
  // One nonzero line is enough for band 5 to keep its scalefactor. The count of 2 covers only
  // bands whose scalefactor was nonzero, not the many empty bands already at 0.
  ix[sfb_bounds->l[5]] = 3;
  EXPECT_EQ(clear_empty_band_scalefactors(ix, &sf, &gi, 0, 0), 2);
  EXPECT_EQ(sf.l[0][0][5], 5);
  EXPECT_EQ(sf.l[0][0][2], 0);
  EXPECT_EQ(sf.l[0][0][12], 0);
}

TEST_F(L3Offered, EmbeddedWordSitsInTheLowBitsBesideTheLargestValue) {
  uint32_t ix[576] = {0};
  for (int i = 0; i < 100; ++i)
    ix[i] = (uint32_t)(3 + i % 5);
  ix[37] = 20;
  gr_info gi = Fresh();
  find_regions(ix, &gi);
  embed_state.word = 0xA5C3;
  embed_watermark_word(ix, &gi);
  EXPECT_TRUE(embed_state.pending);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(ix[32 + i] & 1u, (0xA5C3u >> i) & 1u) << i;
  EXPECT_EQ(max_quantized(ix, 0, 576), (int)ix[37]);
  EXPECT_GT(ix[37], 20u);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(ix[i], (uint32_t)(3 + i % 5));
  // Too few values, or none above the threshold: nothing changes.
  uint32_t few[576] = {0};
  // 30 is well over the threshold of 8, so it is the lack of values that stops the embedding here.
  few[3] = 30;
  gr_info g2 = Fresh();
  find_regions(few, &g2);
  embed_watermark_word(few, &g2);
  EXPECT_FALSE(embed_state.pending);
  EXPECT_EQ(few[3], 30u);
  reset_embed_state();
  EXPECT_TRUE(embed_state.pending);
  EXPECT_EQ(embed_state.threshold, 8);
}

// The lengths written decode back, by the standard's rule for each row, to
// lengths that hold every value.
TEST_F(L3Offered, HalfRateLengthsDecodeToLengthsThatHoldTheValues) {
  select_sfb_bounds(0, 0);
  // Undoes the packing independently of the encoder. For the left channel, lengths 2, 3, 1, 2 pack
  // as (2 * 5 + 3) * 16 + 1 * 4 + 2 = 214, and 214 splits back into the same four. The ranges from
  // 400 and from 500 carry three and two lengths, the rest being zero.
  auto decode = [](uint32_t sc, bool right, int s[4]) {
    s[0] = s[1] = s[2] = s[3] = 0;
    if (!right) {
      if (sc < 400) {
        s[0] = (sc >> 4) / 5, s[1] = (sc >> 4) % 5, s[2] = (sc & 15) >> 2, s[3] = sc & 3;
      } else if (sc < 500) {
        sc -= 400;
        s[0] = (sc >> 2) / 5, s[1] = (sc >> 2) % 5, s[2] = sc & 3;
      } else {
        sc -= 500;
        s[0] = sc / 3, s[1] = sc % 3;
      }
      return;
    }
    // The right channel's lowest bit carries the last argument of the selection, not a length, so
    // it is dropped before the ranges are compared.
    sc >>= 1;
    if (sc < 180) {
      s[0] = sc / 36, s[1] = (sc % 36) / 6, s[2] = (sc % 36) % 6;
    } else if (sc < 244) {
      sc -= 180;
      s[0] = (sc % 64) >> 4, s[1] = (sc % 16) >> 2, s[2] = sc % 4;
    } else {
      sc -= 244;
      s[0] = sc / 3, s[1] = sc % 3;
    }
  };
  std::mt19937 rng(4);
  for (int t = 0; t < 400; ++t) {
    const bool right = t & 1, pre = (t & 2) && !right;
    III_scalefac_t sf;
    std::memset(&sf, 0, sizeof(sf));
    gr_info gi = Fresh();
    gi.preflag = pre;
    // The cases visit rows 0, 2 and 3: plain left, left with preflag, and right.
    const int row = (pre ? 2 : 0) + (right ? 3 : 0);
    const int32_t *parts = lsf_partition_sizes(row, 0);
    // b runs on across the partitions while k restarts in each. The modulus is the limit plus one,
    // so the limit itself is drawn too.
    for (int p = 0, b = 0; p < 4; ++p)
      for (int k = 0; k < parts[p]; ++k, ++b)
        sf.l[0][ch_of(right)][b] = (int32_t)(rng() % (lsf_partition_limit(row, p) + 1));
    ASSERT_EQ(select_scalefac_compress_lsf(&sf, &gi, 0, ch_of(right), right, 1), 0);
    int s[4];
    decode(gi.scalefac_compress, right, s);
    if (right) {
      EXPECT_EQ(gi.scalefac_compress & 1u, 1u);
    }
    for (int p = 0, b = 0; p < 4; ++p) {
      EXPECT_EQ((int)gi.slen[p], s[p]) << "row " << row << " partition " << p;
      for (int k = 0; k < parts[p]; ++k, ++b)
        EXPECT_LT(sf.l[0][ch_of(right)][b], 1 << s[p]);
    }
  }
  // A value over its row's limit writes nothing.
  III_scalefac_t sf;
  std::memset(&sf, 0, sizeof(sf));
  gr_info gi = Fresh();
  gi.preflag = 1;
  // A marker value, to show that a refused selection leaves the field as it was.
  gi.scalefac_compress = 77;
  sf.l[0][0][0] = 9; // row 2 holds 0..7 in its first partition
  EXPECT_EQ(select_scalefac_compress_lsf(&sf, &gi, 0, 0, 0, 0), 1);
  EXPECT_EQ(gi.scalefac_compress, 77u);
}

TEST_F(L3Offered, FrameArithmeticAndSmallTools) {
  frame_header h;
  std::memset(&h, 0, sizeof(h));
  frame_params fr;
  std::memset(&fr, 0, sizeof(fr));
  fr.header = &h;
  h.layer = 3;
  h.version = 1;
  fr.channel_count = 2;
  h.sampling_frequency = 0; // 44.1 kHz
  h.bitrate_index = 9;      // 128 kbit/s
  // 144 * 128000 / 44100 is 417.96 bytes, taken as 418. The 288 bits are the header's 32 and 256
  // of side information, and two granules share the rest: 1528 bits each.
  EXPECT_EQ(mean_bits_per_granule(&fr), (418 * 8 - 288) / 2);
  h.sampling_frequency = 1; // 48 kHz: 384 bytes exactly
  EXPECT_EQ(mean_bits_per_granule(&fr), (384 * 8 - 288) / 2);
  h.padding = 1;
  h.error_protection = 1;
  // Padding adds 8 bits to the frame, and error protection takes 16 more than the 288.
  EXPECT_EQ(mean_bits_per_granule(&fr), (8 + 384 * 8 - 304) / 2);
  h.version = 0;
  h.padding = h.error_protection = 0;
  h.sampling_frequency = 0; // 22.05 kHz, one granule of 576 samples
  h.bitrate_index = 8;      // 64 kbit/s
  fr.channel_count = 1;
  // The mono half-rate overhead is 32 + 72 bits, and a single granule takes all that remains, 1568
  // bits.
  EXPECT_EQ(mean_bits_per_granule(&fr), 209 * 8 - 104);

  EXPECT_FLOAT_EQ(log2_positive(8.0f), 3.0f);
  EXPECT_EQ(log2_positive(0.0f), 0.0f);
  EXPECT_EQ(log2_positive(-4.0f), 0.0f);

  int16_t a[576], b[576];
  for (int i = 0; i < 576; ++i) {
    a[i] = (int16_t)i;
    b[i] = (int16_t)-i;
  }
  int16_t *bufs[2] = {a, b};
  rotate_granule_history(bufs, 2);
  // Overwriting a between the calls shows that the first call stored the samples themselves. The
  // second call brings the ramps back.
  for (int i = 0; i < 576; ++i)
    a[i] = 7;
  rotate_granule_history(bufs, 2);
  for (int i = 0; i < 576; ++i) {
    EXPECT_EQ(a[i], (int16_t)i);
    EXPECT_EQ(b[i], (int16_t)-i);
  }
}

TEST_F(L3Offered, RightChannelAboveItsBoundIsCleared) {
  static float xr[2][2][576];
  for (int g = 0; g < 2; ++g)
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 576; ++i)
        xr[g][c][i] = 1.0f;
  III_side_info_t side;
  std::memset(&side, 0, sizeof(side));
  // The left channel's bounds stay 0 from the memset, so its untouched lines show that only the
  // right channel's bound is used.
  side.gr[0].ch[1].tt.is_long_bound = 13;
  side.gr[1].ch[1].tt.is_long_bound = 21;
  clear_right_above_bound(xr, &side, 2);
  for (int i = 0; i < 576; ++i) {
    EXPECT_EQ(xr[0][1][i], i < sfb_bounds->l[13] ? 1.0f : 0.0f) << i;
    EXPECT_EQ(xr[1][1][i], i < sfb_bounds->l[21] ? 1.0f : 0.0f) << i;
    EXPECT_EQ(xr[0][0][i], 1.0f);
  }
  // Empty right bands under the bound get their partition's illegal value.
  select_sfb_bounds(0, 0);
  III_scalefac_t sf;
  std::memset(&sf, 0, sizeof(sf));
  gr_info gi = Fresh();
  gi.is_long_bound = 16;
  // A 2 needs at least two bits, so the first partition's length, and with it the illegal value,
  // is not zero.
  sf.l[0][1][3] = 2;
  ASSERT_EQ(select_scalefac_compress_lsf(&sf, &gi, 0, 1, 1, 1), 0);
  uint32_t ix[576] = {0};
  ix[sfb_bounds->l[1]] = 1;
  // The lengths must be chosen before this call, since the illegal value is the largest each
  // length holds. Band 1 has a nonzero line and keeps its 0, band 3 is empty and loses its 2, and
  // band 16 is at the bound and stays as it was.
  mark_is_illegal_quantised(ix, &sf, &gi, 0);
  EXPECT_EQ(sf.l[0][1][1], 0);
  EXPECT_EQ(sf.l[0][1][3], (1 << gi.slen[0]) - 1);
  EXPECT_EQ(sf.l[0][1][10], (1 << gi.slen[1]) - 1);
  EXPECT_EQ(sf.l[0][1][16], 0);
}

} // namespace
