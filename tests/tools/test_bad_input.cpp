// The host tools meet bad input with a clear message and a failing exit
// status, never a crash and never a "success" that wrote nothing useful.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {
std::string Tool(const std::string &name) { return std::string(BRASTEL_BINARY_DIR) + "/tools/" + name; }

void Put(const std::string &path, const std::string &bytes) {
  ASSERT_TRUE(tu::WriteFile(path, bytes.data(), bytes.size()));
}

std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string Le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

// A RIFF WAVE header for the given format fields and a data chunk of n bytes.
std::string Wav(uint16_t format, uint16_t channels, uint16_t bits, uint32_t n) {
  const uint32_t rate = 44100;
  const uint16_t align = uint16_t(channels * bits / 8);
  return "RIFF" + Le32(36 + n) + "WAVEfmt " + Le32(16) + Le16(format) + Le16(channels) + Le32(rate) +
         Le32(rate * align) + Le16(align) + Le16(bits) + "data" + Le32(n) + std::string(n, '\0');
}

struct Case {
  const char *name;
  std::string file;     // written to IN before the run
  std::string command;  // IN and OUT stand for the input and output paths
  std::string message;  // expected on stderr
  const char *in_name = "in.y4m"; // the tools tell inputs apart by their names
};

class BadInput : public ::testing::TestWithParam<Case> {};

TEST_P(BadInput, FailsWithAMessage) {
  const Case &c = GetParam();
  tu::TempDir dir;
  const std::string in = dir.file(c.in_name), out = dir.file("out");
  if (!c.file.empty()) Put(in, c.file);
  std::string cmd = c.command;
  for (auto [key, value] : {std::pair<std::string, std::string>{"IN", in}, {"OUT", out}}) {
    for (size_t p; (p = cmd.find(key)) != std::string::npos;) cmd.replace(p, key.size(), tu::Q(value));
  }
  std::string text;
  const int rc = tu::Run(cmd, &text);
  EXPECT_GE(rc, 1) << text;
  EXPECT_LT(rc, 128) << "the tool died of a signal: " << text;
  EXPECT_NE(text.find(c.message), std::string::npos) << "stderr was: " << text;
}

std::vector<Case> Cases() {
  const std::string venc = Tool("brastel-venc"), aenc = Tool("brastel-aenc"), mux = Tool("brastel-mux");
  std::string garbage(4000, '\0');
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = char((i * 37 + 11) & 0x7F);
  return {
      {"VencMissingFile", "", venc + " -i /nonexistent/in.y4m -o OUT", "cannot open"},
      {"VencNotY4m", garbage, venc + " -i IN -o OUT", "not a YUV4MPEG2 file"},
      {"VencHugeY4m", "YUV4MPEG2 W99999999 H99999999 F25:1\nFRAME\n", venc + " -i IN -o OUT",
       "bad picture size"},
      {"VencNegativeY4m", "YUV4MPEG2 W-16 H16 F25:1\n", venc + " -i IN -o OUT", "bad picture size"},
      {"VencRawTooShort", std::string(100, '\x10'), venc + " -i IN -s 16x16 -f i420 -o OUT", "truncated",
       "in.yuv"},
      {"VencUnknownOption", "", venc + " --no-such-option", "usage"},
      {"AencNotWav", garbage, aenc + " -i IN -o OUT", "not a RIFF WAVE file"},
      {"AencNoData", Wav(1, 2, 16, 0).substr(0, 36), aenc + " -i IN -o OUT", "no data chunk"},
      {"AencSixChannels", Wav(1, 6, 16, 1200), aenc + " -i IN -o OUT", "1 or 2 channels"},
      {"AencEightBit", Wav(1, 2, 8, 1200), aenc + " -i IN -o OUT", "16-bit"},
      {"AencFloat", Wav(3, 2, 32, 1200), aenc + " -i IN -o OUT", "16-bit"},
      {"MuxNoVideo", garbage, mux + " -q -v IN -o OUT", "no MPEG video"},
      {"MuxMissingFile", "", mux + " -q -v /nonexistent/in.m2v -o OUT", "/nonexistent/in.m2v"},
      {"MuxBadType", garbage, mux + " -q -v IN -t 9 -o OUT", "usage"},
  };
}

INSTANTIATE_TEST_SUITE_P(Tools, BadInput, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });
} // namespace
