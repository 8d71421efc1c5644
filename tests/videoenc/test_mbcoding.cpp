// Macroblock coding judged by outside decoders: streams that use every
// run/level pair of both coefficient tables, both escape formats, intra and
// non-intra blocks, decode cleanly in ffmpeg and mpeg2dec, and the decoded
// pictures equal our own reconstruction of the levels we wrote.
// judge: ffmpeg mpeg2dec
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "tests/videoenc/vdecode.h"
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"
#include "videoenc/quant.h"
#include "videoenc/transform.h"
#include "videoenc/vdst.h"
#include "videoenc/vlc.h"
#include "videoenc/writepic.h"

typedef CM2VEncCore C;

namespace {
const uint16_t kIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                             19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                             22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                             26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
uint16_t g_intra[64], g_inter[64];

const int W = 256, H = 128;

struct Event {
  int run, level;
};

void Bits(uint32_t v, int n) { C::PutBits(v, n); }

void SetupCore(int mpeg1) {
  C::mpeg1 = mpeg1;
  C::horizontal_size = C::coded_width = W;
  C::vertical_size = C::coded_height = H;
  C::mb_width = W / 16;
  C::mb_height = C::mb_height2 = H / 16;
  C::height2 = H;
  C::block_count = 6;
  C::chroma_format = 1;
  C::pict_struct = FRAME_PICTURE;
  C::frame_pred_dct = 1;
  C::intra_dc_precision = 0;
  C::q_scale_type = 0;
  C::altscan = 0;
  C::cpu_features = 0;
  FillKernelTable(&Kernels, 0);
  C::scan = ScanOrder[0][0];
  std::memcpy(g_intra, kIntra, sizeof g_intra);
  for (auto &v : g_inter) v = 16;
  C::intra_q = g_intra;
  C::inter_q = g_inter;
  C::load_non_intra_matrix = 0;
  BuildQuantTablesFor(nullptr, 0, 0, mpeg1);
}

void SequenceHeader(int mpeg1) {
  C::AlignBits();
  Bits(0x1B3, 32);
  Bits(W, 12);
  Bits(H, 12);
  Bits(mpeg1 ? 1 : 2, 4); // aspect (MPEG-1: square pels)
  Bits(3, 4);             // 25 frames/s
  Bits(mpeg1 ? 0x3FFFF : 15000, 18);
  Bits(1, 1);
  Bits(mpeg1 ? 20 : 112, 10);
  Bits(0, 1); // constrained parameters
  Bits(0, 1);
  Bits(0, 1);
  if (!mpeg1) {
    C::AlignBits();
    Bits(0x1B5, 32);
    Bits(1, 4);
    Bits(0x48, 8); // main profile, main level
    Bits(1, 1);    // progressive
    Bits(1, 2);    // 4:2:0
    Bits(0, 2);
    Bits(0, 2);
    Bits(0, 12);
    Bits(1, 1);
    Bits(0, 8);
    Bits(0, 1);
    Bits(0, 2);
    Bits(0, 5);
  }
  C::AlignBits();
  Bits(0x1B8, 32);
  Bits(1 << 12, 25); // time code 0 with its marker bit
  Bits(1, 1);        // closed
  Bits(0, 1);
}

void PictureHeader(int mpeg1, int type, int temp_ref, int intra_vlc) {
  C::AlignBits();
  Bits(0x100, 32);
  Bits((uint32_t)temp_ref, 10);
  Bits((uint32_t)type, 3);
  Bits(0xFFFF, 16);
  if (type == P_TYPE) {
    Bits(0, 1);
    Bits(mpeg1 ? 1 : 7, 3);
  }
  Bits(0, 1);
  C::pict_type = type;
  C::f_code[0][0] = C::f_code[0][1] = type == P_TYPE ? 1 : 15;
  C::f_code[1][0] = C::f_code[1][1] = 15;
  C::intravlc = intra_vlc;
  C::SelectCoefTable(intra_vlc);
  if (mpeg1) return;
  C::AlignBits();
  Bits(0x1B5, 32);
  Bits(8, 4);
  for (int s = 0; s < 2; s++)
    for (int t = 0; t < 2; t++) Bits((uint32_t)C::f_code[s][t], 4);
  Bits(0, 2); // intra_dc_precision
  Bits(3, 2); // frame picture
  Bits(0, 1); // top_field_first
  Bits(1, 1); // frame_pred_frame_dct
  Bits(0, 1);
  Bits(0, 1); // q_scale_type
  Bits((uint32_t)intra_vlc, 1);
  Bits(0, 1); // alternate_scan
  Bits(0, 1);
  Bits(1, 1); // chroma_420_type
  Bits(1, 1); // progressive_frame
  Bits(0, 1);
}

// Every pair with a code in the table, both signs, then escapes.
std::deque<Event> Events(int table, int mpeg1) {
  std::deque<Event> ev;
  for (int run = 0; run < 32; run++)
    for (int level = 1; level <= 40; level++)
      if (CoefCode(table, run, level).len) {
        ev.push_back({run, level});
        ev.push_back({0, -1}); // keeps many blocks starting with the short first code
        ev.push_back({run, -level});
      }
  const Event esc2[] = {{0, 41},  {0, -41},  {1, 19},   {1, -19}, {2, 6},    {2, -6},   {17, 2},
                        {31, 2},  {32, 1},   {40, -1},  {62, 1},  {0, 900}, {0, -900}, {3, 1000},
                        {5, -555}, {1, 300}, {0, 127},  {0, -128}};
  const Event esc1[] = {{0, 41},  {0, -41},  {1, 19},  {2, 6},    {31, 2},   {32, 1},  {62, -1},
                        {0, 127}, {0, -127}, {0, 128}, {0, -128}, {0, 200},  {0, -200}, {0, 255},
                        {0, -255}, {10, 50}, {3, -129}};
  if (mpeg1)
    for (auto e : esc1) ev.push_back(e);
  else
    for (auto e : esc2) ev.push_back(e);
  return ev;
}

struct Planes {
  std::vector<uint8_t> y = std::vector<uint8_t>(W * H, 128), u = std::vector<uint8_t>(W * H / 4, 128),
                       v = std::vector<uint8_t>(W * H / 4, 128);
  uint8_t *P(int cc) { return cc == 0 ? y.data() : cc == 1 ? u.data() : v.data(); }
};

// Fills a block from the event queue; returns whether any coefficient was
// placed. The reconstructed energy of a block is kept moderate so that the
// decoders' inverse transforms work within their accurate range; a large
// escaped level gets a block of its own.
bool FillBlock(int16_t *b, std::deque<Event> &ev, bool intra, int q) {
  std::memset(b, 0, 64 * sizeof(int16_t));
  int n = intra ? 1 : 0;
  bool any = false;
  int energy = 0;
  while (!ev.empty() && n + ev.front().run < 64) {
    const Event e = ev.front();
    const int pos = C::scan[n + e.run];
    const int f = std::abs(e.level) * (intra ? g_intra[pos] : 2 * g_inter[pos]) * q / 16;
    if (any && energy + f > 600) break;
    ev.pop_front();
    b[pos] = (int16_t)e.level;
    n += e.run + 1;
    energy += f;
    any = true;
  }
  return any;
}

// Writes one picture whose blocks carry the queued events, and
// reconstructs it as a decoder would.
void CodePictureOf(int type, std::deque<Event> &ev, Planes &rec, const Planes *ref, int q) {
  std::vector<mbinfo> mbi(C::mb_width * C::mb_height2);
  std::memset(mbi.data(), 0, mbi.size() * sizeof(mbinfo));
  int16_t blocks[6 * 64], copy[64];
  t_SliceState s;
  s.prev_mquant = q;
  int k = 0;
  for (int j = 0; j < C::mb_height2; j++) {
    PutSliceHeader(j, q, &s);
    for (int i = 0; i < C::mb_width; i++, k++) {
      mbinfo *mb = &mbi[k];
      mb->mquant = q;
      mb->motion_type = MC_FRAME;
      const bool intra = type == I_TYPE;
      int cbp = 0;
      for (int c = 0; c < 6; c++) {
        int16_t *b = blocks + 64 * c;
        const bool any = FillBlock(b, ev, intra, q);
        if (intra) b[0] = (int16_t)(((k * 37 + c * 61) % 256) - 128);
        cbp = (cbp << 1) | (intra || any ? 1 : 0);
      }
      mb->cbp = cbp;
      mb->mb_type = intra ? MB_INTRA : (cbp ? MB_PATTERN : 0);
      PutMacroblock(k, blocks, mbi.data(), &s);
      for (int c = 0; c < 6; c++) {
        const int cc = c < 4 ? 0 : (c & 1) + 1;
        const int pitch = cc ? W / 2 : W;
        const int x = cc ? 8 * i : 16 * i + 8 * (c & 1), y = cc ? 8 * j : 16 * j + 8 * ((c & 2) / 2);
        uint8_t *dst = rec.P(cc) + y * pitch + x;
        if (intra) {
          std::memcpy(copy, blocks + 64 * c, sizeof copy);
          DequantIntra_plain(copy, copy, 0, g_intra, q);
          InverseDct_plain(copy);
          StoreIntraBlock_plain(dst, pitch, copy);
        } else {
          const uint8_t *pred = const_cast<Planes *>(ref)->P(cc) + y * pitch + x;
          if (cbp & (1 << (5 - c))) {
            std::memcpy(copy, blocks + 64 * c, sizeof copy);
            DequantNonIntra_plain(copy, copy, g_inter, q);
            InverseDct_plain(copy);
          } else {
            std::memset(copy, 0, sizeof copy);
          }
          AddPrediction_plain(pred, dst, pitch, pitch, copy);
        }
      }
    }
  }
}

struct Stream {
  CVdst *dst = nullptr;
  explicit Stream(const std::string &path) {
    t_DestDesc d = {0x1, 0x6e, path.c_str()};
    dst = CreateVdst(&d);
    if (dst && dst->Open(&d) >= 0) {
      C::pDest = dst;
      C::InitBits();
    }
  }
  ~Stream() {
    if (!dst) return;
    C::AlignBits();
    Bits(0x1B7, 32);
    C::FlushBits();
    dst->Close();
    C::pDest = nullptr;
    delete dst;
  }
};

void RunCase(int mpeg1) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  tu::TempDir t;
  const std::string path = t.file(mpeg1 ? "coefs.m1v" : "coefs.m2v");
  std::vector<Planes> recon;
  {
    Stream s(path);
    ASSERT_TRUE(C::pDest);
    SetupCore(mpeg1);
    SequenceHeader(mpeg1);
    const int tables = mpeg1 ? 1 : 2;
    int temp = 0;
    for (int tab = 0; tab < tables; tab++) {
      std::deque<Event> ev = Events(tab, mpeg1);
      Planes p;
      PictureHeader(mpeg1, I_TYPE, temp++, tab);
      CodePictureOf(I_TYPE, ev, p, nullptr, 2);
      ASSERT_TRUE(ev.empty()) << "picture too small for the events: " << ev.size() << " left";
      recon.push_back(p);
    }
    {
      // A picture of DC levels only, which every decoder reconstructs
      // exactly, so that the P picture shows its own rounding alone.
      std::deque<Event> none;
      Planes p;
      PictureHeader(mpeg1, I_TYPE, temp++, 0);
      CodePictureOf(I_TYPE, none, p, nullptr, 2);
      recon.push_back(p);
    }
    std::deque<Event> ev = Events(0, mpeg1);
    Planes p;
    PictureHeader(mpeg1, P_TYPE, temp++, 0);
    CodePictureOf(P_TYPE, ev, p, &recon.back(), 2);
    ASSERT_TRUE(ev.empty());
    recon.push_back(p);
  }
  std::vector<vdec::Picture> ff, m2;
  std::string log;
  ASSERT_TRUE(vdec::DecodeFfmpeg(path, W, H, &ff, &log)) << log;
  ASSERT_TRUE(vdec::DecodeMpeg2dec(path, &m2, &log)) << log;
  ASSERT_EQ(ff.size(), recon.size());
  ASSERT_EQ(m2.size(), recon.size());
  for (size_t n = 0; n < recon.size(); n++) {
    vdec::Picture ours;
    ours.w = W, ours.h = H, ours.y = recon[n].y, ours.u = recon[n].u, ours.v = recon[n].v;
    const int dfm = vdec::MaxDiff(ff[n], m2[n]);
    const int dfo = vdec::MaxDiff(ff[n], ours);
    const int dmo = vdec::MaxDiff(m2[n], ours);
    printf("picture %zu: ffmpeg/mpeg2dec %d, ffmpeg/ours %d, mpeg2dec/ours %d\n", n, dfm, dfo, dmo);
    // Within one step of inverse-transform rounding.
    EXPECT_LE(dfm, 1) << n;
    EXPECT_LE(dfo, 1) << n;
    EXPECT_LE(dmo, 1) << n;
  }
}

