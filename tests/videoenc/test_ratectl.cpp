// Rate control: its published start values, vbv_delay, the average rate of
// a constant-rate stream, a VBV simulation of the produced stream, and copy
// B pictures when the buffer runs low.
// judge: ffmpeg mpeg2dec
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "videoenc/m2venccore.h"
#include "videoenc/quant.h"
#include "videoenc/ratectl.h"
#include "videoenc/transform.h"
#include "videoenc/vdst.h"

typedef CM2VEncCore C;

namespace {
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-venc";

// Records of the picture for one test: the core's pointer aims at them and
// is put back however the test ends (a failed assertion included).
struct ScopedRecords {
  std::vector<mbinfo> mbi;
  mbinfo *saved;
  ScopedRecords() : mbi((size_t)C::mb_width * C::mb_height2), saved(C::pMbInfo) {
    std::memset(mbi.data(), 0, mbi.size() * sizeof(mbinfo));
    C::pMbInfo = mbi.data();
  }
  ~ScopedRecords() { C::pMbInfo = saved; }
  ScopedRecords(const ScopedRecords &) = delete;
  ScopedRecords &operator=(const ScopedRecords &) = delete;
};

// ---- in-process: the model's start values ----
struct Dest {
  CVdst *dst = nullptr;
  tu::TempDir t;
  Dest() {
    const std::string p = t.file("rc.bin");
    t_DestDesc d = {0x1, 0x6e, p.c_str()};
    dst = CreateVdst(&d);
    if (dst && dst->Open(&d) >= 0) {
      C::pDest = dst;
      C::InitBits();
    }
  }
  ~Dest() {
    if (!dst) return;
    C::FlushBits();
    dst->Close();
    C::pDest = nullptr;
    delete dst;
  }
};

void Sequence(int bit_rate, int fr, int qscale, int rate_mode, int mpeg1) {
  C::bit_rate = bit_rate;
  C::bit_rate_max = bit_rate * 3 / 2;
  C::frame_rate_x100 = fr;
  for (int t = 0; t < 3; t++) C::qscale_tab[t] = qscale;
  C::q_scale_type = qscale;
  C::vbv_buffer_size = 112;
  C::rate_mode = rate_mode;
  C::fixed_quantiser = rate_mode >= 3 ? rate_mode - 1 : 0;
  C::bConstantRate = rate_mode == 0;
  C::mpeg1 = mpeg1;
  C::mb_width = 22;
  C::mb_height = C::mb_height2 = 15;
  C::field_pictures = 0;
  C::RcClear();
  C::RcInitSequence(0);
}

TEST(RateControl, PublishedStartValues) {
  Dest d;
  ASSERT_TRUE(C::pDest);
  Sequence(2457600, 2997, 1, 0, 0);
  EXPECT_EQ(rc.r, 163840);
  EXPECT_EQ(rc.d0i, 29257);
  EXPECT_EQ(rc.d0p, 29257);
  EXPECT_EQ(rc.d0b, 40960);
  EXPECT_EQ(rc.Xi, 341927);
  EXPECT_EQ(rc.Xp, 128223);
  EXPECT_EQ(rc.Xb, 89756);
  EXPECT_EQ(rc.Tmin, 10250);
  // The model starts at 7/8 of the buffer that vbv_delay can express at
  // this rate: 65535 ticks hold 1789542 bits, less than the 1835008 of the
  // header's buffer.
  EXPECT_EQ(rc.V, 7 * (65535LL * 2457600 / 90000) / 8);
  // The first I picture, with d as the model starts it (no VBV adjustment).
  ScopedRecords records;
  std::vector<mbinfo> &mbi = records.mbi;
  C::pict_type = I_TYPE;
  C::RcInitGop(4, 10);
  RcInitPicture(mbi.data());
  EXPECT_EQ(rc.d, 29257);
  const int q = RcStartMb();
  EXPECT_EQ(q, 10);
  EXPECT_EQ(QuantiserCode(q), 9);
  EXPECT_EQ(RcCalcMquant(0), 20);
}

TEST(RateControl, FixedQuantisers) {
  Dest d;
  Sequence(6144000, 2500, 1, 4, 0);
  EXPECT_EQ(RcStartMb(), 3);
  EXPECT_EQ(RcCalcMquant(0), 3);
  Sequence(6144000, 2500, 0, 4, 1);
  EXPECT_EQ(RcStartMb(), 6);
  EXPECT_EQ(QuantiserCode(6), 3);
  // Values out of their scale type's range are kept within it.
  Sequence(6144000, 2500, 0, 60, 1);
  EXPECT_EQ(RcStartMb(), 62);
  Sequence(6144000, 2500, 1, 200, 0);
  EXPECT_EQ(RcStartMb(), 112);
  Sequence(6144000, 2500, 1, 10, 0); // 9 has no code of its own: code 8 means 8
  EXPECT_EQ(RcStartMb(), NonLinearScale[NonLinearScaleCode[9]]);
  Sequence(6144000, 2500, 1, 0, 0);
}

TEST(RateControl, RepeatedPictureKeepsComplexity) {
  Dest d;
  Sequence(6144000, 2500, 1, 0, 0);
  ScopedRecords records;
  std::vector<mbinfo> &mbi = records.mbi;
  C::RcInitGop(4, 10);
  C::pict_type = P_TYPE;
  const int64_t xp = rc.Xp, d0p = rc.d0p;
  const int np = rc.Np;
  RcInitPicture(mbi.data());
  C::PutBits(0x1234, 16);
  RcUpdatePicture(1);
  EXPECT_EQ(rc.Np, np - 1);
  EXPECT_EQ(rc.Xp, xp);
  EXPECT_EQ(rc.d0p, d0p);
  // A normal picture writes its complexity back.
  RcInitPicture(mbi.data());
  for (int k = 0; k < (int)mbi.size(); k++) RcCalcMquant(k);
  C::PutBits(0x1234, 16);
  RcUpdatePicture(0);
  EXPECT_EQ(rc.Np, np - 2);
  EXPECT_NE(rc.Xp, xp);
}

TEST(RateControl, VariableRateLinearScaleKeepsNearbyScale) {
  Dest d;
  Sequence(6144000, 2500, 0, 1, 0);
  ScopedRecords records;
  std::vector<mbinfo> &mbi = records.mbi;
  C::RcInitGop(4, 10);
  C::pict_type = P_TYPE;
  RcInitPicture(mbi.data());
  // With d chosen so that the computed scale is 14, a previous 12 is kept,
  // a previous 8 is not (more than 4 away).
  rc.d = (int64_t)14 * rc.r / 62;
  rc.cur_mquant = 12;
  rc.S0 = (int64_t)C::GetBitCount();
  rc.dist_coded = 0;
  EXPECT_EQ(RcCalcMquant(0), 12);
  rc.cur_mquant = 8;
  rc.dist_coded = 0;
  EXPECT_EQ(RcCalcMquant(0), 14);
}

TEST(RateControl, AttenuationWeights) {
  C::pict_type = P_TYPE;
  SetWeightTable(5, 1);
  EXPECT_EQ(WeightTable[0], 16);
  EXPECT_EQ(WeightTable[63], 2);
  C::pict_type = B_TYPE;
  SetWeightTable(5, 0);
  EXPECT_EQ(WeightTable[0], 8);
  EXPECT_EQ(WeightTable[7], 1);
  EXPECT_EQ(WeightTable[8 * 4 + 4], 0);
  SetWeightTable(0, 0);
  for (int j = 0; j < 64; j++) EXPECT_EQ(WeightTable[j], 1);
  // Only whether the level is 0 matters: quantiser 46 or 47 gives level 0.
  quant_mean = 46.9f;
  C::pict_type = I_TYPE;
  bVbvLow = 0;
  EXPECT_EQ(RcAttenuationLevel(), 0);
  // A high quantiser alone never attenuates: only a low buffer does.
  for (int type : {I_TYPE, P_TYPE, B_TYPE}) {
    C::pict_type = type;
    for (float q : {6.0f, 12.0f, 30.0f, 48.0f}) {
      quant_mean = last_p_quant = last_b_quant = q;
      bVbvLow = 0;
      EXPECT_EQ(RcAttenuationLevel(), 0) << "type " << type << " q " << q;
      bVbvLow = 1;
      EXPECT_NE(RcAttenuationLevel(), 0) << "type " << type << " q " << q;
    }
  }
  quant_mean = 3.0f;
  bVbvLow = 0;
  EXPECT_EQ(RcAttenuationLevel(), 0);
  bVbvLow = 1;
  EXPECT_NE(RcAttenuationLevel(), 0);
  bVbvLow = 0;
}

// ---- the produced stream ----
struct Pic {
  size_t start, end; // bytes removed with this picture: [start, end)
  size_t code;       // offset of its start code
  int type, vbv_delay, first_q;
};

std::vector<Pic> Parse(const std::vector<uint8_t> &d) {
  std::vector<size_t> sc;
  for (size_t i = 0; i + 3 < d.size(); i++)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) sc.push_back(i);
  std::vector<Pic> pics;
  bool inSlices = false;
  size_t segStart = 0;
  for (size_t s : sc) {
    const int v = d[s + 3];
    const bool slice = v >= 1 && v <= 0xAF;
    if (!slice && v != 0xB5 && v != 0xB2 && inSlices) {
      if (!pics.empty()) pics.back().end = s;
      segStart = s;
      inSlices = false;
    }
    if (v == 0 && s + 8 < d.size()) {
      Pic p;
      p.start = pics.empty() ? 0 : segStart;
      p.code = s;
      p.end = d.size();
      p.type = (d[s + 5] >> 3) & 7;
      p.vbv_delay = ((d[s + 5] & 7) << 13) | (d[s + 6] << 5) | (d[s + 7] >> 3);
      p.first_q = -1;
      pics.push_back(p);
    }
    if (slice) {
      if (!inSlices && !pics.empty() && pics.back().first_q < 0) pics.back().first_q = d[s + 4] >> 3;
      inSlices = true;
    }
  }
  return pics;
}

