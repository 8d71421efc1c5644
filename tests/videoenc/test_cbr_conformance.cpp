// Constant-rate conformance: the host tool's streams at the format's own
// rates and frame rates, up to 20000 pictures, are run through a model of a
// decoder's video buffer built only from what the stream says: its bit rate,
// buffer size and frame rate from the sequence header, and the first
// picture's vbv_delay for the start. Bits arrive at the stated rate; every
// picture leaves one exact frame period after the one before. The buffer
// must neither overflow nor run dry, every vbv_delay must agree with that
// model, none may be 0xFFFF, and the stream must keep to the rate asked for.
// The stream is read from the tool's standard output as it is made, so the
// longest runs take no disk space.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-venc";

struct Case {
  const char *name;
  int kbits;
  bool mpeg1;
  const char *fps;
  int frames;
};

// What the decoder's model learns from the headers, and what it found.
struct Model {
  // From the stream.
  long double R = 0;    // bit/s
  long double B = 0;    // bits
  int64_t num = 0, den = 1; // frame rate num / den
  int level = -1;
  // Picture being followed.
  int64_t pictures = 0;
  bool havePicture = false;
  uint64_t picStart = 0, picCode = 0; // byte offsets: start of its headers, its start code
  int vbv = 0;
  bool inSlices = false;
  uint64_t segStart = 0;
  long double t0 = 0; // decoding time of the first picture, seconds
  // Findings.
  int ffff = 0, badDelay = 0, overflow = 0, underflow = 0;
  long double worstDelay = 0, hi = 0, lo = 1e30L;
  std::string first;

  void Note(const std::string &what) {
    if (first.empty()) first = what;
  }
  // Picture n, bytes [start, end), leaves at t0 + n periods.
  void Close(uint64_t end) {
    if (!havePicture) return;
    const int64_t n = pictures;
    const long double S = (long double)(picCode + 4) * 8; // bits up to the end of its start code
    if (n == 0) t0 = S / R + vbv / 90000.0L;
    const long double tn = t0 + (long double)n * den / num;
    const long double arrived = R * tn;
    const long double before = arrived - (long double)picStart * 8; // its bits and those after it
    const long double size = (long double)(end - picStart) * 8;
    hi = std::max(hi, before);
    lo = std::min(lo, before - size);
    const long double slack = R / 90000; // one tick of the first picture's rounding
    if (before > B + slack) {
      overflow++;
      Note("overflow at picture " + std::to_string(n));
    }
    if ((long double)end * 8 > arrived + slack) {
      underflow++;
      Note("underflow at picture " + std::to_string(n));
    }
    if (vbv == 0xFFFF) ffff++;
    const long double expect = (tn - S / R) * 90000;
    const long double dev = std::fabs(expect - vbv);
    worstDelay = std::max(worstDelay, dev);
    if (dev > 30) {
      badDelay++;
      Note("vbv_delay " + std::to_string(vbv) + " against " + std::to_string((double)expect) + " at picture " +
           std::to_string(n));
    }
    pictures++;
    havePicture = false;
  }
};

// Byte-wise start-code walk over the stream as it arrives.
struct Walker {
  Model m;
  uint64_t pos = 0, total = 0;
  uint32_t window = 0xFFFFFFFF;
  int code = -1;      // start code being read, -1 outside
  uint64_t codePos = 0;
  uint8_t body[12];
  int have = 0;
  bool seqSeen = false;
  int frcCode = 0;

