// judge: ffmpeg mpg123
// Layer III streams judged by two decoders: every rate, mode and bit rate;
// frame sizes and main-data placement; what the decoded sound holds.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <random>
#include <tuple>

#include "tests/audioenc/aenc_helpers.h"
#include "tests/audioenc/l3_measure.h"
#include "tests/audioenc/l3_stream.h"

namespace {

// Checks the Layer III encoder end to end: synthetic PCM goes through aenc::Encode, the bytes are
// parsed back into frames by l3s::Parse for structural checks, and the stream is written to a
// temporary file for ffmpeg and mpg123 to decode. Structure, decoder verdict and decoded sound are
// separate checks, so a stream can pass one and fail another. The content tests measure tone
// level, silence, channel separation and intensity ratios on the decoded samples. Later tests
// compare whole streams byte for byte, between file and pipe input and between repeated encodes in
// one process.
const int kMpeg1Rates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
// Must have as many entries as kMpeg1Rates, 14 each: the range-for in L3Matrix picks one of the
// two with ?:, which yields an array only when both have the same type, length included.
const int kMpeg2Rates[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Tones over noise, different on the two channels; `frames` sample frames.
std::vector<int16_t> Program(int rate, int frames, int channels, unsigned seed = 7) {
  // The seed is fixed per call, so a failing case sees the same samples on the next run; callers
  // wanting a different signal pass another seed.
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<int16_t> s((size_t)frames * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      const double t = (double)i / rate;
      // The two tones peak at 0.35 + 0.15 = 0.5 together, and noise with a deviation of 0.03 would
      // need more than 16 deviations to reach full scale, so the cast to int16_t has ample room.
      double v = 0.35 * std::sin(2 * M_PI * (c ? 660.0 : 1000.0) * t) +
                 0.15 * std::sin(2 * M_PI * (c ? 3300.0 : 2500.0) * t) + 0.03 * n(rng);
      s[(size_t)i * channels + c] = (int16_t)std::lround(v * 32767.0);
    }
  return s;
}

// ffmpeg has to exit with 0 and print nothing, since it can report a damaged frame and still
// succeed. For mpg123 only the exit code counts, and its log is just shown on failure. These are
// EXPECTs, so the caller carries on after a failure.
void ExpectJudgedClean(const std::string &file, const std::string &what) {
  aenc::Judged f = aenc::FfmpegCheck(file);
  EXPECT_EQ(f.rc, 0) << what << ": " << f.log;
  EXPECT_EQ(f.log, "") << what;
  aenc::Judged m = aenc::Mpg123Check(file);
  EXPECT_EQ(m.rc, 0) << what << ": " << m.log;
}

// ---------------------------------------------------------------------------
// Every rate and mode, every bit rate of the rate's row.
class L3Matrix : public ::testing::TestWithParam<std::tuple<int, int>> {};

// One parameter pair runs the whole bit rate row over the same 0.4 s of input, 17640 sample frames
// at 44100 Hz. Each stream gets three independent checks: frame sizes adding up, main-data
// placement, and both decoders. Mode 3 is mono; the other modes take two interleaved channels.
TEST_P(L3Matrix, EveryBitRateDecodesCleanly) {
  const int rate = std::get<0>(GetParam()), mode = std::get<1>(GetParam());
  const bool mpeg1 = aenc::is_mpeg1_rate(rate);
  const int channels = mode == 3 ? 1 : 2;
  const std::vector<int16_t> pcm = Program(rate, rate * 4 / 10, channels);
  tu::TempDir d;
  for (int kbits : mpeg1 ? kMpeg1Rates : kMpeg2Rates) {
    const std::string what = std::to_string(rate) + " Hz mode " + std::to_string(mode) + " " +
                             std::to_string(kbits) + " kbit/s";
    std::vector<uint8_t> es = aenc::Encode(aenc::L3(rate, kbits, mode), pcm);
    ASSERT_FALSE(es.empty()) << what;
    const std::vector<l3s::Frame> frames = l3s::Parse(es);
    // Bytes that belong to no parsed frame, whether between frames or after the last one, make
    // this sum fall short of the stream size.
    size_t covered = 0;
    for (const l3s::Frame &f : frames)
      covered += f.size;
    EXPECT_EQ(covered, es.size()) << what << ": the stream is whole frames";
    std::string why;
    EXPECT_TRUE(l3s::MainDataLaidOut(frames, &why)) << what << ": " << why;
    ExpectJudgedClean(aenc::WriteTemp(d, "s.mp3", es), what);
  }
}

INSTANTIATE_TEST_SUITE_P(RatesModes, L3Matrix,
                         ::testing::Combine(::testing::Values(32000, 44100, 48000, 16000, 22050, 24000),
                                            ::testing::Values(0, 1, 3)));

// ---------------------------------------------------------------------------
// Frame sizes follow the padding rule; the flush ends with whole frames.
TEST(L3Frames, SizesFollowThePaddingRuleAndFfprobeAgrees) {
  // The 44100 Hz rate is what makes this case useful: 128 kbit/s does not divide into whole bytes
  // per frame, so both padded and unpadded frames occur.
  const aenc::Config c = aenc::L3(44100, 128, 0);
  const int n = 40;
  const std::vector<int16_t> pcm = Program(44100, 1152 * n, 2);
  std::vector<uint8_t> es = aenc::Encode(c, pcm);
  const std::vector<l3s::Frame> frames = l3s::Parse(es);
  // 417.959 slots: 417 or 418 bytes, padded whenever the lag calls for it.
  const double avg = 1152.0 / 44.1 * 128.0 / 8.0;
  // Splits 417.959 into 417 whole bytes and a fraction of 0.959 that padding has to make up over
  // time.
  const int whole = (int)avg;
  const float frac = (float)(avg - whole);
  float lag = -frac;
  // The data of n frames, the flush's two frames of silence.
  ASSERT_EQ(frames.size(), (size_t)n + 2);
  for (size_t i = 0; i < frames.size(); ++i) {
    int pad = 0;
    // lag is the running difference between bytes sent and bytes due. It starts at -0.959 and the
    // limit is 0.959 - 1 = -0.041, so frame 0 is padded and lag rises by 0.041. That repeats
    // through frame 22; at frame 23 lag is about -0.020, above the limit, so that frame stays at
    // 417 bytes and lag drops to about -0.980.
    if (lag <= frac - 1.0f) {
      pad = 1;
      lag += 1.0f - frac;
    } else {
      lag -= frac;
    }
    EXPECT_EQ(frames[i].padding, pad) << "frame " << i;
    EXPECT_EQ(frames[i].size, (size_t)(whole + pad)) << "frame " << i;
  }
  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, "s.mp3", es);
  std::string out;
  // With csv=p=0 ffprobe prints bare packet sizes, one to a line, giving an independent view of
  // where the frames begin and end.
  ASSERT_EQ(tu::Run("ffprobe -v error -show_entries packet=size -of csv=p=0 " + tu::Q(f), &out), 0) << out;
  std::vector<int> sizes;
  // Splits the output at newlines. Empty lines are skipped, and a last line without a newline is
  // still taken because its end is set to the end of the text.
  for (size_t p = 0; p < out.size();) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos)
      e = out.size();
    if (e > p)
      sizes.push_back(std::atoi(out.substr(p, e - p).c_str()));
    p = e + 1;
  }
  // Has to stop the test on a mismatch, because the loop below indexes both lists with one
  // counter.
  ASSERT_EQ(sizes.size(), frames.size());
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ((size_t)sizes[i], frames[i].size) << "packet " << i;
}

