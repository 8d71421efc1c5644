// Parameter record: defaults, every id, the commit with its derived values,
// default bit rates, motion data, MPEG-1 constrained parameters and the
// level checks with their reports.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"

namespace {
// CM2VEncCore keeps its parameters and working values as static members, so every test here shares
// one state. A case starts from known values only after it has called Init.
typedef CM2VEncCore C;

// The text is copied into a std::string, so a recorded report stays readable after the observer
// call has returned.
struct Report {
  int level;
  std::string text;
};
std::vector<Report> g_reports;
void Observe(int level, const char *text) { g_reports.push_back({level, text}); }

// Matches the whole text and the level, ignoring order and repeats. A report from an earlier case
// also matches while g_reports has not been cleared, so cases that look for their own reports
// clear the list first.
bool Reported(const std::string &text, int level) {
  for (auto &r : g_reports)
    if (r.text == text && r.level == level) return true;
  return false;
}

// Init(2) gives each test the 525-line defaults, and the observer collects reports into g_reports.
// The pointer is static too, so TearDown resets it; otherwise plain TEST cases would go on filling
// the list.
class Params : public ::testing::Test {
protected:
  void SetUp() override {
    C::Init(2);
    g_reports.clear();
    C::pfnReportObserver = Observe;
  }
  void TearDown() override { C::pfnReportObserver = nullptr; }
  // A failed ASSERT in a helper returns from the helper alone. The calling test continues, and the
  // printed id shows which Set was refused.
  static void Set(int id, intptr_t v) { ASSERT_EQ(C::CoreSetParam(id, v), 0) << "id " << id; }
  // Runs the three steps in the order the tests rely on: matrix pointers, then the commit, then
  // the values derived from it. A refused commit skips the last step, so tests that expect a
  // refusal call CoreSetParam themselves.
  static void Commit() {
    C::PointMatrices();
    ASSERT_EQ(C::CoreSetParam(M2VENC_PARAM_COMMIT, 0), 0);
    C::ComputeSequenceValues();
  }
};

TEST_F(Params, DefaultsOf525And625Lines) {
  const t_Params &p = C::params;
  EXPECT_EQ(p.frame_count, 0x7fffffff);
  EXPECT_EQ(p.gop_size, 15);
  EXPECT_EQ(p.ref_distance, 3);
  EXPECT_EQ(p.horizontal_size, 352);
  EXPECT_EQ(p.vertical_size, 240);
  EXPECT_EQ(p.aspect_ratio_information, 2);
  EXPECT_EQ(p.frame_rate_code, 4);
  EXPECT_EQ(p.bit_rate, 0);
  EXPECT_EQ(p.vbv_buffer_size, 112);
  EXPECT_EQ(p.constrained_parameters_flag, 1);
  EXPECT_EQ(p.repeat_sequence_header, 1);
  EXPECT_EQ(p.profile, 4);
  EXPECT_EQ(p.level, 0);
  EXPECT_EQ(p.progressive_sequence, 1);
  EXPECT_EQ(p.chroma_format, 1);
  EXPECT_EQ(p.video_format, 2);
  EXPECT_EQ(p.display_horizontal_size, 360);
  EXPECT_EQ(p.display_vertical_size, 240);
  EXPECT_EQ(p.top_field_first, 1);
  EXPECT_EQ(p.intravlc_tab[0], 1);
  EXPECT_EQ(p.intravlc_tab[1], 0);
  EXPECT_EQ(p.qscale_tab[2], 1);
  EXPECT_EQ(p.progressive_frame, 1);
  EXPECT_EQ(p.search_h, 8);
  EXPECT_EQ(p.search_v, 8);
  EXPECT_EQ(p.gop_layout, 0);
  EXPECT_EQ(p.non_intra_matrix, DefaultNonIntraMatrix);
  // The default intra matrix depends on the processor: bit 0 of cpu_features selects the T
  // variant, so the expectation has to follow the machine that runs the test.
  EXPECT_EQ(p.intra_matrix, (C::cpu_features & 1) ? DefaultIntraMatrixT : DefaultIntraMatrix);
  EXPECT_EQ(C::frame_rate_x100, 2997);
  // Init(1) selects the 625-line defaults. frame_rate_x100 holds frames per second times 100, so
  // 25 frames become 2500 where the 525-line set has 2997.
  C::Init(1);
  EXPECT_EQ(C::params.gop_size, 12);
  EXPECT_EQ(C::params.frame_rate_code, 3);
  EXPECT_EQ(C::params.video_format, 1);
  EXPECT_EQ(C::frame_rate_x100, 2500);
}

// One row per id: the value given, the field read back and its expectation.
struct IdCase {
  int id;
  intptr_t value;
  // A pointer to member lets one loop read a different int field for each row. An id that changes
  // two fields gets two rows.
  int t_Params::*field;
  int expected;
};

TEST_F(Params, EveryIdAndOutOfRangeValues) {
  // Widths round down to a multiple of 16: 350 becomes 21 x 16 = 336. Bit rates are cut to
  // multiples of 400 towards zero, so 1000 gives 800 and -1000 gives -800, not -1200. Out-of-range
  // values leave the default in the field, as with a GOP size of 21, which reads back as 15. Ids
  // 8, 0x81 and 0x82 are inverted: 0 turns on mpeg1 and field_pictures, and 1 clears
  // top_field_first.
  const IdCase cases[] = {
      {3, 350, &t_Params::horizontal_size, 336},
      {3, 720, &t_Params::display_horizontal_size, 720},
      {4, -240, &t_Params::vertical_size, 240},
      {4, -240, &t_Params::display_vertical_size, 240},
      {5, 3, &t_Params::frame_rate_code, 3},
      {5, 9, &t_Params::frame_rate_code, 4},
      {5, 0, &t_Params::frame_rate_code, 4},
      {6, 3, &t_Params::aspect_ratio_information, 3},
      {6, 5, &t_Params::aspect_ratio_information, 2},
      {7, 5, &t_Params::video_format, 5},
      {7, 6, &t_Params::video_format, 2},
      {8, 0, &t_Params::mpeg1, 1},
      {8, 1, &t_Params::mpeg1, 0},
      {9, 1000, &t_Params::bit_rate, 800},
      {9, -1000, &t_Params::bit_rate, -800},
      {0xa, 0, &t_Params::repeat_sequence_header, 0},
      {0xa, 7, &t_Params::repeat_sequence_header, 1},
      {0xb, 20, &t_Params::gop_size, 20},
      {0xb, 21, &t_Params::gop_size, 15},
      {0xb, 0, &t_Params::gop_size, 15},
      {0xc, 4, &t_Params::ref_distance, 4},
      {0xc, 0, &t_Params::ref_distance, 3},
      {0xc, 5, &t_Params::ref_distance, 3},
      {0xd, 40, &t_Params::search_h, 40},
      {0xe, -3, &t_Params::search_v, -3},
      {0x11, 4000, &t_Params::bit_rate_max, 4000},
      {0x12, 4, &t_Params::rate_mode, 4},
      {0x13, 0, &t_Params::vbv_buffer_size, 112},
      {0x13, 40, &t_Params::vbv_buffer_size, 40},
      {0x19, 1, &t_Params::gop_layout, 1},
      {0x1a, 8, &t_Params::level, 8},
      {0x80, 0, &t_Params::progressive_sequence, 0},
      {0x81, 1, &t_Params::top_field_first, 0},
      {0x82, 0, &t_Params::field_pictures, 1},
      {0x82, 0, &t_Params::progressive_sequence, 0},
      {0x84, 100, &t_Params::frame_count, 100},
      {0x85, 7, &t_Params::first_frame, 7},
  };
  for (const IdCase &c : cases) {
    // Each row starts from fresh defaults, because an id may touch several fields and would
    // otherwise influence the rows after it.
    C::Init(2);
    EXPECT_EQ(C::CoreSetParam(c.id, c.value), 0) << "id " << c.id;
    EXPECT_EQ(C::params.*c.field, c.expected) << "id " << c.id << " value " << c.value;
  }
  // Refused ids and a negative width change nothing.
  C::Init(2);
  for (int id : {0, 2, 0xf, 0x10, 0x14, 0x18, 0x1b, 0x83, 0x88})
    EXPECT_EQ(C::CoreSetParam(id, 1), -1) << "id " << id;
  // Unlike the height, where -240 is taken as 240, a negative width is refused and the old value
  // stays.
  EXPECT_EQ(C::CoreSetParam(3, -16), -1);
  EXPECT_EQ(C::params.horizontal_size, 352);
  // The aspect ratio recomputes the display width for MPEG-2 only.
  Set(3, 704);
  Set(6, 3);
  // 540 is three quarters of 720, not of the 704 that was set; three quarters of 704 would be 528.
  EXPECT_EQ(C::params.display_horizontal_size, 540);
  // MPEG-1 forces progressive frames; its width keeps the unrounded value.
  Set(0x82, 0);
  Set(8, 0);
  EXPECT_EQ(C::params.progressive_sequence, 1);
  EXPECT_EQ(C::params.progressive_frame, 1);
  EXPECT_EQ(C::params.field_pictures, 0);
  Set(3, 350);
  EXPECT_EQ(C::params.display_horizontal_size, 350);
}

TEST_F(Params, MatrixIdsCarryAPointerSizedValue) {
  // The record stores the pointer, not a copy, and outlives the test because it is static. A
  // static array keeps that pointer valid after the test returns.
  static uint16_t matrix[64];
  for (int i = 0; i < 64; ++i) matrix[i] = (uint16_t)(i + 1);
  Set(0x86, reinterpret_cast<intptr_t>(matrix));
  Set(0x87, reinterpret_cast<intptr_t>(matrix + 0));
  EXPECT_EQ(C::params.intra_matrix, matrix);
  EXPECT_EQ(C::params.non_intra_matrix, matrix);
  EXPECT_EQ(C::params.load_intra_matrix, 1);
  EXPECT_EQ(C::params.load_non_intra_matrix, 1);
  static_assert(sizeof(intptr_t) == sizeof(void *), "pointer-sized");
  Commit();
  // Entry i of the matrix is i + 1, so index 63 must read 64 and index 0 must read 1. Together
  // they show that the commit took the caller's values at both ends of the table.
  EXPECT_EQ(C::intra_q[63], 64);
  EXPECT_EQ(C::inter_q[0], 1);
}

TEST(DefaultBitRate, PictureSizesAndSixtyFourBitProducts) {
  // The smaller sizes follow one kbit per 32 pixels: 160 x 120 / 32 = 600, and 299 x 240 / 32 =
  // 2242.5, cut to 2242. Intra-only coding doubles 2400 to 4800 at 352 x 240 but stops at 8000 for
  // 720 x 576. In the last row 16 x 2^30 is 2^34, which would wrap to 0 in 32 bits.
  struct Row {
    int w, h, intra, kbit;
  } rows[] = {
      {720, 480, 0, 7200}, {720, 576, 0, 7200}, {640, 360, 0, 2400}, {480, 480, 0, 2400},
      {704, 240, 0, 4000}, {352, 480, 0, 4000}, {352, 240, 0, 2400}, {160, 120, 0, 600},
      {720, 576, 1, 8000}, {352, 240, 1, 4800}, {320, 240, 0, 2400}, {299, 240, 0, 2242},
      // Products that pass 2^31 in 32 bits: capped, never wrapped.
      {299, 1 << 30, 0, 8000}, {16, 1 << 30, 1, 8000},
  };
  for (const Row &r : rows)
    EXPECT_EQ(CM2VEncCore::DefaultBitRate(r.w, r.h, r.intra), r.kbit) << r.w << "x" << r.h;
  // The maximum is one and a half times the rate. For 2000000000 that would be 3000000000, beyond
  // a 32-bit int, so the result is held at 0x7fffffff.
  EXPECT_EQ(CM2VEncCore::DefaultMaxBitRate(2457600), 3686400);
  EXPECT_EQ(CM2VEncCore::DefaultMaxBitRate(2000000000), 0x7fffffff);
}

TEST_F(Params, CommitGopBitRatesAndDerivedValues) {
  // The reference distance falls until it divides the GOP size: 20 with 3 gives 2, and 7 with 3
  // gives 1. A rate of 0 takes the default in units of 1024, so 2400 becomes 2457600, and the
  // maximum is 1.5 times that. With the rate left at 0, even a given maximum of 9000000 is
  // replaced, by 11059200.
  struct Row {
    int n, m, w, h, rate, max_rate;
    int exp_m, exp_rate, exp_max, intra_only;
  } rows[] = {
      {15, 3, 352, 240, 0, 0, 3, 2457600, 3686400, 0},
      {15, 4, 352, 240, 0, 0, 3, 2457600, 3686400, 0},
      {20, 3, 352, 240, 0, 0, 2, 2457600, 3686400, 0},
      {7, 3, 352, 240, 0, 0, 1, 2457600, 3686400, 0},
      {4, 3, 352, 240, 0, 0, 2, 2457600, 3686400, 0},
      {1, 3, 720, 576, 0, 0, 1, 8192000, 12288000, 1},
      {15, 3, 720, 480, 0, 9000000, 3, 7372800, 11059200, 0},
      {15, 3, 160, 120, 0, 0, 3, 614400, 921600, 0},
      {15, 3, 720, 576, 6144000, 0, 3, 6144000, 9216000, 0},
  };
  for (const Row &r : rows) {
    C::Init(2);
    // Level 8 caps both rates at 15000000. The largest maximum in the table is 12288000, so no
    // expectation here is changed by the level check.
    Set(0x1a, 8);
    Set(0xb, r.n);
    Set(0xc, r.m);
    Set(3, r.w);
    Set(4, r.h);
    Set(9, r.rate);
    Set(0x11, r.max_rate);
    Commit();
    EXPECT_EQ(C::M, r.exp_m) << r.n << "/" << r.m;
    EXPECT_EQ(C::params.ref_distance, r.exp_m);
    EXPECT_EQ(C::bit_rate, r.exp_rate) << r.w << "x" << r.h;
    EXPECT_EQ(C::bit_rate_max, r.exp_max) << r.w << "x" << r.h;
    EXPECT_EQ(C::bIntraOnly, r.intra_only);
    EXPECT_EQ(C::bSearchSource, r.n <= 6 ? 1 : 0);
    int v = 0;
    // The reduced distance is written back to the record, so a caller who reads id 0xc after the
    // commit sees the value in use, not the one requested.
    EXPECT_EQ(C::CoreGetParam(0xc, &v), 0);
    EXPECT_EQ(v, r.exp_m);
  }
  // Derived values.
  C::Init(2);
  Set(3, 720);
  Set(4, 241);
  Commit();
  EXPECT_EQ(C::vertical_size, 240);
  EXPECT_EQ(C::mb_width, 45);
  EXPECT_EQ(C::mb_height, 15);
  EXPECT_EQ(C::coded_width, 720);
  EXPECT_EQ(C::coded_height, 240);
  EXPECT_EQ(C::height2, 240);
  EXPECT_EQ(C::block_count, 6);
  EXPECT_EQ(C::frame_rate_x100, 2997);
  EXPECT_EQ(C::color_primaries, 4);
  EXPECT_EQ(C::matrix_coefficients, 5);
  // The default flag is 1, but constrained parameters belong to MPEG-1. The commit clears the flag
  // for MPEG-2 and reports the change at level 2.
  EXPECT_EQ(C::constrained_parameters_flag, 0); // cleared for MPEG-2
  EXPECT_TRUE(Reported("setting constrained_parameters_flag = 0", 2));
  C::Init(2);
  Set(3, 720);
  Set(4, 576);
  Set(7, 1);
  Set(5, 3);
  Set(0x12, 5);
  Commit();
  EXPECT_EQ(C::mb_height, 36);
  EXPECT_EQ(C::color_primaries, 5);
  EXPECT_EQ(C::transfer_characteristics, 5);
  EXPECT_EQ(C::fixed_quantiser, 4);
  EXPECT_EQ(C::frame_rate_x100, 2500);
  int v = -1;
  EXPECT_EQ(C::CoreGetParam(5, &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(C::CoreGetParam(5, nullptr), -1);
  EXPECT_EQ(C::CoreGetParam(2, &v), -1);
}

TEST(MotionData, EntriesForEveryReferenceDistance) {
  C::Init(2);
  // Entry 0 holds the full range of 8 forward at every distance. With M = 3 the following entries
  // share it by distance: 8 x 1 / 3 = 2 forward and 8 x 2 / 3 = 5 backward, then the reverse.
  // Ranges up to 7 fit f_code 1, which is why 8 carries 2 and the shares carry 1.
  t_MotionData md[4];
  // {fh, fv, sxf, syf, bh, bv, sxb, syb} per entry, ranges 8 x 8.
  const int expect[5][4][8] = {
      {},
      {{2, 2, 8, 8, 1, 1, 1, 1}, {2, 2, 8, 8, 1, 1, 0, 0}, {1, 1, 0, 0, 2, 2, 8, 8},
       {2, 2, 8, 8, 2, 2, 8, 8}},
      {{2, 2, 8, 8, 1, 1, 1, 1}, {1, 1, 4, 4, 1, 1, 4, 4}, {1, 1, 4, 4, 1, 1, 4, 4},
       {1, 1, 4, 4, 1, 1, 4, 4}},
      {{2, 2, 8, 8, 1, 1, 1, 1}, {1, 1, 2, 2, 1, 1, 5, 5}, {1, 1, 5, 5, 1, 1, 2, 2},
       {1, 1, 2, 2, 1, 1, 2, 2}},
      {{2, 2, 8, 8, 1, 1, 1, 1}, {1, 1, 2, 2, 1, 1, 6, 6}, {1, 1, 6, 6, 1, 1, 2, 2},
       {1, 1, 2, 2, 1, 1, 2, 2}},
  };
  for (int m = 1; m <= 4; ++m) {
    C::SetMotionData(md, 8, 8, m);
    for (int e = 0; e < 4; ++e) {
      const int *x = expect[m][e];
      const t_MotionData &d = md[e];
      const int got[8] = {d.forw_hor_f_code, d.forw_vert_f_code, d.sxf, d.syf,
                          d.back_hor_f_code, d.back_vert_f_code, d.sxb, d.syb};
      for (int k = 0; k < 8; ++k) EXPECT_EQ(got[k], x[k]) << "M " << m << " entry " << e << " k " << k;
    }
  }
  // Strategy flags from the clamped ranges.
  struct F {
    int h, v, pred, dec, half, interp;
  } flags[] = {{8, 8, 1, 0, 1, 1}, {4, 4, 0, 0, 1, 0}, {5, 2, 0, 1, 1, 0},
               {2, 2, 0, 0, 0, 0}, {18, 8, 1, 1, 1, 1}, {-5, -5, 0, 0, 0, 0}};
  // A range of 4 gives half-pel search alone, 5 adds the decimated search, 8 switches to the
  // predictive search without decimation, and 18 uses both. Negative ranges count as no motion, so
  // all four flags stay 0.
  for (const F &f : flags) {
    C::SetMotionData(md, f.h, f.v, 3);
    EXPECT_EQ(C::bPredictiveSearch, f.pred) << f.h;
    EXPECT_EQ(C::bDecimatedSearch, f.dec) << f.h;
    EXPECT_EQ(C::bHalfPelSearch, f.half) << f.h;
    EXPECT_EQ(C::bInterpolatedB, f.interp) << f.h;
  }
  // An f_code of n reaches 8 x 2^(n-1) - 1 pels: 7 for 1, 63 for 4 and 2047 for 9. So 5000 is held
  // at 2047, while 64 just passes 63 and needs f_code 5.
  C::SetMotionData(md, 5000, 64, 3);
  EXPECT_EQ(md[0].sxf, 2047);
  EXPECT_EQ(md[0].forw_hor_f_code, 9);
  EXPECT_EQ(md[0].forw_vert_f_code, 5);
  EXPECT_EQ(C::FCodeForRange(7), 1);
  EXPECT_EQ(C::FCodeForRange(8), 2);
  EXPECT_EQ(C::FCodeForRange(2047), 9);
  EXPECT_EQ(C::FCodeForRange(5000), 9);
  EXPECT_EQ(C::DisplayWidth(704, 3), 540);
  EXPECT_EQ(C::DisplayWidth(640, 2), 640);
  EXPECT_EQ(C::DisplayWidth(544, 3), 405);
  EXPECT_EQ(C::DisplayWidth(352, 4), 352);
}

TEST_F(Params, Mpeg1ConstrainedParameters) {
  struct Row {
    int w, h, frc, search, kbit, vbv, rate_mode, flag;
  } rows[] = {
      {352, 240, 4, 8, 1150, 20, 0, 1},
      {352, 288, 3, 8, 1150, 20, 0, 1},
      {720, 480, 4, 8, 1150, 20, 0, 0},
      {352, 240, 4, 64, 1150, 20, 0, 0},
      {352, 240, 4, 8, 1856, 20, 0, 1},  // 1856000 bit/s is still within
      {352, 240, 4, 8, 2000, 20, 0, 0},  // above 1856000 bit/s
      {352, 240, 4, 8, 1150, 21, 0, 0},  // vbv above 20
      {352, 240, 4, 8, 1150, 20, 1, 0},  // variable rate
      {352, 240, 6, 8, 1150, 20, 0, 0},  // 50 frames/s
      {768, 576, 3, 8, 1150, 20, 0, 0},  // too many macroblocks
  };
  for (const Row &r : rows) {
    C::Init(2);
    // MPEG-1 is chosen before the sizes because the width setter behaves differently in that mode.
    Set(8, 0);
    Set(3, r.w);
    Set(4, r.h);
    Set(5, r.frc);
    Set(0xd, r.search);
    Set(0xe, r.search);
    // The table counts 1000 bits per kbit, not 1024, so the 1856 row lands exactly on the limit of
    // 1856000 bit/s.
    Set(9, (intptr_t)r.kbit * 1000);
    Set(0x13, r.vbv);
    Set(0x12, r.rate_mode);
    Commit();
    EXPECT_EQ(C::constrained_parameters_flag, r.flag)
        << r.w << "x" << r.h << " frc " << r.frc << " search " << r.search << " kbit " << r.kbit;
    EXPECT_EQ(C::qscale_tab[0] + C::qscale_tab[1] + C::qscale_tab[2], 0);
    EXPECT_EQ(C::intravlc_tab[0], 0);
  }
  // g_reports is not cleared inside the loop, so a report from any of the rows satisfies these two
  // checks.
  EXPECT_TRUE(Reported("setting qscale_tab[2] = 0", 2));
  EXPECT_TRUE(Reported("setting intravlc_tab[0] = 0", 2));
  // pel_aspect_ratio codes, and one f_code per direction.
  struct A {
    // The code depends on the video format as well as the aspect ratio: aspect 2 becomes 12 with
    // format 2 but 8 with format 5.
    int aspect, vf, code;
  } aspects[] = {{3, 1, 3}, {3, 2, 6}, {2, 2, 12}, {2, 5, 8}, {1, 2, 1}, {4, 0, 2}};
  for (const A &a : aspects) {
    C::Init(2);
    Set(8, 0);
    Set(6, a.aspect);
    Set(7, a.vf);
    Commit();
    EXPECT_EQ(C::aspect_ratio_information, a.code) << a.aspect << "/" << a.vf;
  }
  C::Init(2);
  Set(8, 0);
  Set(0xd, 40);
  Set(0xe, 8);
  Set(0xc, 1);
  Commit();
  EXPECT_EQ(C::motion_data[0].forw_hor_f_code, 4);
  // A vertical range of 8 alone would need f_code 2. It is raised to 4 because MPEG-1 carries one
  // code for both components and the horizontal 40 lies between 31 and 63.
  EXPECT_EQ(C::motion_data[0].forw_vert_f_code, 4);
  Set(0xd, 600);
  Commit();
  // MPEG-1 stops at f_code 7, which reaches 8 x 64 - 1 = 511, so 600 is cut further than it would
  // be in MPEG-2.
  EXPECT_EQ(C::motion_data[0].sxf, 511);
}

TEST_F(Params, LevelChecksAndTheirReports) {
  // Main level at 720x576: nothing changes and nothing is printed.
  testing::internal::CaptureStderr();
  Set(0x1a, 8);
  Set(3, 720);
  Set(4, 576);
  // 25 frames per second matter here: the default 29.97 would exceed the sample rate of the level
  // at this size, as a later case shows.
  Set(5, 3);
  Commit();
  EXPECT_EQ(C::horizontal_size, 720);
  EXPECT_EQ(C::vertical_size, 576);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());

  // 1920x1080 on Main level is cut to 720x576, rates and buffer to the limits.
  C::Init(2);
  g_reports.clear();
  Set(0x1a, 8);
  Set(3, 1920);
  Set(4, 1080);
  Set(5, 3);
  Set(9, 20000000);
  Set(0x11, 30000000);
  Set(0x13, 200);
  testing::internal::CaptureStderr();
  Commit();
  EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());
  EXPECT_EQ(C::horizontal_size, 720);
  EXPECT_EQ(C::vertical_size, 576);
  EXPECT_EQ(C::bit_rate, 15000000);
  EXPECT_EQ(C::bit_rate_max, 15000000);
  EXPECT_EQ(C::vbv_buffer_size, 112);
  EXPECT_EQ(C::display_horizontal_size, 1920); // display sizes stay
  EXPECT_TRUE(Reported("Horizontal size is greater than permitted in specified Level", 1));
  EXPECT_TRUE(Reported("Vertical size is greater than permitted in specified Level", 1));
  EXPECT_TRUE(Reported("Bit rate is greater than permitted in specified Level", 2));
  EXPECT_TRUE(Reported("Max bit rate is greater than permitted in specified Level", 2));
  EXPECT_TRUE(Reported("vbv_buffer_size exceeds level limit", 2));
  // The adjustments stay in the record.
  EXPECT_EQ(C::params.horizontal_size, 720);

  // Low level: f_code 2 stays; a vertical range of 100 becomes f_code 4, 63.
  C::Init(2);
  g_reports.clear();
  Set(0x1a, 10);
  Commit();
  EXPECT_EQ(C::motion_data[0].forw_hor_f_code, 2);
  Set(0xe, 100);
  Commit();
  // A range of 100 needs f_code 5, but this level allows 4, so the code is lowered and the range
  // shrinks with it to 63.
  EXPECT_EQ(C::motion_data[0].forw_vert_f_code, 4);
  EXPECT_EQ(C::motion_data[0].syf, 63);
  EXPECT_TRUE(Reported("forward vertical f_code greater than permitted in specified Level", 2));

  // Out-of-range levels become Main.
  for (int lv : {16, -1}) {
    C::Init(2);
    g_reports.clear();
    Set(0x1a, lv);
    Set(3, 1920);
    Set(4, 1080);
    Commit();
    EXPECT_EQ(C::level, 8);
    // The cut to 720 shows that the size checks ran with the replacement level, not with the
    // invalid one.
    EXPECT_EQ(C::horizontal_size, 720);
    EXPECT_TRUE(Reported("level must be between 0 and 15", 1));
  }

  // 720x576 at 29.97 on Main: two silent reports, nothing changes.
  C::Init(2);
  g_reports.clear();
  Set(0x1a, 8);
  Set(3, 720);
  Set(4, 576);
  Commit();
  EXPECT_TRUE(Reported("Main Profile or Simple Profile: PAL must be of 25 Hz", 2));
  // 720 x 576 x 25 is 10368000 samples per second and passed in the first case; 29.97 frames give
  // about 12.4 million.
  EXPECT_TRUE(Reported("Sample rate is greater than permitted in specified Level", 1));
  EXPECT_EQ(C::vertical_size, 576);

  // The default level 0 is undefined: reported, and no limit applies.
  C::Init(2);
  g_reports.clear();
  Set(3, 1920);
  Set(4, 1088);
  Set(5, 3);
  Commit();
  EXPECT_TRUE(Reported("undefined Level", 2));
  EXPECT_EQ(C::horizontal_size, 1920);
  EXPECT_EQ(C::vertical_size, 1088);
  EXPECT_EQ(C::level, 0);
}

TEST_F(Params, CriticalReportsArePrinted) {
  // Zero is below the minimum and also a multiple of 4096, so this one value triggers both
  // critical reports.
  Set(3, 8); // rounds to 0
  testing::internal::CaptureStderr();
  C::PointMatrices();
  // Width 0 cannot be written: the commit reports it and refuses.
  EXPECT_EQ(C::CoreSetParam(M2VENC_PARAM_COMMIT, 0), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Critical Error: horizontal_size must be between 1 and 16383!\n"),
            std::string::npos);
  EXPECT_NE(err.find("Critical Error: horizontal_size must not be a multiple of 4096!\n"),
            std::string::npos);
  EXPECT_EQ(C::horizontal_size, 0);
  // Warnings and errors print nothing.
  testing::internal::CaptureStderr();
  C::ReportError(1, "x");
  C::ReportError(2, "y");
  EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());
}

