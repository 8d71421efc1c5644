// Closed-caption user data: the buffer's rules, the encoder object's
// input, and the bytes after every GOP header of a real stream.
// judge: ffmpeg
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"
#include "videoenc/line21data.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/vsrc.h"

namespace {
std::vector<uint8_t> Unit(uint8_t a, uint8_t b) { return {0xFF, a, b, 0xFE, 0x00, 0x00}; }

// Runs the encoder over `frames` generated pictures, handing it captions
// through `feed` once its encode thread is up; returns the stream.
std::vector<uint8_t> Encode(const std::string &path, int frames, int gop,
                            const std::function<void(CM2VEnc &)> &feed) {
  CM2VEnc enc;
  t_SourceDesc s{M2V_SRC_PUTFRAME, 0xe};
  t_DestDesc d{0x1, 0x6e, path.c_str()};
  EXPECT_EQ(enc.Open(&s, &d), 0);
  const int w = 176, h = 144;
  enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, M2V_FMT_I420);
  enc.SetParam(M2VENC_PARAM_WIDTH, w);
  enc.SetParam(M2VENC_PARAM_HEIGHT, h);
  enc.SetParam(M2VENC_PARAM_BIT_RATE, 1500);
  enc.SetParam(M2VENC_PARAM_GOP_SIZE, gop);
  enc.SetParam(M2VENC_PARAM_REF_DISTANCE, 1);
  EXPECT_EQ(enc.Start(), 0);
  feed(enc);
  std::vector<uint8_t> pic((size_t)w * h * 3 / 2);
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pic[(size_t)y * w + x] = (uint8_t)((x + 2 * y + 3 * f) & 0xFF);
    std::memset(pic.data() + w * h, 128, (size_t)w * h / 2);
    enc.PutFrame(pic.data(), M2V_FMT_I420, 1, w, h, w, 40LL * f, 40);
  }
  EXPECT_EQ(enc.Stop(), 0);
  EXPECT_EQ(enc.Close(), 0);
  return tu::ReadFile(path);
}

std::vector<size_t> Find(const std::vector<uint8_t> &s, const std::vector<uint8_t> &pat) {
  std::vector<size_t> at;
  for (size_t i = 0; i + pat.size() <= s.size(); ++i)
    if (std::memcmp(s.data() + i, pat.data(), pat.size()) == 0) at.push_back(i);
  return at;
}
} // namespace

