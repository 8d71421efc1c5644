// judge: ffmpeg mpg123
// Through the whole encoder: tones analysed by the filterbank and weighed by
// the Layer I/II model come back from an outside decoder at their level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audioenc/rounding.h"
#include "tests/audioenc/aenc_helpers.h"

namespace {

struct Case {
  int layer, rate, kbits, mode, channels;
  double hz;
  double min_snr; // dB
  bool left_only = false; // the right channel silent
};

// Decoded tone, fitted past the filterbank delay and before the flush tail.
aenc::ToneFit EncodeDecodeTone(const Case &c, double amp, int ch, int *frames_out = nullptr) {
  tu::TempDir d;
  aenc::Config cfg;
  cfg.layer = c.layer, cfg.rate = c.rate, cfg.kbits = c.kbits, cfg.mode = c.mode;
  const int frames = 40, spf = c.layer == 1 ? 384 : 1152;
  const std::vector<int16_t> pcm = aenc::Tone(c.rate, c.hz, amp, frames * spf, c.channels, true, !c.left_only);
  const std::vector<uint8_t> es = aenc::Encode(cfg, pcm);
  const std::string f = d.file("t.mp2");
  EXPECT_TRUE(tu::WriteFile(f, es.data(), es.size()));
  const aenc::Judged j = aenc::FfmpegCheck(f);
  EXPECT_EQ(j.rc, 0) << j.log;
  EXPECT_EQ(j.log, "");
  int chans = 0;
  const std::vector<int16_t> out = aenc::Decode(f, &chans);
  EXPECT_EQ(chans, c.channels);
  if (chans <= 0 || out.size() < static_cast<size_t>(chans) * spf * 8) return {-99.0, -99.0};
  const int n = static_cast<int>(out.size() / chans);
  if (frames_out) *frames_out = n / spf;
  // The decoded stream lags the input by the two filterbanks' delay; a fit
  // at the input's phase still finds the amplitude, so fit each decoded
  // sample against the input time axis shifted by that delay.
  const int delay = 481;
  std::vector<int16_t> shifted(static_cast<size_t>(n - delay) * chans);
  for (int i = 0; i < n - delay; i++)
    for (int k = 0; k < chans; k++) shifted[static_cast<size_t>(i) * chans + k] = out[static_cast<size_t>(i + delay) * chans + k];
  return aenc::FitTone(shifted, chans, ch, c.rate, c.hz, 4 * spf, (frames - 4) * spf);
}

} // namespace

// One case per layer, rate, mode and tone, so that a failure names its case
// and the cases run side by side.
class Psy12Tones : public testing::TestWithParam<Case> {};

TEST_P(Psy12Tones, ComeBackWithinOneDecibel) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const Case c = GetParam();
  for (int ch = 0; ch < c.channels; ch++) {
    const aenc::ToneFit t = EncodeDecodeTone(c, 0.5, ch);
    std::printf("layer %d %d Hz %d kbit/s mode %d: %.0f Hz ch %d -> %.2f dBFS, SNR %.1f dB\n", c.layer, c.rate,
                c.kbits, c.mode, c.hz, ch, t.amplitude_db, t.snr_db);
    // The encoder scales its input by 0.95 (-0.45 dB); the decoder does not
    // undo it.
    EXPECT_NEAR(t.amplitude_db, -6.02, 1.0) << "channel " << ch;
    EXPECT_NEAR(t.amplitude_db, -6.02 + 20 * std::log10(0.95), 0.15) << "channel " << ch;
    EXPECT_GT(t.snr_db, c.min_snr) << "channel " << ch;
  }
}

std::string ToneName(const testing::TestParamInfo<Case> &i) {
  const Case &c = i.param;
  return "Layer" + std::to_string(c.layer) + "_" + std::to_string(c.rate) + "_" + std::to_string(c.kbits) + "k_mode" +
         std::to_string(c.mode) + "_" + std::to_string(int(c.hz)) + "Hz";
}

INSTANTIATE_TEST_SUITE_P(Tones, Psy12Tones,
                         testing::Values(Case{2, 44100, 160, 0, 2, 1000.0, 55.0},
                                         Case{2, 44100, 160, 0, 2, 150.0, 60.0},
                                         Case{2, 44100, 160, 0, 2, 6000.0, 35.0},
                                         Case{2, 44100, 192, 1, 2, 12000.0, 25.0},
                                         Case{2, 48000, 192, 0, 2, 1000.0, 55.0},
                                         Case{2, 32000, 128, 2, 2, 3000.0, 55.0},
                                         Case{2, 48000, 96, 3, 1, 440.0, 55.0},
                                         Case{1, 44100, 384, 0, 2, 1000.0, 55.0},
                                         Case{1, 32000, 192, 3, 1, 2500.0, 55.0}),
                         ToneName);

// Every coded subband: a tone inside it passes the analysis here and the
// decoder's synthesis at the same level. (Not at the exact centre: there the
// subband signal has a period of four samples, and a coarse quantiser turns
// it into a clean sine of another amplitude.)
// One case per subband, so that a failure names its subband.
class Psy12Subbands : public testing::TestWithParam<int> {};