// The encoder object writes to the same static record that C reads. Its rates are in kbit of 1024
// bits: 6000 becomes 6144000.
TEST(EncoderSetParam, BitRateInKilobitsIsWidenedTo64Bits) {
  CM2VEnc enc;
  t_SourceDesc s{0x10, 0xe};
  t_OutputCallback cb{nullptr, 0, [](void *, const void *, int32_t, int64_t, int64_t) { return 0; },
                      0};
  t_DestDesc d{0x10, 0x6e, &cb};
  ASSERT_EQ(enc.Open(&s, &d), 0);
  EXPECT_EQ(enc.SetParam(9, 6000), 0);
  EXPECT_EQ(C::params.bit_rate, 6144000);
  EXPECT_EQ(enc.SetParam(0x11, 0), 0);
  EXPECT_EQ(C::params.bit_rate_max, 0);
  // 3000000 kbit/s x 1024 passes 2^31: held at the largest rate, not wrapped.
  EXPECT_EQ(enc.SetParam(9, 3000000), 0);
  // The true product is 3072000000. Wrapped to 32 bits it would be negative and fail this lower
  // bound.
  EXPECT_GT(C::params.bit_rate, 2000000000);
  EXPECT_EQ(enc.SetParam(0xf, 1), -1);
  EXPECT_EQ(enc.SetParam(0x14, 1), -1);
  // The encoder accepts id 2 although CoreSetParam refuses it, whereas 0xf and 0x14 are refused by
  // both.
  EXPECT_EQ(enc.SetParam(2, 99), 0);
  EXPECT_EQ(enc.Close(), 0);
}
} // namespace

