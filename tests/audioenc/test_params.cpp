// judge: ffmpeg
// Parameter record defaults, quality bands, refusals and the slot
// arithmetic with its padding sequence.
#include <gtest/gtest.h>

#include <sstream>

#include <cstring>

#include "audioenc/params.h"
#include "audioenc/pipeline.h"
#include "audioenc/psy12.h"
#include "tests/audioenc/aenc_helpers.h"

using namespace mpega_core;

namespace {

// Checks that parameter setup turns a caller's record into consistent encoder settings, and that
// those settings give the expected frame sizes. Most tests start from this zeroed two-channel
// record, change a few fields, then call mpega_enc_set_param, which both rewrites the record and
// fills the mpega_core globals such as header and fr_ps. Those globals are shared, so an assertion
// on them describes the latest setup call. Later tests encode whole tones and compare frame sizes
// from the parsed stream and from ffprobe. The last one calls the frame encoder directly with too
// little room.
MPEGA_ENC_USER_T Fresh() {
  MPEGA_ENC_USER_T p;
  std::memset(&p, 0, sizeof(p));
  p.channels = 2;
  mpega_enc_init(&p);
  return p;
}

// The channel count is an input to mpega_enc_init as well as an output: 1 on entry selects mode 3,
// and the field still comes back as 2. A caller must therefore set channels before the call. The
// header and fr_ps checks at the end describe the second, two-channel initialisation.
TEST(AencParams, Defaults) {
  MPEGA_ENC_USER_T p;
  std::memset(&p, 0, sizeof(p));
  p.channels = 1;
  EXPECT_EQ(mpega_enc_init(&p), 0);
  EXPECT_EQ(p.mode, 3) << "one channel on entry selects single channel";
  EXPECT_EQ(p.channels, 2);
  p = Fresh();
  EXPECT_EQ(p.layer, 3);
  EXPECT_EQ(p.mode, 0);
  EXPECT_EQ(p.psy_model, 2);
  EXPECT_EQ(p.sampling_rate, 44100);
  EXPECT_EQ(p.bitrate, 128);
  EXPECT_EQ(p.sample_bits, 16);
  EXPECT_EQ(p.quality_psy2_max_unpredictability, 3);
  EXPECT_EQ(p.quality_psy2_loops, 2);
  EXPECT_EQ(p.psy_step, 1);
  EXPECT_EQ(p.quality, 75);
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.is_start_band, 13);
  EXPECT_FLOAT_EQ(p.is_similarity, 0.5f);
  EXPECT_EQ(p.mdct_subbands, 32);
  EXPECT_EQ(p.reserved12, 2);
  EXPECT_FLOAT_EQ(p.reserved15, 1.0f);
  EXPECT_EQ(fr_ps.alloc_table, -1);
  EXPECT_EQ(header.sampling_frequency, 0);
  EXPECT_EQ(header.bitrate_index, 9) << "index of 128 kbit/s in the Layer III row";
}

TEST(AencParams, RecorderDefaults) {
  MPEGA_ENC_USER_T p = Fresh();
  p.layer = 2;
  p.mode = 4;
  p.bitrate = 160;
  p.sampling_rate = 44100;
  p.quality = 75;
  EXPECT_EQ(mpega_enc_set_param(&p), 0);
  EXPECT_EQ(p.quality_psy2_max_unpredictability, 3);
  EXPECT_EQ(p.quality_psy2_loops, 2);
  EXPECT_EQ(p.psy_step, 1);
  EXPECT_EQ(header.mode, 4);
  EXPECT_EQ(fr_ps.alloc_table, 0);
  EXPECT_EQ(fr_ps.sblimit, 27);
  // A Layer II frame holds 144 x bit rate / sampling rate bytes: 144 x 160000 / 44100 = 522.449.
  // The whole part and the fraction are kept apart, and the lag starts at minus the fraction,
  // before any frame is coded.
  EXPECT_EQ(slots_integer, 522);
  EXPECT_NEAR(slots_fraction, 0.449f, 0.0005f);
  EXPECT_FLOAT_EQ(padding_lag, -slots_fraction);
  EXPECT_EQ(header.padding, 1);
  EXPECT_EQ(psy2_max_unpredictability, 3);
  EXPECT_EQ(psy2_loops, 2);
}

