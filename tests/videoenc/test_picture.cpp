// The picture pipeline in-process: both arithmetic paths give streams that
// decode well, the worker thread gives the same stream as the encode thread
// alone, repeated pictures take the fast path, and the frame/field DCT
// decision follows its measure.
// judge: ffmpeg mpeg2dec
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "tests/videoenc/vdecode.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/picture.h"

typedef CM2VEncCore C;

namespace {
const int W = 352, H = 288;

struct Clip {
  std::vector<std::vector<uint8_t>> frames;
};

const Clip &Source() {
  static Clip c;
  if (!c.frames.empty()) return c;
  tu::TempDir t;
  const std::string raw = t.file("src.yuv");
  if (tu::Run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=352x288:rate=25:duration=2 -pix_fmt yuv420p "
              "-f rawvideo -y " +
              tu::Q(raw)) != 0)
    return c;
  const std::vector<uint8_t> d = tu::ReadFile(raw);
  const size_t fs = (size_t)W * H * 3 / 2;
  for (size_t off = 0; off + fs <= d.size(); off += fs) c.frames.emplace_back(d.begin() + off, d.begin() + off + fs);
  return c;
}

struct Opts {
  int64_t features = -1;
  int N = 15, M = 3, mpeg1 = 0, rate_mode = 0, kbits = 3000;
  int repeat = 1; // repeat count of every picture
};

// Encodes the clip in this process; the stream's bytes.
std::vector<uint8_t> Encode(const Opts &o, const std::string &path) {
  CPUCheckTestOverride features(o.features);
  std::vector<uint8_t> out;
  {
    CM2VEnc enc;
    t_SourceDesc src = {M2V_SRC_PUTFRAME, 0xe};
    t_DestDesc dst = {0x1, 0x6e, path.c_str()};
    if (enc.Open(&src, &dst) == 0) {
      enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, M2V_FMT_I420);
      enc.SetParam(M2VENC_PARAM_MPEG2, o.mpeg1 ? 0 : 1);
      enc.SetParam(M2VENC_PARAM_WIDTH, W);
      enc.SetParam(M2VENC_PARAM_HEIGHT, H);
      enc.SetParam(M2VENC_PARAM_FRAME_RATE_CODE, 3);
      enc.SetParam(M2VENC_PARAM_BIT_RATE, o.kbits);
      enc.SetParam(M2VENC_PARAM_RATE_MODE, o.rate_mode);
      enc.SetParam(M2VENC_PARAM_GOP_SIZE, o.N);
      enc.SetParam(M2VENC_PARAM_REF_DISTANCE, o.M);
      if (enc.Start() == 0) {
        int64_t t = 0;
        for (const auto &f : Source().frames) {
          enc.PutFrame(f.data(), M2V_FMT_I420, (unsigned)o.repeat, W, H, W, t, 40000);
          t += 40000 * o.repeat;
        }
        enc.Stop();
      }
      enc.Close();
    }
  }
  out = tu::ReadFile(path);
  return out;
}

double Psnr(const std::string &stream, int repeat, int *count) {
  std::vector<vdec::Picture> pics;
  std::string log;
  *count = -1;
  if (!vdec::DecodeFfmpeg(stream, W, H, &pics, &log)) return 0;
  *count = (int)pics.size();
  const Clip &c = Source();
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i < pics.size(); i++) {
    const auto &src = c.frames[i / repeat];
    sum += vdec::PsnrY(pics[i].y.data(), src.data(), (size_t)W * H);
    n++;
  }
  return n ? sum / n : 0;
}

int Mpeg2decFrames(const std::string &stream) {
  std::vector<vdec::Picture> pics;
  std::string log;
  if (!vdec::DecodeMpeg2dec(stream, &pics, &log)) return -1;
  return (int)pics.size();
}

struct PathCase {
  const char *name;
  int64_t features; // -1: the processor's own
  int N, M, mpeg1;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class Paths : public ::testing::TestWithParam<PathCase> {};

TEST_P(Paths, StreamDecodesWithQuality) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  const PathCase pc = GetParam();
  ASSERT_EQ(Source().frames.size(), 50u);
  tu::TempDir t;
  Opts o;
  o.features = pc.features;
  o.N = pc.N, o.M = pc.M, o.mpeg1 = pc.mpeg1;
  const std::string path = t.file("s.m2v");
  ASSERT_FALSE(Encode(o, path).empty());
  int count = 0;
  const double psnr = Psnr(path, 1, &count);
  printf("%s: %d pictures, luminance PSNR %.2f dB\n", pc.name, count, psnr);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(Mpeg2decFrames(path), 50);
  EXPECT_GT(psnr, 42.0);
}

