// The front's WAV header reader on the shapes files come in: the canonical
// 44 bytes the recorder passes, extensible formats, extra chunks, streamed
// sizes, and lengths that claim more than there is. Every case gives a
// clear result; none reads outside the bytes given or allocates by a length
// from the file.
#include <gtest/gtest.h>

#include <cstring>

#include "audioenc/mpega.h"
#include "tests/audioenc/wav_fixture.h"

namespace {
using namespace wavfix;

struct WaveCase {
  const char *name;
  std::string bytes;
  int result;
  int used = 0;          // bytes before the samples, when accepted
  int32_t data_size = 0; // as the record receives it
  int32_t rate = 44100;
};

class AencWave : public ::testing::TestWithParam<WaveCase> {};

TEST_P(AencWave, HeaderGivesAClearResult) {
  const WaveCase &c = GetParam();
  mpega_close(1);
  ASSERT_EQ(mpega_open(nullptr), 1);
  MPEGA_PARAM_INFO_T info;
  std::memset(&info, 0, sizeof(info));
  int used = -1;
  // An exact-size heap copy, so that a read past the bytes given is caught
  // by the address checker.
  std::vector<uint8_t> h(c.bytes.begin(), c.bytes.end());
  EXPECT_EQ(mpega_init_wave(1, &info, h.data(), (int)h.size(), &used), c.result);
  if (c.result == 0) {
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(info.data_size, c.data_size);
    EXPECT_EQ(info.sampling_rate, c.rate);
    EXPECT_EQ(info.sample_width, 16);
    EXPECT_EQ(info.wave_flag, 1);
  } else {
    EXPECT_EQ(used, -1) << "nothing is reported for a refused header";
  }
  mpega_close(1);
}

std::vector<WaveCase> Cases() {
  const std::string fmt = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
  const std::string data = Chunk("data", std::string(4608, '\x01'));
  const std::string list = Chunk("LIST", "INFOISFT" + Le32(14) + "Lavf59.27.100");
  const std::string fact = Chunk("fact", Le32(1152));
  return {
      {"Canonical", Riff(fmt + data), 0, 44, 4608},
      {"CanonicalFirst44", Riff(fmt + data).substr(0, 44), 0, 44, 4608},
      {"Mono32k", Riff(Chunk("fmt ", FmtBody(1, 1, 32000, 16)) + data), 0, 44, 4608, 32000},
      {"LowRate", Riff(Chunk("fmt ", FmtBody(1, 2, 22050, 16)) + data), 0, 44, 4608, 22050},
      {"HugeFmt", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16), 0xFFFFFFF0u) + data), -22},
      {"HugeFmtAlone", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16), 0xFFFFFFF0u)).substr(0, 44), -22},
      {"FmtTooShort", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16).substr(0, 14)) + data), -22},
      {"LongerFmt", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16) + Le16(0)) + data), 0, 46, 4608},
      {"Extensible", Riff(Chunk("fmt ", ExtensibleBody(1, 2, 44100, 16)) + data), 0, 68, 4608},
      {"ExtensibleShort", Riff(Chunk("fmt ", ExtensibleBody(1, 2, 44100, 16).substr(0, 24)) + data), -22},
      {"ExtensibleFloat", Riff(Chunk("fmt ", ExtensibleBody(3, 2, 44100, 32)) + data), -22},
      {"ListAndFact", Riff(fmt + list + fact + data), 0, 44 + 34 + 12, 4608},
      {"ChunkBeforeFmt", Riff(Chunk("JUNK", std::string(28, '\0')) + fmt + data), 0, 44 + 36, 4608},
      {"OddChunkPadded", Riff(fmt + Chunk("odd ", "abc") + data), 0, 44 + 12, 4608},
      {"HugeList", Riff(fmt + Chunk("LIST", "INFO", 0xFFFFFFF0u) + data), -22},
      {"DataBeyondTheBytes", Riff(fmt + list), -22},
      {"DataBeforeFmt", Riff(data + fmt), -22},
      {"NoFmt", Riff(list + data), -22},
      {"Streamed", Riff(fmt + Chunk("data", std::string(4608, '\x01'), 0xFFFFFFFFu), 0xFFFFFFFFu), 0, 44, -1},
      {"DataLargerThanFile", Riff(fmt + Chunk("data", std::string(100, '\x01'), 1000000)), 0, 44, 1000000},
      {"EightBit", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 8)) + data), -22},
      {"TwentyFourBit", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 24)) + data), -22},
      {"Float", Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 32)) + data), -22},
      {"SixChannels", Riff(Chunk("fmt ", FmtBody(1, 6, 44100, 16)) + data), -22},
      {"NotRiff", "RIFX" + Riff(fmt + data).substr(4), -22},
      {"Truncated", Riff(fmt + data).substr(0, 43), -22},
  };
}

INSTANTIATE_TEST_SUITE_P(Shapes, AencWave, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