TEST(L3Frames, MpegTwoFramesAreHalfLengthAndCarryCrc) {
  aenc::Config c = aenc::L3(22050, 64, 1);
  c.crc = 1;
  const std::vector<int16_t> pcm = Program(22050, 576 * 30, 2);
  std::vector<uint8_t> es = aenc::Encode(c, pcm);
  const std::vector<l3s::Frame> frames = l3s::Parse(es);
  // 30 frames of 576 samples, plus the two that the flush adds.
  ASSERT_EQ(frames.size(), 32u);
  for (const l3s::Frame &f : frames) {
    EXPECT_EQ(f.version, 0);
    EXPECT_EQ(f.protection, 1);
    // 576 samples are 72 bytes per bit of rate per sample: 72 * 64000 / 22050 is 208.98, cut to
    // 208 by integer division, so frames are 208 or 209 bytes. The CRC takes its room inside the
    // frame and does not lengthen it.
    EXPECT_EQ(f.size, (size_t)(72 * 64000 / 22050 + f.padding));
  }
  tu::TempDir d;
  ExpectJudgedClean(aenc::WriteTemp(d, "s.mp3", es), "22.05 kHz with CRC");
}

// ---------------------------------------------------------------------------
// Content.
struct ToneCase {
  int rate, kbits, mode;
};