TEST(Line21, ParityAndBufferRules) {
  EXPECT_EQ(CLine21Data::OddParity(0x14), 0x94);
  EXPECT_EQ(CLine21Data::OddParity(0x2C), 0x2C);
  EXPECT_EQ(CLine21Data::OddParity(0x80), 0x80);
  EXPECT_EQ(CLine21Data::OddParity(0x00), 0x80);

  CLine21Data b;
  // Units at 0, 40, 80, 120; a GOP of two pictures at 80 takes 0 and 40.
  for (int u = 0; u < 4; ++u) {
    auto v = Unit((uint8_t)u, 0);
    ASSERT_TRUE(b.SetData(v.data(), 6, 40 * u, 40));
  }
  const uint8_t *out;
  int n = 2;
  b.GetData(&out, 80, &n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(out, b.data);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[7], 1);
  b.Consume(n);
  EXPECT_EQ(b.m_nLength, 12);
  EXPECT_EQ(b.times[0], 80);
  EXPECT_EQ(b.times[1], 120);

  // Old units are skipped and removed.
  CLine21Data c;
  auto v = Unit(1, 2);
  c.SetData(v.data(), 6, 0, 40);
  c.SetData(v.data(), 6, 40, 40);
  n = 3;
  c.GetData(&out, 200, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(c.skipped, 2);
  c.Consume(0);
  EXPECT_FALSE(c.HasData());

  // An odd number of triplets is padded; data that would not fit is refused.
  CLine21Data d;
  const uint8_t one[3] = {0xFC, 0x11, 0x22};
  ASSERT_TRUE(d.SetData(one, 3, 5, 10));
  EXPECT_EQ(d.m_nLength, 6);
  EXPECT_EQ(d.data[3], 0xFE);
  EXPECT_EQ(d.data[4], 0x80);
  EXPECT_EQ(d.data[5], 0x80);
  std::vector<uint8_t> big(1194, 0xFF);
  EXPECT_FALSE(d.SetData(big.data(), 1194, 0, 1));
  EXPECT_EQ(d.m_nLength, 6);
  std::vector<uint8_t> fits(1188, 0xFF);
  EXPECT_TRUE(d.SetData(fits.data(), 1188, 0, 1));
  EXPECT_FALSE(d.SetData(v.data(), 6, 0, 1));
  EXPECT_FALSE(d.SetData(one, 2, 0, 1)); // not whole triplets
}

TEST(Line21, EncoderInputCases) {
  CM2VEnc enc;
  const uint8_t pair[2] = {0x14, 0x2C};
  // No encode thread, no buffer.
  EXPECT_EQ(enc.PutLine21Data(pair, 2, 0, 0, 40), 0);
  enc.ClearLine21Data();
  tu::TempDir dir;
  Encode(dir.file("a.m2v"), 3, 15, [&](CM2VEnc &e) {
    EXPECT_EQ(e.PutLine21Data(pair, 2, 0, 0, 40), 1);
    EXPECT_EQ(e.PutLine21Data(pair, 3, 0, 0, 40), 0);
    std::vector<uint8_t> blk(15, 0);
    blk[8] = 0x80;
    EXPECT_EQ(e.PutLine21Data(blk.data(), 15, 1, 0, 40), 1);
    std::vector<uint8_t> b12(12, 0);
    b12[8] = 0x80;
    EXPECT_EQ(e.PutLine21Data(b12.data(), 12, 1, 0, 40), 1);
    b12[8] = 0;
    EXPECT_EQ(e.PutLine21Data(b12.data(), 12, 1, 0, 40), 1); // nothing stored
    EXPECT_EQ(e.PutLine21Data(blk.data(), 9, 1, 0, 40), 0);
    EXPECT_EQ(e.PutLine21Data(blk.data(), 14, 1, 0, 40), 0);
    EXPECT_EQ(e.PutLine21Data(nullptr, 2, 0, 0, 40), 0);
    e.ClearLine21Data();
  });
  EXPECT_EQ(enc.PutLine21Data(pair, 2, 0, 0, 40), 0);
}

TEST(Line21, UserDataAfterEachGopHeader) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  const uint8_t pair[2] = {0x14, 0x2C};
  // One caption pair per GOP: the first at time 0, the second inside the
  // second GOP's window only (the first GOP's window ends at 6 x 40).
  auto s = Encode(dir.file("cc.m2v"), 12, 6, [&](CM2VEnc &e) {
    ASSERT_EQ(e.PutLine21Data(pair, 2, 0, 0, 40), 1);
    ASSERT_EQ(e.PutLine21Data(pair, 2, 0, 280, 40), 1);
  });
  if (getenv("V3_KEEP")) tu::WriteFile("/tmp/v3cc.m2v", s.data(), s.size());
  const std::vector<uint8_t> want = {0x00, 0x00, 0x01, 0xB2, 0x43, 0x43, 0x01, 0xF8,
                                     0xC2, 0xFF, 0x94, 0x2C, 0xFE, 0x00, 0x00};
  auto gops = Find(s, {0x00, 0x00, 0x01, 0xB8});
  auto ud = Find(s, want);
  ASSERT_EQ(gops.size(), 2u);
  ASSERT_EQ(ud.size(), 2u);
  // Each block follows its GOP header (8 bytes) directly.
  for (int g = 0; g < 2; ++g) EXPECT_EQ(ud[g], gops[g] + 8) << g;
  // The stream still decodes, and the analyser sees the user data.
  std::string out;
  EXPECT_EQ(tu::Run("ffmpeg -v error -xerror -err_detect explode -f mpegvideo -i " + tu::Q(dir.file("cc.m2v")) +
                        " -f null -",
                    &out),
            0)
      << out;
  out.clear();
  tu::Run("ffmpeg -v trace -f mpegvideo -i " + tu::Q(dir.file("cc.m2v")) +
              " -c:v copy -bsf:v trace_headers -f null - 2>&1 | grep -E 'Group of Pictures|User Data' ",
          &out);
  // GOP header, then user data, twice.
  size_t g1 = out.find("Group of Pictures"), u1 = out.find("User Data", g1);
  ASSERT_NE(g1, std::string::npos) << out;
  ASSERT_NE(u1, std::string::npos) << out;
  size_t g2 = out.find("Group of Pictures", u1), u2 = out.find("User Data", g2);
  EXPECT_NE(g2, std::string::npos) << out;
  EXPECT_NE(u2, std::string::npos) << out;

  // Without captions no user data at all.
  auto plain = Encode(dir.file("none.m2v"), 6, 6, [](CM2VEnc &) {});
  EXPECT_TRUE(Find(plain, {0x00, 0x00, 0x01, 0xB2}).empty());
}

