// judge: ffmpeg mpg123
// Every layer, rate, mode and protection setting through the host tool,
// judged by two decoders; the low sampling frequencies through the library.
#include <gtest/gtest.h>

#include <map>

#include "tests/audioenc/aenc_helpers.h"

namespace {

const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-aenc";

// Writes one second of 16-bit PCM with ffmpeg's aevalsrc, where | separates the channels. The two
// channels carry different tones, and the amplitudes add up to at most 0.5, so nothing clips. Rate
// and channel count are part of the file name, so several forms can share one directory. A failed
// run is reported with EXPECT, because ASSERT needs a void function; the path is returned even
// then.
std::string Fixture(const tu::TempDir &d, int rate, int channels) {
  std::string f = d.file("in" + std::to_string(rate) + "_" + std::to_string(channels) + ".wav");
  std::string graph = channels == 2
                          ? "aevalsrc=0.45*sin(2*PI*1000*t)+0.02*random(0)|0.3*sin(2*PI*2500*t)+0.1*sin(2*PI*300*t):s=" +
                                std::to_string(rate) + ":d=1"
                          : "aevalsrc=0.45*sin(2*PI*700*t)+0.05*sin(2*PI*5000*t):s=" + std::to_string(rate) + ":d=1";
  std::string log;
  EXPECT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i " + tu::Q(graph) + " -c:a pcm_s16le " + tu::Q(f), &log), 0)
      << log;
  return f;
}

struct Combo {
  int layer, rate, kbits;
  const char *mode;
  bool crc;
};

// Two bit rates for each layer, rate, mode and CRC setting give 2 x 3 x 4 x 2 x 2 = 96 entries;
// the extra 384 kbit/s below adds 6, so the matrix has 102.
std::vector<Combo> Combos() {
  std::vector<Combo> combos;
  for (int layer : {1, 2})
    for (int rate : {32000, 44100, 48000})
      for (const char *mode : {"stereo", "joint", "dual", "mono"})
        for (bool crc : {false, true}) {
          const bool mono = std::string(mode) == "mono";
          std::vector<int> rates;
          // 48 kbit/s is legal in Layer II for a single channel but not for two, which start at
          // 64, hence the separate lists.
          if (layer == 2)
            rates = mono ? std::vector<int>{48, 160} : std::vector<int>{64, 192};
          else
            rates = mono ? std::vector<int>{64, 192} : std::vector<int>{128, 384};
          // The highest Layer II bit rate, open to two channels but not to one. At 48000 Hz its
          // frames are 144 x 384000 / 48000 = 1152 bytes long.
          if (layer == 2 && !mono && rate == 48000)
            rates.push_back(384);
          for (int kb : rates)
            combos.push_back({layer, rate, kb, mode, crc});
        }
  return combos;
}

// Names of googletest parameters must be unique and hold just letters, digits and underscores, so
// all five fields go in without blanks, as in L2_48000Hz_384k_joint_crc.
std::string ComboName(const Combo &c) {
  return "L" + std::to_string(c.layer) + "_" + std::to_string(c.rate) + "Hz_" + std::to_string(c.kbits) + "k_" +
         c.mode + (c.crc ? "_crc" : "");
}
// googletest finds this by argument-dependent lookup, so it has to stay in Combo's namespace.
void PrintTo(const Combo &c, std::ostream *os) { *os << ComboName(c); }

class AencE2EMatrix : public ::testing::TestWithParam<Combo> {};

// Works from the headers outwards: fields and CRC words through the helper parser, the frame count
// by arithmetic, both decoders' exit codes and logs, a damaged copy, and last the number of
// decoded samples. The fatal checks come before the steps that need the output file or its frames.
TEST_P(AencE2EMatrix, EveryLayerRateAndModeDecodesCleanly) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpg123");
  ASSERT_TRUE(tu::HaveTool(kTool)) << "host tool not built: " << kTool;
  tu::TempDir d;
  const Combo c = GetParam();
  {
    const bool mono = std::string(c.mode) == "mono";
    const std::string fixture = Fixture(d, c.rate, mono ? 1 : 2);
    const std::string what = "layer " + std::to_string(c.layer) + " " + std::to_string(c.rate) + " Hz " +
                             std::to_string(c.kbits) + " kbit/s " + c.mode + (c.crc ? " crc" : "");
    const std::string out = d.file("o.mpa");
    std::string log;
    int rc = tu::Run(kTool + " -i " + tu::Q(fixture) + " -l " + std::to_string(c.layer) + " -b " +
                         std::to_string(c.kbits) + " -m " + c.mode + (c.crc ? " --crc" : "") + " -o " + tu::Q(out),
                     &log);
    ASSERT_EQ(rc, 0) << what << "\n" << log;
    std::vector<uint8_t> s = tu::ReadFile(out);
    auto frames = aenc::ParseFrames(s);
    ASSERT_FALSE(frames.empty()) << what;
    size_t total = 0;
    for (const auto &f : frames) {
      EXPECT_EQ(f.layer, c.layer);
      // The parser reports 1 when a CRC word is present, the reverse of the bit in the header.
      EXPECT_EQ(f.protection, c.crc ? 1 : 0);
      EXPECT_EQ(aenc::StdRate(f.version, f.sf_index), c.rate);
      EXPECT_EQ(aenc::StdBitrate(f.version, f.layer, f.bitrate_index), c.kbits);
      if (c.crc)
        EXPECT_TRUE(aenc::FrameCrcOk(s, f)) << what << " frame at " << f.offset;
      total += f.size;
    }
    // A cut-off last frame or stray bytes around the frames would make the two sizes differ.
    EXPECT_EQ(total, s.size()) << what << ": whole frames only";
    const int expect_frames = (c.rate + (c.layer == 1 ? 383 : 1151)) / (c.layer == 1 ? 384 : 1152) + 2;
    EXPECT_EQ((int)frames.size(), expect_frames) << what;
    // ffmpeg's Layer I check covers a fixed length and so rejects correctly
    // protected joint-stereo frames; those are checked above from the
    // standard's rules and decoded here without its CRC check.
    const bool crccheck = !(c.layer == 1 && std::string(c.mode) == "joint");
    aenc::Judged j = aenc::FfmpegCheck(out, crccheck);
    EXPECT_EQ(j.rc, 0) << what << "\n" << j.log;
    // A decoder can print a complaint and still exit with 0, so the log has to be empty too.
    EXPECT_EQ(j.log, "") << what;
    j = aenc::Mpg123Check(out);
    EXPECT_EQ(j.rc, 0) << what << "\n" << j.log;
    EXPECT_EQ(j.log, "") << what;
    if (c.crc && frames.size() > 3) {
      // One allocation bit flipped (the first bit after the CRC word).
      std::vector<uint8_t> bad = s;
      // Four header bytes and two CRC bytes precede this one. The damage goes into a copy because
      // the intact file is decoded again below.
      bad[frames[3].offset + 6] ^= 0x80;
      EXPECT_FALSE(aenc::FrameCrcOk(bad, frames[3])) << what;
      if (crccheck) {
        std::string badf = aenc::WriteTemp(d, "bad.mpa", bad);
        j = aenc::FfmpegCheck(badf);
        EXPECT_NE(j.rc, 0) << what;
        EXPECT_NE(j.log.find("CRC mismatch"), std::string::npos) << what << "\n" << j.log;
      }
    }
    // Counts samples of all channels together: 41 Layer II frames in stereo are 41 x 1152 x 2 =
    // 94464. A decoder that dropped the first or last frame would fall short.
    const long samples = (long)frames.size() * (c.layer == 1 ? 384 : 1152) * (std::string(c.mode) == "mono" ? 1 : 2);
    EXPECT_EQ(aenc::Mpg123SampleCount(out), samples) << what;
    EXPECT_EQ((long)aenc::Decode(out).size(), samples) << what << ": ffmpeg keeps every frame";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AencE2EMatrix, ::testing::ValuesIn(Combos()),
                         [](const ::testing::TestParamInfo<Combo> &i) { return ComboName(i.param); });

// The low sampling frequencies without the model (every ratio 0 dB); the
// streams prove the MPEG-2 bit-rate rows and the low-sampling-frequency
// allocation table. The model's own matrix is in test_lsf_matrix.
TEST(AencE2E, LowSamplingFrequencies) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("mpg123");
  tu::TempDir d;
  // Mode 3 is the single channel; the other modes take two-channel input.
  struct {
    int layer, rate, kbits, mode, crc;
  } cases[] = {{2, 22050, 64, 0, 0}, {2, 24000, 160, 2, 1}, {2, 16000, 32, 3, 1}, {2, 22050, 96, 1, 1},
               {2, 24000, 8, 3, 0},  {1, 22050, 128, 0, 1}, {1, 16000, 256, 3, 0}, {1, 24000, 64, 1, 0}};
  for (auto &k : cases) {
    aenc::Config c;
    c.layer = k.layer;
    c.rate = k.rate;
    c.kbits = k.kbits;
    c.mode = k.mode;
    c.crc = k.crc;
    // Model 2 is just opened here, to show that it accepts the rate; the stream below is coded
    // with model 1.
    c.psy_model = 2;
    EXPECT_EQ(aenc::OpenWith(c), 0) << "the model takes " << k.rate;
    c.psy_model = 1;
    const int ch = c.mode == 3 ? 1 : 2;
    std::vector<uint8_t> s;
    {
      aenc::StdoutCapture cap;
      // The capture lives in its own block, so stdout is back to normal before the later checks
      // report anything. Half a second of input is enough for more than five frames, even at 16000
      // Hz in Layer II: 8000 samples fill 7, plus 2.
      s = aenc::Encode(c, aenc::Tone(c.rate, 600, 0.4, k.rate / 2, ch));
      std::string msg = cap.Take();
      const char *m = k.layer == 2 ? "model I no longer supported\n" : "Model 1 no longer supported\n";
      // Compares the start of the output, so text that follows the notice does not matter.
      EXPECT_EQ(msg.substr(0, std::string(m).size()), m);
    }
    auto frames = aenc::ParseFrames(s);
    ASSERT_GT(frames.size(), 5u) << k.rate;
    for (auto &f : frames) {
      // Version 0 marks the low sampling frequencies in the header; the MPEG-1 rates have 1.
      EXPECT_EQ(f.version, 0);
      if (k.crc)
        EXPECT_TRUE(aenc::FrameCrcOk(s, f));
    }
    std::string f = aenc::WriteTemp(d, "lsf.mpa", s);
    const bool crccheck = !(k.layer == 1 && k.mode == 1);
    aenc::Judged j = aenc::FfmpegCheck(f, crccheck);
    EXPECT_EQ(j.rc, 0) << k.rate << " " << k.kbits << "\n" << j.log;
    EXPECT_EQ(j.log, "");
    j = aenc::Mpg123Check(f);
    EXPECT_EQ(j.rc, 0) << j.log;
    EXPECT_EQ(j.log, "");
    std::vector<int16_t> dec = aenc::Decode(f);
    // Keeps the last argument of the fit below above 2000.
    ASSERT_GT(dec.size(), 4000u * ch);
    // The tone was made with amplitude 0.4, which is 20 x log10(0.4) = -7.96 dB; the tolerance
    // accepts about -10.96 to -4.96 dB.
    aenc::ToneFit t = aenc::FitTone(dec, ch, 0, c.rate, 600, 2000, (int)(dec.size() / ch) - 2000);
    // Without the model every ratio is 0 dB and the bits are spread over
    // all subbands: the tone is there, coarsely.
    EXPECT_NEAR(t.amplitude_db, -7.96, 3.0) << k.rate << " " << k.kbits;
  }
}

