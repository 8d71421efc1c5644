// Partition tables of the Layer III perceptual model: for every rate the
// partitions cover the spectrum once, in rising critical-band rate, and
// every scalefactor band lies on them exactly where its lines are.
#include <gtest/gtest.h>

#include "audioenc/l3psy_tables.h"
#include "audioenc/loop.h"

namespace {

struct RateCase {
  int hz, version, index, long_parts, short_parts;
};

const RateCase kRates[] = {{32000, 1, 2, 59, 42}, {44100, 1, 0, 63, 39}, {48000, 1, 1, 62, 38},
                           {16000, 0, 2, 56, 46}, {22050, 0, 0, 60, 45}, {24000, 0, 1, 60, 45}};

class L3PsyTables : public ::testing::TestWithParam<RateCase> {
protected:
  void SetUp() override {
    const RateCase &r = GetParam();
    sb_ = &sfb_bounds_table[r.version][r.index];
    ASSERT_TRUE(l3psy_build_tables(r.hz, *sb_, &t_));
  }
  const sfb_bounds_t *sb_ = nullptr;
  l3psy_tables t_;
};

void ExpectPartitions(const l3psy_partitions &p, int count, int lines) {
  ASSERT_EQ(p.n, count);
  int sum = 0;
  for (int b = 0; b < p.n; ++b) {
    EXPECT_GE(p.lines[b], 1) << "partition " << b;
    EXPECT_EQ(p.first[b], sum) << "partition " << b;
    sum += p.lines[b];
    if (b > 0)
      EXPECT_GT(p.bval[b], p.bval[b - 1]) << "partition " << b;
    EXPECT_GT(p.norm[b], 0.0);
    // An isolated partition spreads a little less than all of itself.
    EXPECT_LE(p.norm[b], 1.001);
  }
  EXPECT_EQ(sum, lines);
}

TEST_P(L3PsyTables, PartitionsCoverTheSpectrumInRisingBark) {
  ExpectPartitions(t_.lng, GetParam().long_parts, 513);
  ExpectPartitions(t_.shrt, GetParam().short_parts, 129);
}

// Band b's weights add up to its width in spectrum lines, and a partition
// split between two bands is split whole (w1 of one plus w2 of the other).
void ExpectBands(const l3psy_band *bands, int n, const l3psy_partitions &p, const int32_t *edges,
                 double scale) {
  for (int b = 0; b < n; ++b) {
    const l3psy_band &m = bands[b];
    EXPECT_EQ(m.bo, m.bu + m.cbw) << "band " << b;
    EXPECT_GE(m.w1, 0.0);
    EXPECT_LE(m.w1, 1.0 + 1e-9);
    EXPECT_GE(m.w2, 0.0);
    EXPECT_LE(m.w2, 1.0 + 1e-9);
    double width = m.w1 * p.lines[m.bu] + (m.bo != m.bu ? m.w2 * p.lines[m.bo] : 0.0);
    for (int k = m.bu + 1; k < m.bo; ++k)
      width += p.lines[k];
    // Band 0 starts at line 0, which covers only half a line below it.
    const double want = (edges[b + 1] - edges[b]) * scale + (b == 0 ? 0.5 : 0.0);
    EXPECT_NEAR(width, want, 1e-6) << "band " << b;
    if (b > 0)
      EXPECT_NEAR(1.0 - m.w1 - bands[b - 1].w2, 0.0, 0.01) << "band " << b;
  }
}

TEST_P(L3PsyTables, ScalefactorBandsLieWhereTheirLinesAre) {
  ExpectBands(t_.lband, 21, t_.lng, sb_->l, 1024.0 / 1152.0);
  ExpectBands(t_.sband, 12, t_.shrt, sb_->s, 256.0 / 384.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, L3PsyTables, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<RateCase> &i) { return std::to_string(i.param.hz); });

TEST(L3PsyTables, FirstRowsAreTheStandardOnes) {
  l3psy_tables t;
  ASSERT_TRUE(l3psy_build_tables(44100, sfb_bounds_table[1][0], &t));
  EXPECT_EQ(t.lng.lines[0], 1);
  EXPECT_DOUBLE_EQ(t.lng.minval[0], 24.5);
  EXPECT_NEAR(t.lng.qthr[0], 4.532, 0.0005);
  EXPECT_NEAR(t.lng.norm[0], 0.951, 0.0005);
  EXPECT_NEAR(t.lng.bval[0], 0.0, 1e-12);
  EXPECT_EQ(t.lng.lines[1], 1);
  EXPECT_DOUBLE_EQ(t.lng.minval[1], 24.5);
  EXPECT_NEAR(t.lng.norm[1], 0.700, 0.0005);
  EXPECT_NEAR(t.lng.bval[1], 0.431, 0.0005);
  EXPECT_DOUBLE_EQ(t.lng.minval[t.lng.n - 1], 0.0);
  EXPECT_EQ(t.shrt.lines[0], 1);
  EXPECT_NEAR(t.shrt.qthr[0], 4.532, 0.0005);
  EXPECT_NEAR(t.shrt.norm[0], 1.0, 0.0005);
  EXPECT_NEAR(t.shrt.snr[0], -8.24, 0.0005);
  EXPECT_NEAR(t.shrt.bval[0], 0.0, 1e-12);
  const l3psy_band &b0 = t.lband[0], &b1 = t.lband[1];
  EXPECT_EQ(b0.cbw, 4);
  EXPECT_EQ(b0.bu, 0);
  EXPECT_EQ(b0.bo, 4);
  EXPECT_NEAR(b0.w1, 1.0, 0.0005);
  EXPECT_NEAR(b0.w2, 0.056, 0.0005);
  EXPECT_EQ(b1.cbw, 3);
  EXPECT_EQ(b1.bu, 4);
  EXPECT_EQ(b1.bo, 7);
  EXPECT_NEAR(b1.w1, 0.944, 0.0005);
  EXPECT_NEAR(b1.w2, 0.611, 0.0005);
  ASSERT_TRUE(l3psy_build_tables(48000, sfb_bounds_table[1][1], &t));
  EXPECT_NEAR(t.lng.norm[0], 0.970, 0.0005);
  EXPECT_NEAR(t.lng.qthr[0], 4.532, 0.0005);
}

TEST(L3PsyTables, OtherRatesHaveNone) {
  l3psy_tables t;
  EXPECT_FALSE(l3psy_build_tables(11025, sfb_bounds_table[0][0], &t));
  EXPECT_FALSE(l3psy_build_tables(44000, sfb_bounds_table[1][0], &t));
}

} // namespace
