// Byte identity of the encoder's output across internal rework: a fixed set
// of streams, coded on the processor's own kernels and on the plain ones,
// must hash to the values recorded here. A change that alters any stream
// (kernel choice, table layout, rate control) shows up as a named case.
// Set BRASTEL_PRINT_STREAM_HASHES=1 to print the table of a build.
// judge: ffmpeg
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "tests/support/testutil.h"
#include "tests/videoenc/vdecode.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"

namespace {

struct Case {
  const char *name;
  int format;        // M2V_FMT_*
  int width, height; // picture size
  int frames;
  int N, M;
  int kbits;
  bool mpeg1;
  bool plain;        // every processor feature off
  uint64_t hash;     // FNV-1a of the whole stream
  // The GOP and picture shapes the encode thread plans: the second layout,
  // field pictures, pictures put with a repeat count, a fixed quantiser, one
  // sequence header only.
  int layout = 0;
  bool fields = false;
  bool repeats = false;
  int rate_mode = 0;
  int repeat_seq = 1;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Out {
  std::vector<uint8_t> bytes;
};
int Collect(void *ctx, const void *data, int32_t len, int64_t, int64_t) {
  auto *o = static_cast<Out *>(ctx);
  const auto *p = static_cast<const uint8_t *>(data);
  o->bytes.insert(o->bytes.end(), p, p + len);
  return 0;
}

// Deterministic moving material: a drifting gradient, a moving block and a
// noise field, so motion search, intra and inter coding all take part.
uint8_t Luma(int x, int y, int t, uint32_t &seed) {
  seed = seed * 1664525u + 1013904223u;
  int v = ((x + 3 * t) * 2 + (y - t)) & 0xff;
  const int bx = (40 + 7 * t) % 600, by = (60 + 3 * t) % 460;
  if (x >= bx && x < bx + 96 && y >= by && y < by + 80) v = 255 - v;
  v += (int)(seed >> 29) - 4;
  return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

std::vector<uint8_t> Picture(const Case &c, int t, int *pitch) {
  const int w = c.width, h = c.height;
  uint32_t seed = 12345u + 7u * t;
  std::vector<uint8_t> y((size_t)w * h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) y[(size_t)j * w + i] = Luma(i, j, t, seed);
  auto cb = [&](int i, int j) { return (uint8_t)(128 + ((i * 3 + t * 5) & 63) - 32); };
  auto cr = [&](int i, int j) { return (uint8_t)(128 + ((j * 2 - t * 3) & 63) - 32); };
  std::vector<uint8_t> out;
  if (c.format == M2V_FMT_I420) {
    *pitch = w;
    out = y;
    for (int j = 0; j < h / 2; ++j)
      for (int i = 0; i < w / 2; ++i) out.push_back(cb(i, j));
    for (int j = 0; j < h / 2; ++j)
      for (int i = 0; i < w / 2; ++i) out.push_back(cr(i, j));
  } else if (c.format == M2V_FMT_YUY2) {
    *pitch = w * 2;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; i += 2) {
        out.push_back(y[(size_t)j * w + i]);
        out.push_back(cb(i / 2, j / 2));
        out.push_back(y[(size_t)j * w + i + 1]);
        out.push_back(cr(i / 2, j / 2));
      }
  } else { // M2V_FMT_RGB24
    *pitch = w * 3;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const uint8_t l = y[(size_t)j * w + i];
        out.push_back(l);
        out.push_back(cb(i / 2, j / 2) ^ (l >> 2));
        out.push_back(cr(i / 2, j / 2));
      }
  }
  return out;
}

uint64_t Fnv1a(const std::vector<uint8_t> &b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t v : b) h = (h ^ v) * 1099511628211ull;
  return h;
}