TEST(AencE2E, ToolOptionsAndErrors) {
  ASSERT_TRUE(tu::HaveTool(kTool)) << kTool;
  tu::TempDir d;
  std::string log;
  EXPECT_NE(tu::Run(kTool, &log), 0);
  EXPECT_NE(log.find("usage: brastel-aenc"), std::string::npos) << log;
  // The log is emptied between runs so that a text found in it belongs to the latest one.
  log.clear();
  EXPECT_NE(tu::Run(kTool + " -i /nonexistent.wav -o " + tu::Q(d.file("x.mp2")), &log), 0);
  EXPECT_NE(log.find("cannot open"), std::string::npos) << log;
  std::string junk = d.file("junk.wav");
  // Has the RIFF and WAVE tags but ends after 16 bytes, before any format field. The length leaves
  // out the string's terminating zero.
  tu::WriteFile(junk, "RIFF1234WAVEjunk", 16);
  log.clear();
  EXPECT_NE(tu::Run(kTool + " -i " + tu::Q(junk) + " -o " + tu::Q(d.file("x.mp2")), &log), 0);
  log.clear();
  std::string in = Fixture(d, 44100, 2);
  EXPECT_NE(tu::Run(kTool + " -i " + tu::Q(in) + " -b 100 -o " + tu::Q(d.file("x.mp2")), &log), 0);
  // This is the tool's own wording, which names the rejected rate; the library's message joins the
  // last two rates with "and" instead.
  EXPECT_NE(log.find("Layer II stereo at 44100 Hz takes 64, 96, 112, 128, 160, 192, 224, 256, 320, 384 kbit/s, not 100"),
            std::string::npos)
      << log;
  log.clear();
  EXPECT_NE(tu::Run(kTool + " -i " + tu::Q(in) + " -l 4 -o " + tu::Q(d.file("x.mp3")), &log), 0);
  log.clear();
  EXPECT_NE(tu::Run(kTool + " -i " + tu::Q(in) + " -m surround -o " + tu::Q(d.file("x.mp2")), &log), 0);

  // Defaults: Layer II, 160 kbit/s, stereo; progress on stderr; tags.
  std::string out = d.file("tagged.mp2");
  log.clear();
  // No layer, bit rate or mode is given, so the frame checks below see the defaults.
  ASSERT_EQ(tu::Run(kTool + " -i " + tu::Q(in) + " --id3v2 --id3v1 --title Tune --artist Band --year 2020 -o " +
                        tu::Q(out),
                    &log),
            0)
      << log;
  EXPECT_NE(log.find("1.0 s coded"), std::string::npos) << log;
  EXPECT_NE(log.find("x real time"), std::string::npos) << log;
  std::vector<uint8_t> s = tu::ReadFile(out);
  // Needed before the fixed offsets below, which read the first 10 bytes and the last 128.
  ASSERT_GT(s.size(), 300u);
  EXPECT_EQ(0, std::memcmp(s.data(), "ID3", 3));
  EXPECT_EQ(0, std::memcmp(&s[s.size() - 128], "TAG", 3));
  // An ID3v2 size holds seven bits per byte and leaves out the tag's own 10-byte header: size
  // bytes 0, 0, 2, 1 mean 2 x 128 + 1 = 257, so the first frame would start at 267.
  const size_t v2len = 10 + (size_t)((s[6] << 21) | (s[7] << 14) | (s[8] << 7) | s[9]);
  auto frames = aenc::ParseFrames(s, v2len);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].layer, 2);
  EXPECT_EQ(aenc::StdBitrate(1, 2, frames[0].bitrate_index), 160);
  EXPECT_EQ(frames[0].mode, 0);
  // A plain condition rather than REQUIRE_TOOL, since the checks above do not depend on ffprobe.
  if (tu::HaveTool("ffprobe")) {
    log.clear();
    tu::Run("ffprobe -v error -show_entries format_tags=title,artist -of default=nw=1 " + tu::Q(out), &log);
    EXPECT_NE(log.find("title=Tune"), std::string::npos) << log;
  }
}

} // namespace
