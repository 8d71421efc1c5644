// The Super Video CD scan offsets that the encoder reserves: in every I
// picture and only there, right after its coding extension, with every
// offset still unknown; none unless asked for; and a stream that decodes
// cleanly either way.
// judge: ffmpeg
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/vsrc.h"

namespace {
const uint8_t kReserved[] = {0x00, 0x00, 0x01, 0xB2, 0x10, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// SVCD picture size and rate, a 12-picture GOP with two B pictures between
// references.
std::vector<uint8_t> Encode(const std::string &path, int frames, bool reserve) {
  CM2VEnc enc;
  t_SourceDesc s{M2V_SRC_PUTFRAME, 0xe};
  t_DestDesc d{0x1, 0x6e, path.c_str()};
  EXPECT_EQ(enc.Open(&s, &d), 0);
  const int w = 480, h = 576;
  enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, M2V_FMT_I420);
  enc.SetParam(M2VENC_PARAM_WIDTH, w);
  enc.SetParam(M2VENC_PARAM_HEIGHT, h);
  enc.SetParam(M2VENC_PARAM_FRAME_RATE_CODE, 3);
  enc.SetParam(M2VENC_PARAM_BIT_RATE, 2441); // 2500 kbit/s of 1000 bit/s
  enc.SetParam(M2VENC_PARAM_GOP_SIZE, 12);
  enc.SetParam(M2VENC_PARAM_REF_DISTANCE, 3);
  enc.SetParam(M2VENC_PARAM_LEVEL, 8);
  if (reserve) EXPECT_EQ(enc.SetScanOffsetUserData(1), 0);
  EXPECT_EQ(enc.Start(), 0);
  // Not while a sequence is being coded.
  EXPECT_EQ(enc.SetScanOffsetUserData(0), -1);
  std::vector<uint8_t> pic((size_t)w * h * 3 / 2);
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pic[(size_t)y * w + x] = (uint8_t)((x + 2 * y + 3 * f) & 0xFF);
    std::memset(pic.data() + w * h, 128, (size_t)w * h / 2);
    enc.PutFrame(pic.data(), M2V_FMT_I420, 1, w, h, w, 40000LL * f, 40000);
  }
  EXPECT_EQ(enc.Stop(), 0);
  EXPECT_EQ(enc.Close(), 0);
  return tu::ReadFile(path);
}

struct Picture {
  int type = 0;
  size_t ext_end = 0; // where the start code after the coding extension begins
  bool reserved = false;
};

// Every picture with its coding type and what follows its coding extension.
std::vector<Picture> Pictures(const std::vector<uint8_t> &s) {
  std::vector<size_t> codes;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) codes.push_back(i);
  std::vector<Picture> out;
  for (size_t k = 0; k + 2 < codes.size(); ++k) {
    const size_t at = codes[k];
    if (s[at + 3] != 0x00) continue;
    Picture p;
    p.type = (s[at + 5] >> 3) & 7;
    const size_t ext = codes[k + 1];
    EXPECT_EQ(s[ext + 3], 0xB5);
    EXPECT_EQ(s[ext + 4] >> 4, 8) << "coding extension after picture " << out.size();
    p.ext_end = codes[k + 2];
    p.reserved = p.ext_end + sizeof kReserved <= s.size() &&
                 std::memcmp(s.data() + p.ext_end, kReserved, sizeof kReserved) == 0;
    out.push_back(p);
  }
  return out;
}

size_t Count(const std::vector<uint8_t> &s, uint8_t code) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == code) ++n;
  return n;
}
} // namespace

TEST(ScanOffsets, ReservedInEveryIPictureAndNowhereElse) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  const std::string path = dir.file("svcd.m2v");
  const std::vector<uint8_t> s = Encode(path, 30, true);
  const std::vector<Picture> pics = Pictures(s);
  ASSERT_EQ(pics.size(), 30u);
  size_t intra = 0;
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].reserved, pics[i].type == I_TYPE) << "picture " << i << " type " << pics[i].type;
    if (pics[i].type == I_TYPE) ++intra;
  }
  EXPECT_EQ(intra, 3u);
  EXPECT_EQ(Count(s, 0xB2), intra);
  std::string err;
  EXPECT_EQ(tu::Run("ffmpeg -v error -xerror -i " + tu::Q(path) + " -f null -", &err), 0) << err;
  EXPECT_EQ(err, "");
}

TEST(ScanOffsets, NoneUnlessAskedAndOpenForgetsTheSwitch) {
  tu::TempDir dir;
  EXPECT_EQ(Count(Encode(dir.file("a.m2v"), 13, false), 0xB2), 0u);
  Encode(dir.file("b.m2v"), 13, true);
  // A new encoder starts without the previous one's switch.
  EXPECT_EQ(Count(Encode(dir.file("c.m2v"), 13, false), 0xB2), 0u);
  CM2VEnc closed;
  EXPECT_EQ(closed.SetScanOffsetUserData(1), -1);
}