std::string MakeSource(tu::TempDir &t, const std::string &lavfi, const char *name) {
  const std::string p = t.file(name);
  EXPECT_EQ(tu::Run("ffmpeg -nostdin -v error -f lavfi -i \"" + lavfi + "\" -pix_fmt yuv420p -y " + tu::Q(p)), 0);
  return p;
}

TEST(RateControlStream, ConstantRateDefaults) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  tu::TempDir t;
  const std::string fifo = t.file("in.y4m"), out = t.file("cbr.m2v");
  ASSERT_EQ(tu::Run("mkfifo " + tu::Q(fifo)), 0);
  tu::Run("(timeout 600 ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=720x576:rate=25:duration=6 "
          "-pix_fmt yuv420p -f yuv4mpegpipe -y " +
          tu::Q(fifo) + " >/dev/null 2>&1 &)");
  std::string log;
  ASSERT_EQ(tu::Run("timeout 600 " + tu::Q(kTool) + " -q -i " + tu::Q(fifo) + " -o " + tu::Q(out), &log), 0) << log;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -xerror -err_detect explode -i " + tu::Q(out) + " -f null -", &log), 0)
      << log;
  const std::vector<uint8_t> d = tu::ReadFile(out);
  const std::vector<Pic> pics = Parse(d);
  ASSERT_EQ(pics.size(), 150u);
  // -b counts 1000 bit/s.
  const double R = 6000000.0, B = 112.0 * 16384;

  // First picture: the model starts at 7/8 of the buffer that vbv_delay can
  // express (65535 ticks hold 4369000 bits at this rate, more than B), and
  // its vbv_delay is the time the bits after its start code take to fill it.
  const long long S0 = (long long)(pics[0].code + 4) * 8;
  EXPECT_EQ(pics[0].vbv_delay, (int)((90000LL * (1835008LL * 7 / 8 - S0) + 3000000) / 6000000)) << pics[0].vbv_delay;
  // First slice: RcStartMb's scale 10, code 9, at these defaults.
  EXPECT_EQ(pics[0].first_q, 9);

  // Average rate over the whole stream.
  const double rate = d.size() * 8.0 / (pics.size() / 25.0);
  printf("average %.0f bit/s against %.0f (%.2f%%)\n", rate, R, 100 * (rate - R) / R);
  EXPECT_NEAR(rate, R, 0.03 * R);

  // VBV: bits arrive at R; picture n leaves at t0 + n / 25.
  const double t0 = (pics[0].code + 4) * 8.0 / R + pics[0].vbv_delay / 90000.0;
  double removed = 0, lo = 1e18, hi = -1e18;
  for (size_t n = 0; n < pics.size(); n++) {
    EXPECT_GE(pics[n].vbv_delay, 0);
    EXPECT_NE(pics[n].vbv_delay, 0xFFFF);
    const double tn = t0 + n / 25.0;
    const double arrived = std::min(R * tn, d.size() * 8.0);
    const double before = arrived - removed;
    const double size = (pics[n].end - pics[n].start) * 8.0;
    hi = std::max(hi, before);
    lo = std::min(lo, before - size);
    removed += size;
  }
  printf("VBV occupancy between %.0f and %.0f bits (buffer %.0f)\n", lo, hi, B);
  EXPECT_GE(lo, 0);
  EXPECT_LE(hi, B);
}