// The feature word: every feature off for the plain path, else the probe's
// (or the word the caller set).
bool Encode(const Case &c, std::vector<uint8_t> *stream, int64_t word = -1) {
  CPUCheckTestOverride features(c.plain ? 0 : word);
  Out out;
  t_OutputCallback cb{&out, 0, Collect, 0};
  t_SourceDesc src{0x10, 0xe};
  t_DestDesc dst{0x10, 0x6e, &cb};
  CM2VEnc enc;
  if (enc.Open(&src, &dst) != 0) return false;
  enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, c.format);
  enc.SetParam(M2VENC_PARAM_WIDTH, c.width);
  enc.SetParam(M2VENC_PARAM_HEIGHT, c.height);
  enc.SetParam(M2VENC_PARAM_FRAME_RATE_CODE, 3);
  enc.SetParam(M2VENC_PARAM_BIT_RATE, c.kbits);
  enc.SetParam(M2VENC_PARAM_GOP_SIZE, c.N);
  enc.SetParam(M2VENC_PARAM_REF_DISTANCE, c.M);
  if (c.mpeg1) enc.SetParam(M2VENC_PARAM_MPEG2, 0);
  if (c.layout) enc.SetParam(M2VENC_PARAM_GOP_LAYOUT, c.layout);
  if (c.fields) enc.SetParam(M2VENC_PARAM_FRAME_PICTURES, 0);
  if (c.rate_mode) enc.SetParam(M2VENC_PARAM_RATE_MODE, c.rate_mode);
  enc.SetParam(M2VENC_PARAM_REPEAT_SEQ_HEADER, c.repeat_seq);
  bool ok = enc.Start() == 0;
  // With repeats, every third picture is put twice: the second copy is a
  // repeated picture that the encoder codes on its fast path.
  for (int t = 0, put = 0; ok && put < c.frames; ++t) {
    int pitch = 0;
    const std::vector<uint8_t> pic = Picture(c, t, &pitch);
    const unsigned rep = (c.repeats && t % 3 == 1 && put + 1 < c.frames) ? 2 : 1;
    ok = enc.PutFrame(pic.data(), c.format, rep, c.width, c.height, pitch, 40000LL * put, 40000) == 0;
    put += (int)rep;
  }
  ok = enc.Stop() == 0 && ok;
  enc.Close();
  *stream = std::move(out.bytes);
  return ok;
}