// Each band is tested at both of its ends, so a limit that moves by one shows up: 10 gives step
// 128 and 11 gives step 16. Zero and negative qualities yield the same settings as the default 75.
TEST(AencParams, QualityBands) {
  struct {
    int q, unpred, loops, step;
  } cases[] = {{0, 3, 2, 1},  {-5, 3, 2, 1}, {1, 1, 1, 128}, {10, 1, 1, 128}, {11, 1, 1, 16},
               {25, 1, 1, 16}, {26, 2, 1, 8}, {37, 2, 1, 8},   {38, 2, 1, 6},   {50, 2, 1, 6},
               {51, 3, 2, 4},  {62, 3, 2, 4}, {63, 3, 2, 1},   {75, 3, 2, 1},   {76, 5, 2, 1},
               {87, 5, 2, 1},  {88, 7, 2, 1}, {100, 7, 2, 1}};
  for (auto &c : cases) {
    MPEGA_ENC_USER_T p = Fresh();
    p.layer = 2;
    p.bitrate = 192;
    p.quality = c.q;
    EXPECT_EQ(mpega_enc_set_param(&p), 0);
    EXPECT_EQ(p.quality_psy2_max_unpredictability, c.unpred) << c.q;
    EXPECT_EQ(p.quality_psy2_loops, c.loops) << c.q;
    EXPECT_EQ(p.psy_step, c.step) << c.q;
  }
}

TEST(AencParams, Refusals) {
  struct Case {
    int layer, mode, channels, kbits, rate, psy, result;
  } cases[] = {
      {2, 0, 2, 48, 44100, 2, -2},  // stereo below 64 kbit/s
      {2, 3, 1, 48, 44100, 2, 0},   // mono may go that low
      {2, 0, 2, 400, 44100, 2, -2}, // above the row
      {2, 0, 2, 160, 11025, 2, -1}, // no such rate
      {3, 0, 2, 128, 44100, 1, -3}, // Layer III needs model 2
      {1, 0, 2, 32, 44100, 2, -2},  // header and allocation do not fit
      {1, 0, 2, 32, 48000, 2, -2},
      {1, 3, 1, 32, 48000, 2, 0},
      {1, 0, 2, 32, 32000, 2, 0},
      {2, 3, 1, 192, 44100, 2, 0},  // single channel: at most 192 kbit/s
      {2, 3, 1, 224, 48000, 2, -2},
      {2, 3, 1, 384, 32000, 2, -2},
      {2, 0, 2, 80, 44100, 2, -2},  // two channels never at 80 kbit/s
      {2, 1, 2, 56, 48000, 2, -2},
      {2, 2, 2, 32, 32000, 2, -2},
      {2, 4, 2, 80, 44100, 2, -2},  // the automatic mode codes stereo
      {2, 2, 2, 96, 32000, 2, 0},
      {2, 0, 2, 8, 22050, 2, 0},    // the low sampling frequencies take every pair
      {2, 3, 1, 160, 24000, 2, 0},
      {2, 1, 2, 80, 16000, 2, 0},
      {1, 0, 2, 64, 16000, 2, 0},   // with the model, at every rate
      {2, 0, 2, 80, 22050, 1, 0},
  };
  for (const Case &c : cases) {
    MPEGA_ENC_USER_T p = Fresh();
    p.layer = c.layer;
    p.mode = c.mode;
    p.channels = c.channels;
    p.bitrate = c.kbits;
    p.sampling_rate = c.rate;
    p.psy_model = c.psy;
    EXPECT_EQ(mpega_enc_set_param(&p), c.result)
        << "layer " << c.layer << " " << c.kbits << " kbit/s " << c.rate << " Hz";
  }
}