TEST(MacroblockCoding, EveryCoefficientCodeMpeg2) { RunCase(0); }
TEST(MacroblockCoding, EveryCoefficientCodeMpeg1) { RunCase(1); }
} // namespace

namespace {
// Runs a writer against a file destination and returns the bits it wrote.
template <class F> std::string Capture(F write) {
  tu::TempDir t;
  const std::string path = t.file("bits.bin");
  uint64_t n = 0;
  {
    Stream s(path);
    if (!C::pDest) return "no destination";
    const uint64_t start = C::GetBitCount();
    write();
    n = C::GetBitCount() - start;
    C::AlignBits();
  }
  const std::vector<uint8_t> d = tu::ReadFile(path);
  std::string bits;
  for (uint8_t b : d)
    for (int i = 7; i >= 0; i--) bits += (b >> i) & 1 ? '1' : '0';
  return bits.substr(0, (size_t)n);
}

TEST(MacroblockBits, AddressIncrementEscapes) {
  SetupCore(0);
  EXPECT_EQ(Capture([] { PutAddrInc(34); }), "00000001000" "1");
  EXPECT_EQ(Capture([] { PutAddrInc(67); }), "00000001000" "00000001000" "1");
  EXPECT_EQ(Capture([] { PutAddrInc(33); }), "00000011000");
}

TEST(MacroblockBits, MotionVectors) {
  SetupCore(0);
  // 20 with f_code 1 folds to -12: motion_code -12, no residual.
  EXPECT_EQ(Capture([] { PutMotionVector(20, 1); }), "0000010000" "1");
  // 5 with f_code 2: a = 6, motion_code 3, residual 0.
  EXPECT_EQ(Capture([] { PutMotionVector(5, 2); }), "0001" "0" "0");
  EXPECT_EQ(Capture([] { PutMotionVector(0, 3); }), "1");
  EXPECT_EQ(Capture([] { PutMotionVector(-1, 1); }), "011");
  EXPECT_EQ(Capture([] { PutDmv(0); PutDmv(1); PutDmv(-1); }), "0" "10" "11");
}

TEST(MacroblockBits, DcAndCoefficients) {
  SetupCore(0);
  C::SelectCoefTable(0);
  dc_dct_pred[0] = dc_dct_pred[1] = 0;
  EXPECT_EQ(Capture([] { PutDC(-3, 0); }), "01" "00");
  EXPECT_EQ(Capture([] { PutDC(-3, 1); }), "10" "00");
  EXPECT_EQ(Capture([] { PutDC(0, 0); }), "100");
  EXPECT_EQ(Capture([] { PutDC(0, 2); }), "00");
  EXPECT_EQ(Capture([] { PutDC(5, 0); }), "101" "101");
  // Run 0, level 41 in MPEG-2: escape, run, 12-bit level.
  EXPECT_EQ(Capture([] { PutAC(0, 41); }), "000001" "000000" "000000101001");
  EXPECT_EQ(Capture([] { PutAC(0, -41); }), "000001" "000000" "111111010111");
  EXPECT_EQ(Capture([] { PutAC(1, 18); }).size(), 17u);
  EXPECT_EQ(Capture([] { PutAC(1, 19); }).size(), 24u);
  EXPECT_EQ(Capture([] { PutACFirst(0, 1); }), "10");
  EXPECT_EQ(Capture([] { PutACFirst(0, -1); }), "11");
  EXPECT_EQ(Capture([] { PutAC(0, 1); }), "110");
  // An intra block with only a DC difference of -3.
  int16_t b[64] = {};
  b[0] = -3;
  EXPECT_EQ(Capture([&] { PutIntraBlock(b, 0); }), "01" "00" "10");
  C::SelectCoefTable(1);
  dc_dct_pred[0] = 0;
  EXPECT_EQ(Capture([&] { PutIntraBlock(b, 0); }), "01" "00" "0110");
  C::SelectCoefTable(0);
  SetupCore(1);
  EXPECT_EQ(Capture([] { PutAC(0, 200); }), "000001" "000000" "00000000" "11001000");
  EXPECT_EQ(Capture([] { PutAC(0, -200); }), "000001" "000000" "10000000" "00111000");
  EXPECT_EQ(Capture([] { PutAC(0, -100); }), "000001" "000000" "10011100");
  SetupCore(0);
}

TEST(MacroblockBits, SliceHeaders) {
  SetupCore(0);
  t_SliceState s;
  const int saved = C::vertical_size;
  C::vertical_size = 3000;
  C::q_scale_type = 1;
  // 0x00000101 + (200 mod 128), then 200 / 128 in 3 bits, code 18 for 32.
  std::string bits = Capture([&] { PutSliceHeader(200, 32, &s); });
  EXPECT_EQ(bits.substr(bits.size() - 41), "00000000000000000000000101001001" "001" "10010" "0");
  C::q_scale_type = 0;
  C::vertical_size = saved;
  bits = Capture([&] { PutSliceHeader(3, 32, &s); });
  EXPECT_EQ(bits.substr(bits.size() - 38), "00000000000000000000000100000100" "10000" "0");
  EXPECT_EQ(s.MBAinc, 1);
}

TEST(MacroblockBits, SkipRules) {
  SetupCore(0);
  t_SliceState s = {};
  s.MBAinc = 1;
  mbinfo mb[3];
  std::memset(mb, 0, sizeof mb);
  C::pict_type = P_TYPE;
  // Inside the row, no coefficients and no motion compensation: skipped.
  EXPECT_EQ(TestSkip(1, &mb[1], &s), 1);
  EXPECT_EQ(mb[1].skipped, 1);
  EXPECT_EQ(s.MBAinc, 2);
  // First and last of a row are never skipped.
  EXPECT_EQ(TestSkip(0, &mb[0], &s), 0);
  EXPECT_EQ(TestSkip(C::mb_width - 1, &mb[2], &s), 0);
  mb[1].mb_type = MB_FORWARD;
  EXPECT_EQ(TestSkip(1, &mb[1], &s), 0);
  // B frame picture: same directions as the left neighbour and vectors equal
  // to the predictors.
  C::pict_type = B_TYPE;
  mb[0].mb_type = mb[1].mb_type = MB_FORWARD | MB_BACKWARD;
  mb[1].motion_type = MC_FRAME;
  EXPECT_EQ(TestSkip(1, &mb[1], &s), 1);
  mb[1].MV[0][1][0] = 2;
  EXPECT_EQ(TestSkip(1, &mb[1], &s), 0);
  mb[1].MV[0][1][0] = 0;
  mb[1].mb_type = MB_FORWARD;
  EXPECT_EQ(TestSkip(1, &mb[1], &s), 0);
  mb[1].mb_type = MB_FORWARD | MB_BACKWARD;
  mb[1].cbp = 4;
  EXPECT_EQ(TestSkip(1, &mb[1], &s), 0);
}

TEST(MacroblockBits, NotCompensatedPMacroblockAtRowEnd) {
  SetupCore(0);
  C::pict_type = P_TYPE;
  C::f_code[0][0] = C::f_code[0][1] = 1;
  std::vector<mbinfo> mbi(C::mb_width);
  std::memset(mbi.data(), 0, mbi.size() * sizeof(mbinfo));
  mbi[0].motion_type = MC_FRAME;
  mbi[0].mquant = 8;
  t_SliceState s = {};
  s.MBAinc = 1;
  s.prev_mquant = 8;
  int16_t blocks[6 * 64] = {};
  // Written as forward predicted with a zero vector: 1 (increment), 001
  // (type 8), then motion codes 1 and 1.
  EXPECT_EQ(Capture([&] { PutMacroblock(0, blocks, mbi.data(), &s); }), "1" "001" "1" "1");
  EXPECT_EQ(mbi[0].mb_type, MB_FORWARD);
}
} // namespace