// Values that no truthful stream can carry refuse the commit, with a printed
// reason: a size the 12-bit header fields cannot hold (never written as 0),
// and a constant rate that brings more bits per picture than the buffer.
TEST_F(Params, CommitRefusesWhatAStreamCannotCarry) {
  // Twelve bits end at 4095, so 4096 would be written as 0; the height 4100 rounds down to 4096
  // and is refused for the same reason. The default buffer of 112 units of 16384 bits holds
  // 1835008 bits, and 46000000 / 25 = 1840000 bits per picture exceed it.
  struct Row {
    int mpeg2, w, h, frc, kbits, rate_mode;
    bool refused;
    const char *reason;
  } rows[] = {
      {1, 4096, 576, 3, 6000, 0, true, "cannot be carried"},
      {1, 720, 4096, 3, 6000, 0, true, "cannot be carried"},
      {1, 4080, 2160, 3, 6000, 0, false, nullptr},
      {0, 720, 4100, 3, 1150, 0, true, "cannot be carried"},
      {0, 4095, 576, 3, 1150, 0, false, nullptr}, // 4080 wide once rounded
      {1, 720, 576, 1, 43900, 0, false, nullptr}, // 1830996 bits per picture at 23.976: within 1835008
      {1, 720, 576, 1, 44000, 0, true, "more than the video buffer holds"}, // 1835167 bits
      {1, 720, 576, 3, 46000, 0, true, "more than the video buffer holds"},
      {1, 720, 576, 3, 46000, 1, false, nullptr}, // variable rate fills the buffer and stops
  };
  for (const Row &r : rows) {
    C::Init(2);
    g_reports.clear();
    Set(8, r.mpeg2);
    Set(3, r.w);
    Set(4, r.h);
    Set(5, r.frc);
    Set(9, (intptr_t)r.kbits * 1000);
    Set(0x12, r.rate_mode);
    // The default level 0 has no limits: nothing lowers these values first.
    testing::internal::CaptureStderr();
    C::PointMatrices();
    const int got = C::CoreSetParam(M2VENC_PARAM_COMMIT, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, r.refused ? -1 : 0) << r.w << "x" << r.h << " " << r.kbits << " kbit/s: " << err;
    // Accepted rows carry a null reason, which must not be passed to find.
    if (r.reason) {
      EXPECT_NE(err.find(r.reason), std::string::npos) << err;
    }
  }
}