  void StartCode(int c, uint64_t at) {
    const bool slice = c >= 1 && c <= 0xAF;
    if (!slice && c != 0xB5 && c != 0xB2 && m.inSlices) {
      m.Close(at);
      m.segStart = at;
      m.inSlices = false;
    }
    if (slice) m.inSlices = true;
  }
  void Body() { // the bytes after a start code are in
    if (code == 0xB3 && have >= 8 && !seqSeen) {
      seqSeen = true;
      frcCode = body[3] & 15;
      const uint32_t br = ((uint32_t)body[4] << 10) | ((uint32_t)body[5] << 2) | (body[6] >> 6);
      const uint32_t vbv = ((uint32_t)(body[6] & 0x1F) << 5) | (body[7] >> 3);
      m.R = (long double)br * 400;
      m.B = (long double)vbv * 16384; // MPEG-2 extension bits: none below 1024 units
      static const int kNum[9] = {0, 24000, 24, 25, 30000, 30, 50, 60000, 60};
      static const int kDen[9] = {1, 1001, 1, 1, 1001, 1, 1, 1001, 1};
      m.num = kNum[frcCode];
      m.den = kDen[frcCode];
    }
    if (code == 0xB5 && have >= 2 && (body[0] >> 4) == 1 && m.level < 0) m.level = body[1] >> 4;
    if (code == 0 && have >= 4) {
      m.havePicture = true;
      m.picStart = m.pictures == 0 ? 0 : m.segStart;
      m.picCode = codePos;
      m.vbv = ((body[1] & 7) << 13) | (body[2] << 5) | (body[3] >> 3);
    }
  }
  void Feed(const uint8_t *d, size_t n) {
    for (size_t i = 0; i < n; i++, pos++) {
      const uint8_t b = d[i];
      if (code >= 0 && have < (int)sizeof body) {
        body[have++] = b;
        if (have == (int)sizeof body) {
          Body();
          code = -1;
        }
      }
      window = (window << 8) | b;
      if ((window & 0xFFFFFF00u) == 0x00000100u) {
        if (code >= 0) Body();
        code = b;
        codePos = pos - 3;
        have = 0;
        StartCode(code, codePos);
      }
    }
  }
  void End() {
    if (code >= 0) Body();
    total = pos;
    m.Close(pos);
  }
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
class CbrConformance : public ::testing::TestWithParam<Case> {};

TEST_P(CbrConformance, DecoderBufferFollowsTheStream) {
  const Case &c = GetParam();
  const std::string cmd = tu::Q(kTool) + " -q -s 128x96 -r " + c.fps + " --frames " + std::to_string(c.frames) +
                          " -b " + std::to_string(c.kbits) + (c.mpeg1 ? " --mpeg1" : "") + " -o -";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  Walker w;
  std::vector<uint8_t> buf(1 << 16);
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), p)) > 0) w.Feed(buf.data(), got);
  ASSERT_EQ(pclose(p), 0) << cmd;
  w.End();
  const Model &m = w.m;
  ASSERT_GT(m.R, 0);
  ASSERT_GT(m.B, 0);
  ASSERT_GT(m.num, 0);
  EXPECT_EQ(m.pictures, c.frames);
  EXPECT_EQ(m.R, (long double)c.kbits * 1000) << "the header's bit rate is the one asked for";
  const long double seconds = (long double)m.pictures * m.den / m.num;
  const long double rate = w.total * 8 / seconds;
  printf("%s: %lld pictures, %.0f bit/s (%+.3f%%), occupancy %.0f..%.0f of %.0f, worst vbv_delay %.2f ticks off\n",
         c.name, (long long)m.pictures, (double)rate, (double)(100 * (rate - m.R) / m.R), (double)m.lo, (double)m.hi,
         (double)m.B, (double)m.worstDelay);
  EXPECT_EQ(m.ffff, 0);
  EXPECT_EQ(m.overflow, 0) << m.first;
  EXPECT_EQ(m.underflow, 0) << m.first;
  EXPECT_EQ(m.badDelay, 0) << m.first;
  EXPECT_LE(m.hi, m.B + m.R / 90000);
  EXPECT_GE(m.lo, -m.R / 90000);
  EXPECT_NEAR((double)rate, (double)m.R, 0.02 * (double)m.R);
  if (!c.mpeg1) EXPECT_EQ(m.level, c.fps[0] == '5' ? 6 : 8);
}

// The drift of a rounded frame period shows at 23.976 and 59.94 frames/s, so
// those run to 20000 pictures; the exact rates run shorter.
const Case kCases[] = {
    {"Mpeg1_1150_23976", 1150, true, "23.976", 20000}, {"Mpeg1_1150_25", 1150, true, "25", 3000},
    {"Mpeg1_1150_2997", 1150, true, "29.97", 6000},    {"Mpeg1_1150_5994", 1150, true, "59.94", 20000},
    {"R1500_23976", 1500, false, "23.976", 20000},     {"R1500_25", 1500, false, "25", 3000},
    {"R1500_2997", 1500, false, "29.97", 6000},        {"R1500_5994", 1500, false, "59.94", 20000},
    {"R3000_23976", 3000, false, "23.976", 20000},     {"R3000_25", 3000, false, "25", 3000},
    {"R3000_2997", 3000, false, "29.97", 6000},        {"R3000_5994", 3000, false, "59.94", 20000},
    {"R6000_23976", 6000, false, "23.976", 6000},      {"R6000_25", 6000, false, "25", 3000},
    {"R6000_2997", 6000, false, "29.97", 6000},        {"R6000_5994", 6000, false, "59.94", 20000},
    {"R9800_23976", 9800, false, "23.976", 6000},      {"R9800_25", 9800, false, "25", 3000},
    {"R9800_2997", 9800, false, "29.97", 6000},        {"R9800_5994", 9800, false, "59.94", 6000},
    {"R15000_23976", 15000, false, "23.976", 6000},    {"R15000_25", 15000, false, "25", 3000},
    {"R15000_2997", 15000, false, "29.97", 6000},      {"R15000_5994", 15000, false, "59.94", 6000},
};
INSTANTIATE_TEST_SUITE_P(Rates, CbrConformance, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A rate whose bits per picture exceed the buffer cannot be followed by any
// decoder: the tool refuses it with the encoder's reason.
TEST(CbrConformance, ImpossibleRateIsRefused) {
  tu::TempDir t;
  std::string log;
  // 112 x 16384 bits hold 1835008; at 23.976 frames/s, 45000 kbit/s bring
  // 1876876 bits per picture.
  EXPECT_NE(tu::Run(tu::Q(kTool) + " -q -s 128x96 -r 23.976 --frames 10 -b 45000 -o " + tu::Q(t.file("o.m2v")), &log),
            0);
  EXPECT_NE(log.find("more than the video buffer holds"), std::string::npos) << log;
  EXPECT_EQ(tu::Run(tu::Q(kTool) + " -q -s 128x96 -r 23.976 --frames 10 -b 40000 -o " + tu::Q(t.file("o.m2v")), &log),
            0)
      << log;
}
} // namespace