// The sampling rate overrides the version the caller asked for: 1 goes in with 22050 Hz and 0
// comes out. A bit rate between two entries of the row is rounded up and written back, so 100
// becomes 112.
TEST(AencParams, RateFollowsTheVersion) {
  MPEGA_ENC_USER_T p = Fresh();
  p.layer = 2;
  p.psy_model = 1;
  p.version = 1;
  p.sampling_rate = 22050;
  p.bitrate = 100;
  EXPECT_EQ(mpega_enc_set_param(&p), 0);
  EXPECT_EQ(p.version, 0);
  EXPECT_EQ(p.bitrate, 112) << "raised to the next rate of the MPEG-2 row";
  EXPECT_EQ(header.bitrate_index, 11);
  EXPECT_EQ(fr_ps.alloc_table, 4);
  EXPECT_EQ(fr_ps.sblimit, 30);
  // Bit rate 0 stands for 128 kbit/s, which stereo may use.
  p = Fresh();
  p.layer = 2;
  p.bitrate = 0;
  EXPECT_EQ(mpega_enc_set_param(&p), 0);
  EXPECT_EQ(p.bitrate, 128);
  // Channels changes only after Fresh has initialised for two, so the record still carries mode 0
  // here.
  p = Fresh();
  p.layer = 2;
  p.channels = 1;
  p.bitrate = 0;
  EXPECT_EQ(mpega_enc_set_param(&p), 0);
  EXPECT_EQ(p.bitrate, 128);
  for (int rate : {16000, 22050, 24000, 32000, 44100, 48000})
    EXPECT_TRUE(L12psycho_rate_supported(rate)) << rate;
  EXPECT_FALSE(L12psycho_rate_supported(11025));
}

// Mode 4 leaves the choice to the tuning, which weighs the channel count as well as the bit rate:
// 64 kbit/s gives joint stereo for two channels but mode 3 for one. The sim10 column is the
// similarity times ten, so 5 means 0.5.
TEST(AencParams, LayerThreeTuning) {
  struct {
    int kbits, channels, mode_in, mode, mode_ext, subbands, start, sim10;
  } cases[] = {
      {128, 2, 4, 1, 2, 23, 13, 5}, {64, 2, 4, 1, 3, 16, 19, 6}, {64, 1, 4, 3, 0, 32, 13, 5},
      {192, 2, 4, 0, 0, 32, 13, 5}, {32, 2, 4, 1, 3, 3, 11, 8},
  };
  for (auto &c : cases) {
    MPEGA_ENC_USER_T p = Fresh();
    p.layer = 3;
    p.channels = c.channels;
    p.mode = c.mode_in;
    p.bitrate = c.kbits;
    EXPECT_EQ(get_parameter_by_bitrate(&p), 0);
    EXPECT_EQ(p.mode, c.mode) << c.kbits;
    EXPECT_EQ(p.mode_ext, c.mode_ext) << c.kbits;
    EXPECT_EQ(p.mdct_subbands, c.subbands) << c.kbits;
    EXPECT_EQ(p.is_start_band, c.start) << c.kbits;
    EXPECT_NEAR(p.is_similarity, c.sim10 / 10.0, 1e-6) << c.kbits;
  }
}

// Frame sizes that the slot arithmetic gives, frame by frame.
TEST(AencParams, PaddingSequenceAndFixedSizes) {
  // After n frames, the number of 523-byte frames is n x 0.449 rounded to nearest. Nine frames
  // call for 4.04 and ten for 4.49, both 4, so the ninth and tenth are both short; eleven call for
  // 4.94, so the eleventh is long.
  const int expect[12] = {522, 523, 522, 523, 522, 523, 522, 523, 522, 522, 523, 522};
  aenc::Config c;
  c.mode = 4;
  std::vector<int16_t> pcm = aenc::Tone(44100, 1000, 0.3, 1152 * 400, 2);
  std::vector<uint8_t> s = aenc::Encode(c, pcm);
  auto frames = aenc::ParseFrames(s);
  ASSERT_EQ(frames.size(), 402u);
  long total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i < 12)
      EXPECT_EQ((int)frames[i].size, expect[i]) << "frame " << i;
    total += (long)frames[i].size;
  }
  EXPECT_EQ((size_t)total, s.size());
  // The tolerance allows about 4 bytes of drift over all 402 frames, so padding that slowly loses
  // step fails here even if the first twelve sizes match.
  EXPECT_NEAR(total / 402.0, 522.449, 0.01);

  // These pairs divide evenly, so no frame may be padded: 144 x 192000 / 48000 = 576 bytes in
  // Layer II, and 12 x 32000 / 32000 = 12 slots of 4 bytes, 48, in Layer I.
  struct {
    int layer, kbits, rate, mode, size;
  } fixed[] = {{2, 192, 48000, 0, 576}, {1, 384, 48000, 0, 384}, {2, 64, 32000, 3, 288},
               {1, 32, 32000, 0, 48}};
  for (auto &f : fixed) {
    aenc::Config k;
    k.layer = f.layer;
    k.kbits = f.kbits;
    k.rate = f.rate;
    k.mode = f.mode;
    const int ch = f.mode == 3 ? 1 : 2;
    std::vector<uint8_t> o = aenc::Encode(k, aenc::Tone(f.rate, 700, 0.3, f.rate / 2, ch));
    auto fr = aenc::ParseFrames(o);
    ASSERT_GT(fr.size(), 5u);
    EXPECT_EQ(fr.size() * (size_t)f.size, o.size());
    for (auto &x : fr) {
      EXPECT_EQ((int)x.size, f.size);
      EXPECT_EQ(x.padding, 0);
    }
  }
}

} // namespace