// Captions given from another thread while encoders start and stop: the
// caption operations reach the process-wide buffer, which is never used
// after the encode thread deleted it (the sanitizer build would see it);
// calls without a buffer are refused.
TEST(Line21, CaptionsRacingStartAndStop) {
  tu::TempDir dir;
  std::atomic<bool> done{false};
  std::atomic<int> stored{0}, refused{0};
  std::thread feeder([&] {
    CM2VEnc any; // the operations do not depend on the object
    const uint8_t pair[2] = {0x14, 0x2C};
    for (int64_t t = 0; !done.load(); t += 40) {
      (any.PutLine21Data(pair, 2, 0, t, 40) ? stored : refused)++;
      if ((t & 0xFF) == 0) any.ClearLine21Data();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 4; ++round) Encode(dir.file("race.m2v"), 4, 2, [](CM2VEnc &) {});
  done.store(true);
  feeder.join();
  EXPECT_GT(stored.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

// Caller times and steps at the ends of the 64-bit range saturate instead of
// overflowing (the sanitizer build halts on signed overflow).
TEST(Line21, TimeArithmeticSaturates) {
  const int64_t big = int64_t(1) << 62;
  struct Row {
    int64_t time, step, t;
    int n;
  } rows[] = {
      {INT64_MAX - 10, big, INT64_MAX, 3},
      {INT64_MIN + 10, -big, INT64_MIN, 3},
      {0, big, 0, INT_MAX},
      {0, INT64_MIN, 0, 2},
      {INT64_MAX, INT64_MAX, INT64_MIN, INT_MAX},
      {0, 40, 0, INT_MIN},
  };
  for (const Row &r : rows) {
    CLine21Data b;
    std::vector<uint8_t> v(36, 0x80); // six units
    ASSERT_TRUE(b.SetData(v.data(), (int)v.size(), r.time, r.step));
    for (int u = 1; u < 6; ++u) {
      if (r.step > 0) EXPECT_GE(b.times[u], b.times[u - 1]) << "times must not wrap";
      if (r.step < 0) EXPECT_LE(b.times[u], b.times[u - 1]) << "times must not wrap";
    }
    const uint8_t *out = nullptr;
    int n = r.n;
    b.GetData(&out, r.t, &n);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 6);
    b.Consume(n);
  }
}

// Once Start has returned the buffer takes captions; when it is full the
// next caption is refused at once, and nothing held is lost.
TEST(Line21, FullBufferRefusesAtOnce) {
  tu::TempDir dir;
  const uint8_t pair[2] = {0x14, 0x2C};
  int stored = 0, refused = 0;
  auto s = Encode(dir.file("full.m2v"), 2, 15, [&](CM2VEnc &e) {
    // No picture has been given yet, so the encode thread consumes nothing.
    for (int i = 0; i < 250; ++i) (e.PutLine21Data(pair, 2, 0, 0, 40) ? stored : refused)++;
  });
  EXPECT_EQ(stored, CLine21Data::kBytes / 6 - 1);
  EXPECT_EQ(refused, 250 - stored);
  EXPECT_FALSE(Find(s, {0x00, 0x00, 0x01, 0xB2, 0x43, 0x43}).empty());
}

// The host tool gives each caption once and says how many did not fit.
TEST(Line21, ToolReportsDroppedCaptions) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "0 14 2c\n";
  ASSERT_TRUE(tu::WriteFile(dir.file("cc.txt"), lines.data(), lines.size()));
  std::string out;
  const std::string tool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-venc";
  ASSERT_EQ(tu::Run(tool + " -q -s 176x144 --frames 30 -b 1500 --captions " + tu::Q(dir.file("cc.txt")) +
                        " -o " + tu::Q(dir.file("cc.m2v")) + " 2>&1",
                    &out),
            0)
      << out;
  EXPECT_NE(out.find("101 of 300 captions dropped"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(tu::Run("ffmpeg -v error -xerror -f mpegvideo -i " + tu::Q(dir.file("cc.m2v")) + " -f null - 2>&1",
                    &out),
            0)
      << out;
  EXPECT_EQ(out, "");
}