const PathCase kPaths[] = {
    {"Default_IBBP", -1, 15, 3, 0}, {"Plain_IBBP", 0, 15, 3, 0},   {"Plain_IP", 0, 15, 1, 0},
    {"Plain_Mpeg1", 0, 15, 3, 1},   {"Default_N6", -1, 6, 3, 0},   {"Plain_IntraOnly", 0, 1, 1, 0},
    {"MmxOnly_IBBP", CPU_MMX, 12, 3, 0},
};
INSTANTIATE_TEST_SUITE_P(Pipeline, Paths, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

// The worker thread shares the rows of prediction and transform; the stream
// must not change.
// A starved constant-rate stream attenuates its P pictures; the worker's
// blocks are attenuated as the macroblock path's are. (Without B pictures:
// the worker layout codes no copy B pictures.)
TEST(Worker, SameStreamWhenAttenuating) {
  ASSERT_EQ(Source().frames.size(), 50u);
  tu::TempDir t;
  for (int64_t base : {(int64_t)CCPUCheck::Probe() & ~(int64_t)CPU_HT_ENABLED, (int64_t)0}) {
    Opts a, b;
    a.features = base;
    b.features = base | CPU_HT_ENABLED;
    a.M = b.M = 1;
    a.kbits = b.kbits = 120;
    const std::vector<uint8_t> sa = Encode(a, t.file("a.m2v"));
    const std::vector<uint8_t> sb = Encode(b, t.file("b.m2v"));
    ASSERT_FALSE(sa.empty());
    EXPECT_TRUE(sa == sb) << "features " << base;
  }
}

TEST(Worker, SameStreamWithAndWithoutWorker) {
  REQUIRE_TOOL("ffmpeg");
  ASSERT_EQ(Source().frames.size(), 50u);
  tu::TempDir t;
  for (int64_t base : {(int64_t)CCPUCheck::Probe() & ~(int64_t)CPU_HT_ENABLED, (int64_t)0}) {
    for (int M : {1, 3}) {
      Opts a, b;
      a.features = base;
      b.features = base | CPU_HT_ENABLED;
      a.M = b.M = M;
      const std::vector<uint8_t> sa = Encode(a, t.file("a.m2v"));
      const std::vector<uint8_t> sb = Encode(b, t.file("b.m2v"));
      EXPECT_EQ(C::bWorker, 1); // the second stream was coded with the worker
      ASSERT_FALSE(sa.empty());
      EXPECT_EQ(sa.size(), sb.size()) << "features " << base << " M " << M;
      EXPECT_TRUE(sa == sb) << "features " << base << " M " << M;
      int count = 0;
      EXPECT_GT(Psnr(t.file("b.m2v"), 1, &count), 38.0);
      EXPECT_EQ(count, 50);
    }
  }
}

// Nothing of one stream leaks into the next: the rate control's clock and
// model, the predictors and the reference pictures all start again.
TEST(Sequences, SecondStreamInTheProcessIsTheSame) {
  ASSERT_EQ(Source().frames.size(), 50u);
  tu::TempDir t;
  Opts o;
  o.kbits = 1500;
  const std::vector<uint8_t> a = Encode(o, t.file("a.m2v"));
  Opts other = o;
  other.M = 1;
  other.kbits = 800;
  Encode(other, t.file("x.m2v"));
  const std::vector<uint8_t> b = Encode(o, t.file("b.m2v"));
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

TEST(RepeatedPictures, FastPathDecodes) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpeg2dec");
  tu::TempDir t;
  for (int M : {1, 3}) {
    Opts o;
    o.repeat = 3;
    o.M = M;
    const std::string path = t.file("rep.m2v");
    ASSERT_FALSE(Encode(o, path).empty());
    int count = 0;
    const double psnr = Psnr(path, 3, &count);
    printf("repeat 3, M %d: %d pictures, PSNR %.2f dB\n", M, count, psnr);
    EXPECT_EQ(count, 150);
    EXPECT_EQ(Mpeg2decFrames(path), 150);
    EXPECT_GT(psnr, 36.0);
  }
}

TEST(DctDecision, FollowsTheFieldCorrelation) {
  static uint8_t cur[16 * 16], pred[16 * 16];
  mbinfo mb;
  std::memset(&mb, 0, sizeof mb);
  const int saved[4] = {C::frame_pred_dct, C::pict_struct, C::pitch, (int)C::bWorker};
  C::pitch = 16;
  C::bWorker = 0;
  C::pict_struct = FRAME_PICTURE;
  C::frame_pred_dct = 0;
  mb.mb_type = MB_INTRA;
  // Identical fields with texture: perfectly correlated, frame DCT.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) cur[y * 16 + x] = (uint8_t)((y / 2) * 13 + x * 7);
  DecideDctType(0, 0, 0, pred, cur, &mb);
  EXPECT_EQ(mb.dct_type, 0);
  // Flat fields: zero variance, field DCT.
  std::memset(cur, 90, sizeof cur);
  DecideDctType(0, 0, 0, pred, cur, &mb);
  EXPECT_EQ(mb.dct_type, 1);
  // Opposite fields: field DCT.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) cur[y * 16 + x] = (uint8_t)(y % 2 ? 200 - x * 5 : 20 + x * 5);
  DecideDctType(0, 0, 0, pred, cur, &mb);
  EXPECT_EQ(mb.dct_type, 1);
  // A non-intra macroblock decides on its prediction error.
  mb.mb_type = MB_FORWARD;
  std::memcpy(pred, cur, sizeof pred);
  DecideDctType(0, 0, 0, pred, cur, &mb);
  EXPECT_EQ(mb.dct_type, 1); // zero error: zero variance
  C::frame_pred_dct = 1;
  mb.dct_type = 7;
  DecideDctType(0, 0, 0, pred, cur, &mb);
  EXPECT_EQ(mb.dct_type, 0);
  C::frame_pred_dct = saved[0];
  C::pict_struct = saved[1];
  C::pitch = saved[2];
  C::bWorker = (uint8_t)saved[3];
}
} // namespace