class L3Tone : public ::testing::TestWithParam<ToneCase> {};

// A sine of amplitude 0.5 sits at 20 * log10(0.5) = -6.02 dB, the level expected back. The SNR
// limit catches what the level alone would miss, such as a tone of the right height buried in
// distortion.
TEST_P(L3Tone, MinusSixDbToneComesBackWithinOneDb) {
  const ToneCase t = GetParam();
  const int channels = t.mode == 3 ? 1 : 2;
  const std::vector<int16_t> pcm = aenc::Tone(t.rate, 1000.0, 0.5, t.rate, channels);
  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, "t.mp3", aenc::Encode(aenc::L3(t.rate, t.kbits, t.mode), pcm));
  ExpectJudgedClean(f, "tone");
  int ch = 0;
  const std::vector<int16_t> dec = aenc::Decode(f, &ch);
  // The channel count must match before going on, because the frame count and the fit both step
  // through interleaved samples by it.
  ASSERT_EQ(ch, channels);
  const int frames = (int)(dec.size() / channels);
  // The decoded sound has to reach past the three-quarter-second mark used in the fit; starting at
  // a quarter second keeps the encoder's start-up out of the measurement.
  ASSERT_GT(frames, t.rate * 3 / 4);
  for (int c = 0; c < channels; ++c) {
    const aenc::ToneFit fit = aenc::FitTone(dec, channels, c, t.rate, 1000.0, t.rate / 4, t.rate * 3 / 4);
    EXPECT_NEAR(fit.amplitude_db, -6.02, 1.0) << "channel " << c;
    EXPECT_GT(fit.snr_db, 20.0) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, L3Tone,
                         ::testing::Values(ToneCase{44100, 128, 0}, ToneCase{48000, 192, 1},
                                           ToneCase{32000, 64, 3}, ToneCase{22050, 64, 1},
                                           ToneCase{16000, 32, 3}, ToneCase{24000, 96, 0}));

TEST(L3Content, SilenceDecodesToSilence) {
  for (int rate : {44100, 22050}) {
    // This is the sample count over both channels, so the input is half a second of stereo.
    const std::vector<int16_t> pcm((size_t)rate * 2 / 2, 0);
    tu::TempDir d;
    const std::string f = aenc::WriteTemp(d, "z.mp3", aenc::Encode(aenc::L3(rate, 64, 1), pcm));
    ExpectJudgedClean(f, "silence");
    const std::vector<int16_t> dec = aenc::Decode(f);
    ASSERT_FALSE(dec.empty());
    int peak = 0;
    for (int16_t v : dec)
      peak = std::max(peak, std::abs((int)v));
    // The peak must be exactly 0, so even a single stray quantised value of one step in the output
    // fails.
    EXPECT_EQ(peak, 0) << rate;
  }
}

class L3LeftOnly : public ::testing::TestWithParam<int> {};