// Recorded from the encoder before the kernel registry and core rework
// (the same on x86_64 and i386).
const Case kCases[] = {
    {"I420_IBBP_N15", M2V_FMT_I420, 720, 576, 20, 15, 3, 6000, false, false, 0x8e99b549087b5bc3ull},
    {"I420_IBBP_N15_Plain", M2V_FMT_I420, 720, 576, 20, 15, 3, 6000, false, true, 0x68e5d0e6acdb81a5ull},
    {"I420_IP_N12", M2V_FMT_I420, 720, 576, 16, 12, 1, 4000, false, false, 0x93fa9d7f9c9edbf3ull},
    {"I420_IP_N12_Plain", M2V_FMT_I420, 720, 576, 16, 12, 1, 4000, false, true, 0x04782f0637aa124full},
    {"I420_IntraOnly", M2V_FMT_I420, 352, 288, 8, 1, 1, 3000, false, false, 0xacfbd72680846f3eull},
    {"I420_IntraOnly_Plain", M2V_FMT_I420, 352, 288, 8, 1, 1, 3000, false, true, 0x03ace4ad420c76acull},
    {"YUY2_IBBP_Mpeg1", M2V_FMT_YUY2, 352, 288, 16, 12, 3, 1150, true, false, 0x50543a142114d5d9ull},
    {"YUY2_IBBP_Mpeg1_Plain", M2V_FMT_YUY2, 352, 288, 16, 12, 3, 1150, true, true, 0xbd08d97a57030b7bull},
    {"RGB24_IBBP", M2V_FMT_RGB24, 720, 480, 12, 15, 3, 8000, false, false, 0x48bddf0496cb03c3ull},
    {"RGB24_IBBP_Plain", M2V_FMT_RGB24, 720, 480, 12, 15, 3, 8000, false, true, 0x2a0eb2d5bf6e12eaull},
    // Recorded before the commit, the GOP planning and the picture set-up
    // were reworked.
    {"I420_Layout1_N6M2", M2V_FMT_I420, 352, 288, 23, 6, 2, 2000, false, false, 0xf979745960d4702aull, 1},
    {"I420_Layout1_N12M4_Plain", M2V_FMT_I420, 352, 288, 29, 12, 4, 2000, false, true, 0x3430f67ff290ecadull, 1},
    {"I420_Fields_IBBP", M2V_FMT_I420, 720, 576, 11, 12, 3, 5000, false, false, 0xc9283236415ac700ull, 0, true},
    {"I420_Fields_IBBP_Plain", M2V_FMT_I420, 720, 576, 11, 12, 3, 5000, false, true, 0x26f33503059f05b1ull, 0, true},
    {"I420_Repeats_IBBP", M2V_FMT_I420, 352, 288, 22, 9, 3, 2000, false, false, 0xcda93dbae6225147ull, 0, false, true},
    {"I420_Repeats_Fields", M2V_FMT_I420, 352, 288, 17, 6, 3, 2000, false, false, 0x921e106862c50065ull, 0, true, true},
    {"YUY2_FixedQ_OneSeqHeader", M2V_FMT_YUY2, 352, 288, 14, 15, 3, 2000, false, false, 0xa7348b510a1959b9ull, 0, false, false, 6, 0},
    {"YUY2_Vbr_Mpeg1_Layout1", M2V_FMT_YUY2, 352, 288, 19, 12, 3, 1150, true, false, 0x12e3ec7c2380c72full, 1, false, false, 1},
};

class StreamHashes : public ::testing::TestWithParam<Case> {};

TEST_P(StreamHashes, StreamIsByteIdentical) {
  const Case &c = GetParam();
  std::vector<uint8_t> stream;
  ASSERT_TRUE(Encode(c, &stream));
  ASSERT_GT(stream.size(), 1000u);
  const uint64_t h = Fnv1a(stream);
  if (getenv("BRASTEL_PRINT_STREAM_HASHES"))
    printf("HASH %s 0x%016llxull %zu\n", c.name, (unsigned long long)h, stream.size());
  EXPECT_EQ(h, c.hash) << c.name << " (" << stream.size() << " bytes)";
}

// A processor of MMX alone runs the plain transform family (the fixed-point
// one needs SSE2) with the raster block layout, and MMX forms elsewhere: its
// stream decodes cleanly, picture for picture, close to the plain one.
TEST(StreamMmxOnly, DecodesCleanlyNearThePlainStream) {
  REQUIRE_TOOL("ffmpeg");
  Case c = kCases[1];
  std::vector<uint8_t> plain, mmx;
  ASSERT_TRUE(Encode(c, &plain));
  c.plain = false;
  ASSERT_TRUE(Encode(c, &mmx, CPU_MMX));
  tu::TempDir t;
  std::vector<vdec::Picture> a, b;
  std::string log;
  for (auto *s : {&plain, &mmx}) {
    FILE *f = fopen(t.file(s == &mmx ? "mmx.m2v" : "plain.m2v").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(s->data(), 1, s->size(), f);
    fclose(f);
  }
  ASSERT_TRUE(vdec::DecodeFfmpeg(t.file("plain.m2v"), c.width, c.height, &a, &log)) << log;
  ASSERT_TRUE(vdec::DecodeFfmpeg(t.file("mmx.m2v"), c.width, c.height, &b, &log)) << log;
  ASSERT_EQ(a.size(), (size_t)c.frames);
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const double p = vdec::PsnrY(a[i].y.data(), b[i].y.data(), a[i].y.size());
    EXPECT_GT(p, 30.0) << "picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixed, StreamHashes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