TEST(RateControlStream, VariableRateWritesFFFF) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir t;
  const std::string in = MakeSource(t, "testsrc2=size=352x288:rate=25:duration=2", "in.y4m");
  for (int mode : {1, 2, 4}) {
    const std::string out = t.file("vbr" + std::to_string(mode) + ".m2v");
    std::string log;
    ASSERT_EQ(tu::Run(tu::Q(kTool) + " -q -i " + tu::Q(in) + " --rate-mode " + std::to_string(mode) + " -o " +
                          tu::Q(out),
                      &log),
              0)
        << log;
    ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -xerror -err_detect explode -i " + tu::Q(out) + " -f null -", &log), 0)
        << log;
    const std::vector<Pic> pics = Parse(tu::ReadFile(out));
    ASSERT_EQ(pics.size(), 50u);
    for (const Pic &p : pics) EXPECT_EQ(p.vbv_delay, 0xFFFF);
    if (mode == 4)
      for (const Pic &p : pics) EXPECT_EQ(p.first_q, 3); // scale 3 is code 3 of the non-linear table
  }
}

TEST(RateControlStream, StarvedStreamCodesCopyBPictures) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  tu::TempDir t;
  const std::string in =
      MakeSource(t, "nullsrc=s=352x288:r=25:d=4,geq=lum='random(1)*255':cb=128:cr=128", "noise.y4m");
  const std::string out = t.file("starved.m2v");
  std::string log;
  ASSERT_EQ(tu::Run(tu::Q(kTool) + " -q -i " + tu::Q(in) + " -b 150 -o " + tu::Q(out), &log), 0) << log;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -xerror -err_detect explode -i " + tu::Q(out) + " -f null -", &log), 0)
      << log;
  ASSERT_EQ(tu::Run("mpeg2dec -o null " + tu::Q(out) + " 2>&1 | grep -q '^100 frames decoded'"), 0);
  const std::vector<Pic> pics = Parse(tu::ReadFile(out));
  ASSERT_EQ(pics.size(), 100u);
  // A copy picture is its slice headers and two macroblocks a row.
  int copies = 0;
  for (const Pic &p : pics)
    if (p.type == B_TYPE && p.end - p.start < 18 * 12 + 64) copies++;
  printf("%d copy B pictures of %zu\n", copies, pics.size());
  EXPECT_GT(copies, 10);
}
} // namespace