// Mode 1 is joint stereo, where coding sum and difference could spill the left signal into the
// silent right channel; mode 0 is the plain two-channel counterpart.
TEST_P(L3LeftOnly, RightChannelStaysThirtyDbDown) {
  const int mode = GetParam();
  std::vector<int16_t> pcm = Program(44100, 44100, 2);
  for (size_t i = 1; i < pcm.size(); i += 2)
    pcm[i] = 0;
  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, "l.mp3", aenc::Encode(aenc::L3(44100, 128, mode), pcm));
  ExpectJudgedClean(f, "left only");
  const std::vector<int16_t> dec = aenc::Decode(f);
  double el = 0, er = 0;
  for (size_t i = 0; i + 1 < dec.size(); i += 2) {
    el += (double)dec[i] * dec[i];
    er += (double)dec[i + 1] * dec[i + 1];
  }
  ASSERT_GT(el, 0.0);
  // -30 dB means the right channel holds less than a thousandth of the left's energy. Adding 1.0
  // keeps the logarithm finite when the right channel decodes to pure zeros, and the assertion
  // before it rules out division by zero.
  EXPECT_LT(10.0 * std::log10((er + 1.0) / el), -30.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, L3LeftOnly, ::testing::Values(0, 1));

// ---------------------------------------------------------------------------
// Robustness: hard inputs finish and stay decodable.
struct HardCase {
  // Doubles as the signal selector: "quiet_then_loud" is compared by text in the test, and any
  // other name gets full-scale noise throughout. It also becomes part of the test's name, so only
  // letters, digits and underscores will do.
  const char *name;
  int rate, kbits, mode;
};

class L3Hard : public ::testing::TestWithParam<HardCase> {};

// Feeds one second of noise that is hard to fit in the bit budget. The quiet_then_loud case jumps
// at the half-way point from a deviation of 3 steps to the full 16-bit range, which strains bits
// carried over between frames. Sound quality is not judged, only layout and decodability.
TEST_P(L3Hard, FinishesAndDecodes) {
  const HardCase h = GetParam();
  const int channels = h.mode == 3 ? 1 : 2;
  const int frames = h.rate;
  std::vector<int16_t> pcm((size_t)frames * channels);
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> loud(-32768, 32767);
  std::normal_distribution<double> soft(0.0, 3.0);
  const std::string name = h.name;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      int v;
      if (name == "quiet_then_loud")
        v = i < frames / 2 ? (int)std::lround(soft(rng)) : loud(rng);
      else
        v = loud(rng);
      pcm[(size_t)i * channels + c] = (int16_t)v;
    }
  tu::TempDir d;
  std::vector<uint8_t> es = aenc::Encode(aenc::L3(h.rate, h.kbits, h.mode), pcm);
  std::string why;
  EXPECT_TRUE(l3s::MainDataLaidOut(l3s::Parse(es), &why)) << why;
  ExpectJudgedClean(aenc::WriteTemp(d, "h.mp3", es), h.name);
}

INSTANTIATE_TEST_SUITE_P(Inputs, L3Hard,
                         ::testing::Values(HardCase{"loud_mono_noise", 44100, 128, 3},
                                           HardCase{"loud_mono_noise", 44100, 256, 3},
                                           HardCase{"loud_stereo_noise", 22050, 8, 0},
                                           HardCase{"loud_stereo_noise", 16000, 8, 1},
                                           HardCase{"quiet_then_loud", 44100, 128, 1},
                                           HardCase{"quiet_then_loud", 48000, 320, 0}),
                         [](const ::testing::TestParamInfo<HardCase> &i) {
                           // Rate and bit rate are needed in the name because the same signal
                           // appears in several cases, and gtest requires unique names within a
                           // suite.
                           return std::string(i.param.name) + "_" + std::to_string(i.param.rate) + "_" +
                                  std::to_string(i.param.kbits);
                         });

} // namespace

