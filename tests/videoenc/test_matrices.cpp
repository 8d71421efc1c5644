// Loaded quantiser matrices end to end, on the plain and the fixed-point
// path: the sequence header carries each matrix as the caller gave it (after
// clamping to 1..255) in zigzag order, two decoders decode the stream
// cleanly, and the pictures keep the quality of the default-matrix stream. A
// matrix applied transposed on one side shows as a large loss with the
// non-symmetric matrix.
// judge: ffmpeg mpeg2dec
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "tests/videoenc/vdecode.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"

typedef CM2VEncCore C;

namespace {
const int W = 352, H = 288, kFrames = 25;

const int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

const std::vector<std::vector<uint8_t>> &Clip() {
  static std::vector<std::vector<uint8_t>> frames;
  if (!frames.empty()) return frames;
  tu::TempDir t;
  const std::string raw = t.file("src.yuv");
  if (tu::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v " +
              std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo -y " + tu::Q(raw)) != 0)
    return frames;
  const std::vector<uint8_t> d = tu::ReadFile(raw);
  const size_t fs = (size_t)W * H * 3 / 2;
  for (size_t off = 0; off + fs <= d.size(); off += fs)
    frames.emplace_back(d.begin() + off, d.begin() + off + fs);
  return frames;
}

// A matrix as the caller hands it: natural order, row v (vertical
// frequency), column u at 8v + u.
struct Matrix {
  uint16_t m[64];
};

Matrix Flat(int v) {
  Matrix x;
  for (auto &e : x.m) e = (uint16_t)v;
  return x;
}

// Coarse in the vertical frequencies, fine in the horizontal ones.
Matrix Steep(int base, int du, int dv) {
  Matrix x;
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) x.m[8 * v + u] = (uint16_t)(base + du * u + dv * v);
  return x;
}

// The standard's default intra matrix, natural order.
Matrix DefaultIntra() {
  static const uint16_t m[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                 19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
  Matrix x;
  std::memcpy(x.m, m, sizeof m);
  return x;
}

// Out-of-range entries scattered over the matrix.
Matrix Wild(int base) {
  Matrix x = Steep(base, 3, 6);
  x.m[0] = 0;
  x.m[1] = 0;
  x.m[9] = 300;
  x.m[17] = 256;
  x.m[40] = 0;
  x.m[62] = 1000;
  x.m[63] = 65535;
  return x;
}

// What the stream must carry for a loaded matrix.
Matrix Expected(const Matrix &in, bool intra) {
  Matrix x = in;
  for (auto &e : x.m) e = e < 1 ? 1 : e > 255 ? 255 : e;
  if (intra) x.m[0] = 8; // the intra DC entry is fixed by the stream syntax
  return x;
}

struct Case {
  const char *name;
  bool plain; // set by the test, which runs each case on both paths
  bool load_intra, load_inter;
  Matrix intra, inter;
  double max_loss; // dB below the default-matrix stream of the same path
  bool mpeg1 = false;
  bool null_pointers = false; // ids 0x86/0x87 with a null pointer
};

std::string Name(const Case &c) {
  return std::string(c.plain ? "plain path, " : "default path, ") + (c.mpeg1 ? "MPEG-1, " : "") + c.name;
}
void PrintTo(const Case &c, std::ostream *os) { *os << (c.mpeg1 ? "MPEG-1, " : "") << c.name; }

// Encodes the clip with the core ids 0x86/0x87 set after Open (the object
// does not route them); the committed matrices are copied out for checking.
std::vector<uint8_t> Encode(const Case &c, const std::string &path, uint16_t intra_q[64],
                            uint16_t inter_q[64]) {
  CPUCheckTestOverride features(c.plain ? 0 : -1);
  static Case keep; // the record keeps pointers until the commit
  keep = c;
  {
    CM2VEnc enc;
    t_SourceDesc src = {M2V_SRC_PUTFRAME, 0xe};
    t_DestDesc dst = {0x1, 0x6e, path.c_str()};
    if (enc.Open(&src, &dst) == 0) {
      enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, M2V_FMT_I420);
      enc.SetParam(M2VENC_PARAM_MPEG2, c.mpeg1 ? 0 : 1);
      enc.SetParam(M2VENC_PARAM_WIDTH, W);
      enc.SetParam(M2VENC_PARAM_HEIGHT, H);
      enc.SetParam(M2VENC_PARAM_FRAME_RATE_CODE, 3);
      enc.SetParam(M2VENC_PARAM_BIT_RATE, 1500);
      enc.SetParam(M2VENC_PARAM_GOP_SIZE, 12);
      enc.SetParam(M2VENC_PARAM_REF_DISTANCE, 3);
      const intptr_t im = c.null_pointers ? 0 : (intptr_t)keep.intra.m;
      const intptr_t nm = c.null_pointers ? 0 : (intptr_t)keep.inter.m;
      if (c.load_intra) C::CoreSetParam(M2VENC_PARAM_INTRA_MATRIX, im);
      if (c.load_inter) C::CoreSetParam(M2VENC_PARAM_NONINTRA_MATRIX, nm);
      if (enc.Start() == 0) {
        std::memcpy(intra_q, C::intra_q, 64 * sizeof(uint16_t));
        std::memcpy(inter_q, C::inter_q, 64 * sizeof(uint16_t));
        int64_t t = 0;
        for (const auto &f : Clip()) {
          enc.PutFrame(f.data(), M2V_FMT_I420, 1, W, H, W, t, 40000);
          t += 40000;
        }
        enc.Stop();
      }
      enc.Close();
    }
  }
  return tu::ReadFile(path);
}

// The matrices of every sequence header, as ffmpeg's header trace reads them
// (read as MPEG-2 syntax, which MPEG-1 sequence headers share).
struct SeqMatrices {
  std::map<std::string, long> f;
};
std::vector<SeqMatrices> TraceSequences(const std::string &path, std::string *log) {
  const int rc = tu::Run("ffmpeg -hide_banner -nostdin -vcodec mpeg2video -f mpegvideo -i " + tu::Q(path) +
                             " -c copy -bsf:v trace_headers -f null - 2>&1",
                         log);
  EXPECT_EQ(rc, 0) << *log;
  std::vector<SeqMatrices> out;
  std::istringstream in(*log);
  std::string line;
  bool packets = false;
  while (std::getline(in, line)) {
    const size_t at = line.find("[trace_headers @");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(line.find("] ", at) + 2);
    if (rest.rfind("Packet:", 0) == 0) packets = true;
    if (!packets) continue; // the extradata copy of the first header
    if (rest == "Sequence Header") {
      out.push_back({});
    } else if (!rest.empty() && isdigit((unsigned char)rest[0]) && !out.empty()) {
      std::istringstream w(rest);
      std::string pos, name, bits, eq;
      long value = 0;
      w >> pos >> name >> bits >> eq >> value;
      if (name.find("quantiser_matrix") != std::string::npos) out.back().f[name] = value;
    }
  }
  return out;
}

double MeanPsnr(const std::vector<vdec::Picture> &pics) {
  const auto &clip = Clip();
  double sum = 0;
  for (size_t i = 0; i < pics.size() && i < clip.size(); ++i)
    sum += vdec::PsnrY(pics[i].y.data(), clip[i].data(), (size_t)W * H);
  return pics.empty() ? 0 : sum / (double)pics.size();
}

struct Result {
  bool ok = false;
  double psnr = 0;
};

Result Judge(const Case &c, const std::string &dir_path) {
  Result r;
  const std::string path = dir_path + "/m.m2v";
  uint16_t iq[64], nq[64];
  const std::vector<uint8_t> s = Encode(c, path, iq, nq);
  EXPECT_FALSE(s.empty());
  if (s.empty()) return r;

  // The committed copies are in the layout of the path's coefficients.
  const Matrix ei = Expected(c.intra, true), en = Expected(c.inter, false);
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      const int at = c.plain ? 8 * v + u : 8 * u + v;
      if (c.load_intra) {
        EXPECT_EQ(iq[at], ei.m[8 * v + u]) << "intra v " << v << " u " << u;
      }
      if (c.load_inter) {
        EXPECT_EQ(nq[at], en.m[8 * v + u]) << "non-intra v " << v << " u " << u;
      }
    }

