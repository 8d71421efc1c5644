// Layer III Huffman tables: every code table is a complete prefix code, and
// the bit counter of the rate loop agrees with what the writer writes.
#include <gtest/gtest.h>

#include <random>

#include "audioenc/l3bitstream.h"
#include "audioenc/l3huffman.h"
#include "audioenc/loop.h"

namespace {

const int kTables[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 24, 32, 33};

class HuffTable : public ::testing::TestWithParam<int> {};

TEST_P(HuffTable, PrefixFreeWithKraftSumOne) {
  InitHuffmanTables();
  const huffcodetab &h = huffmanTables[GetParam()];
  const int n = (int)(h.xCount * h.yCount);
  ASSERT_GT(n, 0);
  double kraft = 0.0;
  for (int i = 0; i < n; ++i) {
    ASSERT_GE(h.lengths[i], 1);
    ASSERT_LE(h.lengths[i], 19);
    ASSERT_EQ(h.codes[i] >> h.lengths[i], 0u) << "entry " << i << " wider than its length";
    kraft += std::ldexp(1.0, -h.lengths[i]);
    for (int j = 0; j < n; ++j) {
      if (i == j || h.lengths[i] > h.lengths[j])
        continue;
      EXPECT_NE(h.codes[j] >> (h.lengths[j] - h.lengths[i]), (uint32_t)h.codes[i])
          << "code " << i << " is a prefix of code " << j;
    }
  }
  EXPECT_DOUBLE_EQ(kraft, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Tables, HuffTable, ::testing::ValuesIn(kTables));

TEST(HuffTables, EscapeTablesShareCodesAndCarryTheirLinbits) {
  InitHuffmanTables();
  const uint32_t lin16[8] = {1, 2, 3, 4, 6, 8, 10, 13};
  const uint32_t lin24[8] = {4, 5, 6, 7, 8, 9, 11, 13};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(huffmanTables[16 + k].linbits, lin16[k]);
    EXPECT_EQ(huffmanTables[24 + k].linbits, lin24[k]);
    EXPECT_EQ(huffmanTables[16 + k].codes, huffmanTables[16].codes);
    EXPECT_EQ(huffmanTables[24 + k].codes, huffmanTables[24].codes);
    EXPECT_EQ(huffmanTables[16 + k].linmax, (1u << lin16[k]) - 1);
    // A 15 carries linbits; a 14 carries none.
    EXPECT_EQ(huffmanTables[16 + k].total[15 * 16 + 0], huffmanTables[16].lengths[15 * 16] + 1 + lin16[k]);
    EXPECT_EQ(huffmanTables[16 + k].total[14 * 16 + 0], huffmanTables[16].lengths[14 * 16] + 1);
  }
  EXPECT_EQ(huffmanTables[0].xCount, 0u);
  EXPECT_EQ(huffmanTables[4].xCount, 0u);
  EXPECT_EQ(huffmanTables[14].xCount, 0u);
}

TEST(HuffTables, Count1QuadruplesCostWhatTheTablesSay) {
  InitHuffmanTables();
  // (0, 1, 0, 1) is index 5: 6 + 2 bits in table A, 4 + 2 in table B;
  // (1, 0, 1, 0) is index 10, a 5-bit code in table A.
  EXPECT_EQ(huffmanTables[32].total[5], 8);
  EXPECT_EQ(huffmanTables[33].total[5], 6);
  EXPECT_EQ(huffmanTables[32].lengths[10], 5);
}

// Random spectra shaped like quantised audio: large values low, a tail of
// ones and zeros at the top.
std::vector<uint32_t> RandomSpectrum(std::mt19937 &rng, int peak) {
  std::vector<uint32_t> ix(576, 0);
  std::uniform_int_distribution<int> cut(0, 576);
  const int nz = cut(rng), ones = std::min(576, nz + cut(rng) / 4);
  for (int i = 0; i < nz; ++i) {
    const double scale = peak * std::exp(-4.0 * i / 576.0);
    std::exponential_distribution<double> e(1.0 / (scale + 0.1));
    double v = e(rng);
    if (v > 8206)
      v = 8206;
    ix[i] = (uint32_t)v;
  }
  std::bernoulli_distribution one(0.4);
  for (int i = nz; i < ones; ++i)
    ix[i] = one(rng) ? 1 : 0;
  return ix;
}

class CountedBits : public ::testing::TestWithParam<int> {};

// A random spectrum with random signs, counted; false when a value is too
// large to code.
struct Counted {
  std::vector<uint32_t> ix;
  std::vector<int32_t> sign;
  gr_info gi = {};
  int bits = 0;
};
bool CountRandom(std::mt19937 &rng, int peak, Counted *c) {
  c->ix = RandomSpectrum(rng, peak);
  c->sign.assign(576, 0);
  for (auto &s : c->sign)
    s = (int32_t)(rng() & 1);
  c->gi = gr_info();
  c->bits = count_granule_bits(c->ix.data(), &c->gi);
  return c->bits != 100000;
}

TEST_P(CountedBits, EqualWrittenBits) {
  InitHuffmanTables();
  const int row = GetParam();
  select_sfb_bounds(row / 3 == 0 ? 1 : 0, row % 3);
  std::mt19937 rng(1234 + row);
  const int peaks[] = {1, 2, 4, 7, 14, 15, 20, 100, 1000, 8000};
  for (int trial = 0; trial < 300; ++trial) {
    Counted c;
    if (!CountRandom(rng, peaks[trial % 10], &c))
      continue;
    EXPECT_EQ(III_huffman_bits_written(c.ix.data(), c.sign.data(), &c.gi), c.bits) << "trial " << trial;
    EXPECT_LE(2 * c.gi.big_values + 4 * c.gi.count1, 576u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, CountedBits, ::testing::Range(0, 6));

// The searched split is written as counted, never costs more than the
// fixed split, and carries each region's largest value in its table.
TEST_P(CountedBits, SearchedSplitIsWrittenAsCountedAndNoDearer) {
  InitHuffmanTables();
  const int row = GetParam();
  select_sfb_bounds(row / 3 == 0 ? 1 : 0, row % 3);
  std::mt19937 rng(99 + row);
  const int peaks[] = {1, 2, 3, 5, 7, 14, 15, 16, 40, 1000, 8000};
  int cheaper = 0;
  for (int trial = 0; trial < 300; ++trial) {
    Counted c;
    if (!CountRandom(rng, peaks[trial % 11], &c))
      continue;
    const std::vector<uint32_t> &ix = c.ix;
    gr_info &gi = c.gi;
    const int counted = c.bits;
    const int fixed = big_values_bits(ix.data(), &gi);
    const int searched = choose_regions(ix.data(), &gi);
    EXPECT_LE(searched, fixed) << "trial " << trial;
    cheaper += searched < fixed;
    EXPECT_LE(gi.region0_count, 15u);
    EXPECT_LE(gi.region1_count, 7u);
    EXPECT_LE(gi.region0_count + gi.region1_count + 2, 22u);
    EXPECT_EQ(III_huffman_bits_written(ix.data(), c.sign.data(), &gi), counted - fixed + searched)
        << "trial " << trial;
    const int L = 2 * (int)gi.big_values;
    const int ends[3] = {std::min(L, (int)gi.address1), std::min(L, (int)gi.address2), L};
    for (int r = 0, b = 0; r < 3; b = ends[r], ++r) {
      const int m = max_quantized(ix.data(), b, ends[r]), t = (int)gi.table_select[r];
      if (m == 0)
        continue;
      ASSERT_NE(t, 0) << "trial " << trial << " region " << r;
      const int cap = t < 16 ? (int)huffmanTables[t].xCount - 1 : 15 + (int)huffmanTables[t].linmax;
      EXPECT_LE(m, cap) << "trial " << trial << " region " << r << " table " << t;
    }
  }
  EXPECT_GT(cheaper, 30);
}

// The searched start of the count1 region is written as counted, never
// costs more than the lowest start with its searched split, and keeps every
// non-zero value inside the coded regions, none above 1 in count1.
TEST_P(CountedBits, SearchedCount1StartIsWrittenAsCountedAndNoDearer) {
  InitHuffmanTables();
  const int row = GetParam();
  select_sfb_bounds(row / 3 == 0 ? 1 : 0, row % 3);
  std::mt19937 rng(7 + row);
  const int peaks[] = {1, 2, 3, 5, 7, 15, 40};
  int cheaper = 0;
  for (int trial = 0; trial < 300; ++trial) {
    Counted c;
    if (!CountRandom(rng, peaks[trial % 7], &c))
      continue;
    const std::vector<uint32_t> &ix = c.ix;
    gr_info base = c.gi;
    find_regions(ix.data(), &base);
    const int lowest = count1_bits(ix.data(), &base) + choose_regions(ix.data(), &base);
    gr_info &gi = c.gi;
    const int searched = choose_count1_start(ix.data(), &gi);
    EXPECT_LE(searched, lowest) << "trial " << trial;
    cheaper += searched < lowest;
    EXPECT_EQ(III_huffman_bits_written(ix.data(), c.sign.data(), &gi), searched) << "trial " << trial;
    const int L = 2 * (int)gi.big_values, end = L + 4 * (int)gi.count1;
    EXPECT_LE(end, 576);
    EXPECT_LE(max_quantized(ix.data(), L, end), 1) << "trial " << trial;
    EXPECT_EQ(max_quantized(ix.data(), end, 576), 0) << "trial " << trial;
  }
  EXPECT_GT(cheaper, 10);
}

TEST(CountedBits, SilentGranuleCostsNothing) {
  InitHuffmanTables();
  std::vector<uint32_t> ix(576, 0);
  gr_info gi = {};
  EXPECT_EQ(count_granule_bits(ix.data(), &gi), 0);
  EXPECT_EQ(gi.big_values, 0u);
  EXPECT_EQ(gi.count1, 0u);
  EXPECT_EQ(gi.table_select[0] + gi.table_select[1] + gi.table_select[2], 0u);
}

TEST(CountedBits, TooLargeValueIsFarTooManyBits) {
  InitHuffmanTables();
  std::vector<uint32_t> ix(576, 0);
  ix[3] = 8193;
  gr_info gi = {};
  EXPECT_EQ(count_granule_bits(ix.data(), &gi), 100000);
}

} // namespace