TEST_P(Psy12Subbands, CentrePassesAtItsLevel) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  const int k = GetParam();
  // Dual channel at 384 kbit/s with a silent right channel: nearly all the
  // bits go to the tone, as a single channel can no longer take 384.
  const Case c{2, 48000, 384, 2, 2, (k + 0.3) * 48000.0 / 64.0, 40.0, true};
  const aenc::ToneFit t = EncodeDecodeTone(c, 0.5, 0);
  std::printf("subband %d (%.0f Hz): %.2f dBFS, SNR %.1f dB\n", k, c.hz, t.amplitude_db, t.snr_db);
  EXPECT_NEAR(t.amplitude_db, -6.02, 1.0);
  EXPECT_NEAR(t.amplitude_db, -6.02 + 20 * std::log10(0.95), 0.15);
  EXPECT_GT(t.snr_db, c.min_snr);
}

INSTANTIATE_TEST_SUITE_P(EverySubband, Psy12Subbands, testing::Range(0, 27));

// The second judge hears the same: mpg123 decodes the default recorder
// setting and a Layer I stream to the tone at its level.
TEST(Psy12EndToEnd, Mpg123HearsTheTone) {
  REQUIRE_TOOL("mpg123");
  const Case cases[] = {{2, 44100, 160, 0, 2, 1000.0, 55.0}, {2, 48000, 384, 2, 2, 16000.0, 40.0, true},
                        {1, 32000, 192, 3, 1, 2500.0, 55.0}};
  for (const Case &c : cases) {
    tu::TempDir d;
    aenc::Config cfg;
    cfg.layer = c.layer, cfg.rate = c.rate, cfg.kbits = c.kbits, cfg.mode = c.mode;
    const int frames = 40, spf = c.layer == 1 ? 384 : 1152;
    const std::vector<uint8_t> es = aenc::Encode(cfg, aenc::Tone(c.rate, c.hz, 0.5, frames * spf, c.channels, true, !c.left_only));
    const std::string f = d.file("t.mpa"), raw = d.file("t.raw");
    ASSERT_TRUE(tu::WriteFile(f, es.data(), es.size()));
    std::string log;
    ASSERT_EQ(tu::Run("mpg123 -q -s " + tu::Q(f) + " > " + tu::Q(raw), &log), 0) << log;
    const std::vector<uint8_t> b = tu::ReadFile(raw);
    std::vector<int16_t> out(b.size() / 2);
    std::memcpy(out.data(), b.data(), out.size() * 2);
    ASSERT_GE(out.size(), static_cast<size_t>(c.channels) * spf * (frames - 2));
    for (int ch = 0; ch < (c.left_only ? 1 : c.channels); ch++) {
      const aenc::ToneFit t = aenc::FitTone(out, c.channels, ch, c.rate, c.hz, 5 * spf, (frames - 5) * spf);
      EXPECT_NEAR(t.amplitude_db, -6.02, 1.0) << c.layer << " " << c.rate << " " << c.hz;
      EXPECT_NEAR(t.amplitude_db, -6.02 + 20 * std::log10(0.95), 0.15) << c.layer << " " << c.rate << " " << c.hz;
      EXPECT_GT(t.snr_db, c.min_snr) << c.layer << " " << c.rate << " " << c.hz;
    }
  }
}

// A processor without SSE: the plain forms of the filterbank, the transform
// and the model make a stream that decodes as well as the 4-wide forms' one.
TEST(Psy12EndToEnd, PlainPathsEncodeAsWell) {
  REQUIRE_TOOL("ffmpeg");
  const int rate = 44100, frames = 30;
  const std::vector<int16_t> pcm = aenc::Tone(rate, 1000.0, 0.5, frames * 1152, 2);
  std::vector<uint8_t> streams[2];
  for (int path = 0; path < 2; path++) {
    aenc::Config cfg;
    ASSERT_EQ(aenc::OpenWith(cfg), 0);
    sse_present = path; // after the parameters, whose initialisation probes
    std::vector<uint8_t> buf(1 << 16);
    const uint8_t *src = reinterpret_cast<const uint8_t *>(pcm.data());
    int left = static_cast<int>(pcm.size() * 2), pos = 0;
    while (left > 0) {
      int consumed = 0, ob = static_cast<int>(buf.size());
      ASSERT_EQ(mpega_encode(1, src + pos, left, &consumed, buf.data(), &ob), 0);
      ASSERT_GT(consumed, 0);
      streams[path].insert(streams[path].end(), buf.begin(), buf.begin() + ob);
      pos += consumed;
      left -= consumed;
    }
    int ob = static_cast<int>(buf.size());
    ASSERT_EQ(mpega_flush(1, buf.data(), &ob), 0);
    streams[path].insert(streams[path].end(), buf.begin(), buf.begin() + ob);
    mpega_close(1);
  }
  probe_simd_flags();
  EXPECT_EQ(streams[0].size(), streams[1].size());
  for (int path = 0; path < 2; path++) {
    tu::TempDir d;
    const std::string f = d.file("p.mp2");
    ASSERT_TRUE(tu::WriteFile(f, streams[path].data(), streams[path].size()));
    const aenc::Judged j = aenc::FfmpegCheck(f);
    EXPECT_EQ(j.rc, 0) << j.log;
    int chans = 0;
    const std::vector<int16_t> out = aenc::Decode(f, &chans);
    ASSERT_EQ(chans, 2);
    for (int ch = 0; ch < 2; ch++) {
      const aenc::ToneFit t = aenc::FitTone(out, 2, ch, rate, 1000.0, 4 * 1152, (frames - 4) * 1152);
      EXPECT_NEAR(t.amplitude_db, -6.02, 1.0) << "path " << path;
      EXPECT_GT(t.snr_db, 55.0) << "path " << path;
    }
  }
}