  // Header trace: loaded matrices in zigzag order of the natural layout.
  std::string log;
  const auto seqs = TraceSequences(path, &log);
  EXPECT_GE(seqs.size(), 2u) << log; // one per GOP
  for (const auto &sq : seqs) {
    for (int k = 0; k < 64; ++k) {
      const std::string n = "[" + std::to_string(k) + "]";
      if (c.load_intra) {
        auto it = sq.f.find("intra_quantiser_matrix" + n);
        EXPECT_NE(it, sq.f.end()) << "intra entry " << k;
        if (it != sq.f.end()) {
          EXPECT_EQ(it->second, ei.m[kZigZag[k]]) << "intra zigzag " << k;
        }
      } else {
        EXPECT_EQ(sq.f.count("intra_quantiser_matrix" + n), 0u);
      }
      if (c.load_inter) {
        auto it = sq.f.find("non_intra_quantiser_matrix" + n);
        EXPECT_NE(it, sq.f.end()) << "non-intra entry " << k;
        if (it != sq.f.end()) {
          EXPECT_EQ(it->second, en.m[kZigZag[k]]) << "non-intra zigzag " << k;
        }
      } else {
        EXPECT_EQ(sq.f.count("non_intra_quantiser_matrix" + n), 0u);
      }
    }
  }