namespace {
// With p=0 the csv writer leaves out the section name, so each packet is a bare number. Reading
// stops at the first text that is not an integer, so callers must check the count before indexing.
std::vector<int> ProbePacketSizes(const std::string &file) {
  std::string out;
  EXPECT_EQ(tu::Run("ffprobe -v error -show_entries packet=size -of csv=p=0 " + tu::Q(file), &out), 0) << out;
  std::vector<int> v;
  std::istringstream in(out);
  int x;
  while (in >> x)
    v.push_back(x);
  return v;
}

// The same sizes as ffprobe reports them.
TEST(AencParams, FfprobePacketSizes) {
  REQUIRE_TOOL("ffprobe");
  tu::TempDir d;
  aenc::Config c;
  c.mode = 4;
  std::string f = aenc::WriteTemp(d, "p.mp2", aenc::Encode(c, aenc::Tone(44100, 1000, 0.5, 1152 * 30, 2)));
  std::vector<int> sizes = ProbePacketSizes(f);
  const std::vector<int> expect = {522, 523, 522, 523, 522, 523, 522, 523, 522, 522, 523, 522};
  // Must stop the test on a short list, because the next line forms begin() + 12.
  ASSERT_GE(sizes.size(), 12u);
  EXPECT_EQ(std::vector<int>(sizes.begin(), sizes.begin() + 12), expect);
  EXPECT_EQ(sizes.size(), 32u);

  c.kbits = 192;
  c.rate = 48000;
  c.mode = 0;
  f = aenc::WriteTemp(d, "q.mp2", aenc::Encode(c, aenc::Tone(48000, 1000, 0.5, 1152 * 30, 2)));
  sizes = ProbePacketSizes(f);
  ASSERT_EQ(sizes.size(), 32u);
  for (int sz : sizes)
    EXPECT_EQ(sz, 576);
}
} // namespace

namespace {
// The frame encoder never writes past the room it is given.
TEST(AencParams, FrameEncoderKeepsToItsCapacity) {
  aenc::Config c;
  ASSERT_EQ(aenc::OpenWith(c), 0);
  mpega_close(1);
  MPEGA_ENC_USER_T p = Fresh();
  p.layer = 2;
  p.bitrate = 160;
  ASSERT_EQ(mpega_enc_set_param(&p), 0);
  std::vector<int16_t> pcm = aenc::Tone(44100, 1000, 0.5, 1152, 2);
  // The fill value marks untouched bytes. A frame needs at least 522 bytes, so a capacity of 100
  // must fail, and everything from offset 100 on must still hold the mark.
  std::vector<uint8_t> out(1024, 0xEE);
  int32_t len = -1;
  EXPECT_EQ(mpega_enc_frame(reinterpret_cast<const uint8_t *>(pcm.data()), out.data(), 100, &len, &p), -1);
  for (size_t i = 100; i < out.size(); ++i)
    ASSERT_EQ(out[i], 0xEE) << i;
  // The same record and input must still encode after the refused call. Either length passes,
  // since the test does not fix the padding state.
  EXPECT_EQ(mpega_enc_frame(reinterpret_cast<const uint8_t *>(pcm.data()), out.data(), 1024, &len, &p), 0);
  EXPECT_TRUE(len == 522 || len == 523);
}
} // namespace