namespace {
// The host tool writes MP3 with -l 3, from files and through pipes alike.
TEST(L3Tool, PipesGiveTheFileStream) {
  const std::string tool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-aenc";
  tu::TempDir d;
  const std::string wav = d.file("in.wav");
  std::string log;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i " +
                        tu::Q("aevalsrc=0.4*sin(2*PI*880*t)|0.3*sin(2*PI*550*t):s=48000:d=1") +
                        " -c:a pcm_s16le " + tu::Q(wav),
                    &log),
            0)
      << log;
  const std::string a = d.file("a.mp3"), b = d.file("b.mp3");
  ASSERT_EQ(tu::Run(tool + " -i " + tu::Q(wav) + " -l 3 -b 160 -m joint -o " + tu::Q(a) + " 2>/dev/null", &log), 0)
      << log;
  // The tool is last in the pipeline, so the shell returns its exit status. Its stderr is dropped
  // to keep messages out of the way, and its input cannot be rewound here, unlike the file in the
  // run before.
  ASSERT_EQ(tu::Run("(cat " + tu::Q(wav) + " | " + tool + " -i - -l 3 -b 160 -m joint -o - 2>/dev/null > " + tu::Q(b) + ")",
                    &log),
            0)
      << log;
  const std::vector<uint8_t> fa = tu::ReadFile(a), fb = tu::ReadFile(b);
  // Without this, two empty outputs would compare equal and pass.
  ASSERT_FALSE(fa.empty());
  EXPECT_EQ(fa, fb);
  ExpectJudgedClean(a, "tool");
  EXPECT_FALSE(l3s::Parse(fa).empty());
}
} // namespace

namespace {
// Intensity stereo: high bands whose right channel is a scaled copy of the
// left come back with the ratio they had, and the stream says it used it.
struct IsCase {
  // In mode_ext, bit 0 asks for intensity stereo and bit 1 for mid/side, so 1 is intensity alone
  // and 3 is both.
  int rate, kbits, mode_ext;
  // Linear factor on the shared high band, right over left: 0.57735 is about -4.8 dB, and values
  // above 1 make the right channel the louder one.
  double right_gain;
  double lo_hz, hi_hz; // a region the bit rate's tuning codes as positions
};

class L3Intensity : public ::testing::TestWithParam<IsCase> {};

// Builds a signal with a known right-to-left ratio in its high band, checks that the stream uses
// intensity stereo, then measures that ratio in the input and in the output of both decoders.
// Comparing ratios rather than levels cancels any overall gain and makes the decoders' delay
// harmless.
TEST_P(L3Intensity, ChannelRatioSurvives) {
  const IsCase c = GetParam();
  const int frames = c.rate * 2;
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<int16_t> pcm((size_t)frames * 2);
  double hp = 0, prev = 0;
  for (int i = 0; i < frames; ++i) {
    // Noise with its lows removed, the same on both channels but scaled,
    // over a low tone that differs between them.
    const double w = n(rng);
    // First-order high-pass: only changes in the noise get through, and a constant input decays by
    // 0.6 per sample.
    hp = 0.6 * (hp + w - prev);
    prev = w;
    const double t = (double)i / c.rate;
    const double hi = 0.12 * hp;
    pcm[2 * (size_t)i] = (int16_t)std::lround(32767 * (0.3 * std::sin(2 * M_PI * 440 * t) + hi));
    pcm[2 * (size_t)i + 1] = (int16_t)std::lround(32767 * (0.2 * std::sin(2 * M_PI * 300 * t) + c.right_gain * hi));
  }
  aenc::Config cfg = aenc::L3(c.rate, c.kbits, 1);
  cfg.mode_ext = c.mode_ext;
  std::vector<uint8_t> es = aenc::Encode(cfg, pcm);
  const std::vector<l3s::Frame> fr = l3s::Parse(es);
  int is_frames = 0;
  for (const l3s::Frame &f : fr)
    is_frames += f.mode_ext & 1;
  // Guards the measurement below: if the encoder coded left and right separately, the ratio would
  // survive without intensity stereo being tested at all.
  EXPECT_GT(is_frames, (int)fr.size() / 2) << "frames with intensity stereo";
  std::string why;
  EXPECT_TRUE(l3s::MainDataLaidOut(fr, &why)) << why;
  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, "i.mp3", es);
  ExpectJudgedClean(f, "intensity");
  const std::vector<int16_t> dec = aenc::Decode(f);
  // Energy above 6 kHz on each channel, from 1024-point spectra.
  auto high_energy = [&](const std::vector<int16_t> &s, int ch) {
    double e = 0;
    const size_t N = 1024;
    // Leaves out 4096 sample frames at either end, so start-up and flush do not colour the sums.
    for (size_t st = 4096; st + N < s.size() / 2 - 4096; st += N) {
      std::vector<std::complex<double>> x(N);
      for (size_t i = 0; i < N; ++i)
        x[i] = s[(st + i) * 2 + ch] * (0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / N));
      l3m::Fft(x);
      // Sums only the bins of the case's own band, lo_hz up to hi_hz. For 3000 to 6500 Hz at 44100
      // Hz these are bins 69 to 149, well clear of the 300 and 440 Hz tones.
      for (size_t k = (size_t)(c.lo_hz * N / c.rate); k < (size_t)(c.hi_hz * N / c.rate); ++k)
        e += std::norm(x[k]);
    }
    return e;
  };
  const double in_db = 10 * std::log10(high_energy(pcm, 1) / high_energy(pcm, 0));
  const double out_db = 10 * std::log10(high_energy(dec, 1) / high_energy(dec, 0));
  // Neighbouring intensity positions lie 3 dB or more apart for the gains used, so a decoder or
  // encoder off by one position exceeds 1.5 dB.
  EXPECT_NEAR(out_db, in_db, 1.5) << "input ratio " << in_db << " dB";
  // The second judge reads the same positions.
  std::string raw = d.file("i.raw"), log;
  ASSERT_EQ(tu::Run("mpg123 -q -s " + tu::Q(f) + " > " + tu::Q(raw), &log), 0) << log;
  const std::vector<uint8_t> bytes = tu::ReadFile(raw);
  // mpg123 -s writes bare 16-bit samples, two bytes each, which are copied over as they stand.
  std::vector<int16_t> dec2(bytes.size() / 2);
  std::memcpy(dec2.data(), bytes.data(), dec2.size() * 2);
  const double out2_db = 10 * std::log10(high_energy(dec2, 1) / high_energy(dec2, 0));
  EXPECT_NEAR(out2_db, in_db, 1.5) << "input ratio " << in_db << " dB, mpg123";
}