  // Two decoders, strict; the same number of pictures as were put.
  std::vector<vdec::Picture> fp, mp;
  log.clear();
  EXPECT_TRUE(vdec::DecodeFfmpeg(path, W, H, &fp, &log)) << log;
  log.clear();
  EXPECT_TRUE(vdec::DecodeMpeg2dec(path, &mp, &log)) << log;
  EXPECT_EQ((int)fp.size(), kFrames);
  EXPECT_EQ((int)mp.size(), kFrames);
  // Both decoders reconstruct the same pictures (their inverse transforms
  // may differ by a unit or two, which the P and B pictures carry on).
  double worst = 99;
  for (size_t i = 0; i < fp.size() && i < mp.size(); ++i)
    worst = std::min(worst, vdec::PsnrY(fp[i].y.data(), mp[i].y.data(), (size_t)W * H));
  EXPECT_GT(worst, 40.0) << "ffmpeg and mpeg2dec disagree";
  r.psnr = MeanPsnr(fp);
  r.ok = (int)fp.size() == kFrames;
  return r;
}

class Matrices : public ::testing::TestWithParam<Case> {};

// Each matrix on both arithmetic paths, each beside the default-matrix
// stream of its own path.
TEST_P(Matrices, CarriedAsLoadedAndDecodedWell) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  ASSERT_EQ((int)Clip().size(), kFrames);
  tu::TempDir dir;
  double psnr[2] = {0, 0};
  for (const bool plain : {false, true}) {
    Case c = GetParam();
    c.plain = plain;
    SCOPED_TRACE(Name(c));
    Case base{"defaults", plain, false, false, Flat(16), Flat(16), 0, c.mpeg1};
    const Result b = Judge(base, dir.path());
    ASSERT_TRUE(b.ok);
    const Result r = Judge(c, dir.path());
    ASSERT_TRUE(r.ok);
    std::printf("%s: PSNR %.2f dB, default matrices %.2f dB\n", Name(c).c_str(), r.psnr, b.psnr);
    // A different weighting moves the quality a little at the same rate (the
    // clamped matrix is coarse at some low frequencies, so it loses more); a
    // matrix applied transposed by one side costs 12 to 25 dB here.
    EXPECT_GT(r.psnr, b.psnr - c.max_loss);
    EXPECT_GT(r.psnr, 33.0);
    psnr[plain] = r.psnr;
  }
  // The two arithmetic paths give the same quality with the same matrices.
  EXPECT_NEAR(psnr[0], psnr[1], 0.6) << "the two paths disagree";
}

const Case kCases[] = {
    {"flat 16", false, true, true, Flat(16), Flat(16), 1.0},
    {"steep non-symmetric", false, true, true, Steep(8, 2, 14), Steep(10, 1, 12), 3.5},
    {"steep intra only", false, true, false, Steep(8, 1, 16), Flat(16), 2.0},
    {"steep non-intra only", false, false, true, Flat(16), Steep(8, 1, 14), 3.5},
    {"clamped 0 and above 255", false, true, true, Wild(8), Wild(10), 7.0},
    {"steep non-symmetric", false, true, true, Steep(8, 2, 14), Steep(10, 1, 12), 3.5, true},
    // A null pointer loads the default matrix rather than reading through it.
    {"null pointers", false, true, true, DefaultIntra(), Flat(16), 1.0, false, true},
};

INSTANTIATE_TEST_SUITE_P(Loaded, Matrices, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n = std::string(i.param.mpeg1 ? "mpeg1_" : "") + i.param.name;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });
} // namespace