INSTANTIATE_TEST_SUITE_P(Signals, L3Intensity,
                         // Positions step by 15 degrees of tan(L/R): right gains of
                         // 1/tan(60), 1/tan(75) and 1/tan(30) are exact positions.
                         ::testing::Values(IsCase{44100, 32, 1, 0.57735, 3000, 6500},
                                           IsCase{44100, 32, 3, 0.57735, 3000, 6500},
                                           IsCase{44100, 40, 3, 0.26795, 3200, 7000},
                                           IsCase{48000, 32, 3, 0.26795, 3000, 6500},
                                           IsCase{32000, 48, 1, 0.57735, 8300, 8900},
                                           IsCase{44100, 32, 1, 1.73205, 3000, 6500},
                                           // Half-rate positions step by 3 dB.
                                           IsCase{22050, 32, 1, 0.5, 2500, 6000},
                                           IsCase{22050, 32, 3, 2.0, 2500, 6000},
                                           IsCase{24000, 32, 1, 0.70711, 2500, 6000},
                                           IsCase{16000, 24, 1, 0.35355, 2000, 5000},
                                           IsCase{22050, 48, 3, 0.5, 6600, 8500},
                                           IsCase{16000, 16, 1, 0.5, 2000, 4000}));
} // namespace

namespace {
// Nothing of one stream leaks into the next: the same input encodes to the
// same bytes after a stream with other settings in the same process.
TEST(L3Streams, SecondStreamEqualsTheFirst) {
  const std::vector<int16_t> pcm = Program(44100, 44100 / 2, 2, 11);
  const aenc::Config c = aenc::L3(44100, 128, 1);
  const std::vector<uint8_t> first = aenc::Encode(c, pcm);
  const std::vector<int16_t> other = Program(48000, 48000 / 2, 2, 12);
  aenc::Encode(aenc::L3(48000, 320, 0), other);
  // Half of the interleaved samples are reused as mono input; what they sound like does not
  // matter. The two streams in between change sample rate, bit rate and channel count, and their
  // output is dropped, as they serve only to disturb state left in the process.
  aenc::Encode(aenc::L3(22050, 8, 3), std::vector<int16_t>(other.begin(), other.begin() + other.size() / 2));
  const std::vector<uint8_t> again = aenc::Encode(c, pcm);
  EXPECT_EQ(first, again);
}
} // namespace
