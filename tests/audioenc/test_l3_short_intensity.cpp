// judge: ffmpeg mpg123
// Layer III intensity stereo inside short windows: joint-stereo streams
// whose attacks switch to short windows and whose high bands are panned
// keep their channel ratio inside the short granules in both decoders, the
// short granules really carry positions, every scalefactor fits its length
// and the loops count exactly the bits the writer writes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "audioenc/l3bitstream.h"
#include "audioenc/layer3.h"
#include "audioenc/loop.h"
#include "tests/audioenc/aenc_helpers.h"
#include "tests/audioenc/l3_measure.h"
#include "tests/audioenc/l3_stream.h"

namespace {

// A tone in the left channel alone, under the intensity bands.
const double kLeftHz = 1200.0;

// Bursts of high-passed noise at irregular instants over a quiet tone, and
// a left-only tone; the right channel carries the bursts scaled by
// right_gain.
std::vector<int16_t> PannedClicks(int rate, double seconds, double right_gain) {
  const long n = (long)(rate * seconds);
  std::vector<long> attacks;
  for (double t = 0.2; t < seconds - 0.1; t += 0.23 + 0.05 * (attacks.size() % 3))
    attacks.push_back((long)(t * rate));
  std::vector<int16_t> pcm((size_t)n * 2);
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  double hp = 0, prev = 0;
  size_t next = 0;
  long at = -rate;
  for (long i = 0; i < n; ++i) {
    if (next < attacks.size() && i == attacks[next])
      at = attacks[next++];
    const double w = g(rng);
    hp = 0.6 * (hp + w - prev);
    prev = w;
    const double env = std::exp(-(double)(i - at) / (0.015 * rate)) * (1.0 - std::exp(-(double)(i - at) / 3.0));
    const double burst = 0.3 * env * hp;
    const double t = (double)i / rate;
    pcm[2 * (size_t)i] = (int16_t)std::lround(
        32767 * (0.02 * std::sin(2 * M_PI * 440 * t) + 0.05 * std::sin(2 * M_PI * kLeftHz * t) + burst));
    pcm[2 * (size_t)i + 1] = (int16_t)std::lround(32767 * (0.02 * std::sin(2 * M_PI * 440 * t) + right_gain * burst));
  }
  return pcm;
}

struct Snapshot {
  III_side_info_t side;
  III_scalefac_t sf;
};

// Encodes one frame per call and keeps the records of every frame.
std::vector<uint8_t> EncodeFrames(const aenc::Config &c, const std::vector<int16_t> &pcm,
                                  std::vector<Snapshot> *frames) {
  std::vector<uint8_t> out;
  if (aenc::OpenWith(c) != 0) {
    ADD_FAILURE() << "parameters refused";
    return out;
  }
  const int frame_bytes = (aenc::is_mpeg1_rate(c.rate) ? 1152 : 576) * 2 * 2;
  std::vector<uint8_t> buf(1 << 16);
  const uint8_t *src = reinterpret_cast<const uint8_t *>(pcm.data());
  const int total = (int)(pcm.size() * 2);
  for (int pos = 0; pos + frame_bytes <= total; pos += frame_bytes) {
    int consumed = 0, ob = (int)buf.size();
    const int r = mpega_encode(1, src + pos, frame_bytes, &consumed, buf.data(), &ob);
    if (r != 0 || consumed != frame_bytes) {
      ADD_FAILURE() << "mpega_encode " << r;
      break;
    }
    frames->push_back({*layer3_side_info(), *layer3_scalefactors()});
    out.insert(out.end(), buf.begin(), buf.begin() + ob);
  }
  int ob = (int)buf.size();
  EXPECT_EQ(mpega_flush(1, buf.data(), &ob), 0);
  out.insert(out.end(), buf.begin(), buf.begin() + ob);
  return out;
}

// The lengths a granule channel's scalefactors are written with: per
// value, in the order short band, window (long bands of a mixed granule
// as window 0 of bands -8..-1).
int LengthOf(const gr_info &gi, bool mpeg1, bool long_band, int band) {
  static const int kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
  static const int kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
  if (mpeg1)
    return long_band || band < 6 ? kSlen1[gi.scalefac_compress & 15] : kSlen2[gi.scalefac_compress & 15];
  // Half rate: partitions in coding order.
  int b = 0;
  for (int p = 0; p < 4; ++p) {
    const bool lp = gi.mixed_block_flag && p == 0;
    const int n = lp ? gi.sfb_partition_table[p] : gi.sfb_partition_table[p] / 3;
    if (gi.mixed_block_flag && p == 1)
      b = 3;
    if (lp == long_band && band >= b && band < b + n)
      return (int)gi.slen[p];
    b += n;
  }
  return -1;
}

// Energy of [lo_hz, hi_hz) over 576-sample spans starting at the given
// sample frames (Hann-windowed 512-point spectra).
double SpanEnergy(const std::vector<int16_t> &s, int ch, const std::vector<long> &starts, int rate, double lo_hz,
                  double hi_hz) {
  const size_t N = 512;
  double e = 0;
  for (long st : starts) {
    if (st < 0 || (size_t)(st + (long)N) * 2 > s.size())
      continue;
    std::vector<std::complex<double>> x(N);
    for (size_t i = 0; i < N; ++i)
      x[i] = s[((size_t)st + i) * 2 + ch] * (0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / N));
    l3m::Fft(x);
    for (size_t k = (size_t)(lo_hz * N / rate); k < (size_t)(hi_hz * N / rate); ++k)
      e += std::norm(x[k]);
  }
  return e;
}

// One window's band: equal channels give the middle position, a silent
// right channel the leftmost; the band's lines are carried whole in the
// left channel (the sum, or mid x sqrt 2 under mid/side) and cleared on the
// right, the other windows' lines untouched.
TEST(L3ShortPosition, WindowBandsMergeIntoTheLeftChannel) {
  select_sfb_bounds(1, 0);
  const int band = 7, w = 1;
  const int lo = sfb_bounds->s[band], hi = sfb_bounds->s[band + 1];
  float L[576], R[576];
  for (int ms = 0; ms < 2; ++ms)
    for (double right : {1.0, 0.0, 0.57735}) {
      for (int i = 0; i < 576; ++i) {
        L[i] = (float)std::sin(0.37 * i + 1.0);
        R[i] = (float)(right * L[i]);
      }
      float l0[576], r0[576];
      if (ms)
        for (int i = 0; i < 576; ++i) {
          const float l = L[i], r = R[i];
          L[i] = (l + r) * 0.70710677f;
          R[i] = (l - r) * 0.70710677f;
        }
      std::memcpy(l0, L, sizeof(L));
      std::memcpy(r0, R, sizeof(R));
      const int pos = is_position_short(L, R, band, w, ms, 2);
      EXPECT_EQ(pos, right == 1.0 ? 3 : right == 0.0 ? 6 : 4) << "right " << right << " ms " << ms;
      for (int j = 0; j < 192; ++j)
        for (int v = 0; v < 3; ++v) {
          const int i = 3 * j + v;
          if (v != w || j < lo || j >= hi) {
            EXPECT_EQ(L[i], l0[i]);
            EXPECT_EQ(R[i], r0[i]);
            continue;
          }
          // The decoder splits what it reads by the position, so the band
          // must hold the sum of the two channels.
          const double sum = ms ? l0[i] * 1.4142135 : (double)l0[i] + r0[i];
          EXPECT_NEAR(L[i], sum, 1e-5) << "line " << i;
          EXPECT_EQ(R[i], 0.0f);
        }
    }
}

struct ShortIsCase {
  int rate, kbits, mode_ext;
  bool mixed;
  double right_gain;
  double lo_hz, hi_hz; // inside the intensity bands of the short windows
};

class L3ShortIntensity : public ::testing::TestWithParam<ShortIsCase> {};

TEST_P(L3ShortIntensity, ShortGranulesKeepTheChannelRatio) {
  const ShortIsCase c = GetParam();
  const bool mpeg1 = aenc::is_mpeg1_rate(c.rate);
  const int granules = mpeg1 ? 2 : 1;
  const std::vector<int16_t> pcm = PannedClicks(c.rate, 2.5, c.right_gain);
  aenc::Config cfg = aenc::L3(c.rate, c.kbits, 1);
  cfg.mode_ext = c.mode_ext;
  layer3_set_mixed_blocks(c.mixed);
  std::vector<Snapshot> snaps;
  const std::vector<uint8_t> es = EncodeFrames(cfg, pcm, &snaps);
  layer3_set_mixed_blocks(false);
  const int windows = layer3_short_intensity_windows();
  EXPECT_EQ(III_stuffed_bits(), 0) << "bits counted beyond those written";
  const std::vector<l3s::Frame> fr = l3s::Parse(es);
  ASSERT_GE(fr.size(), snaps.size());
  std::string why;
  EXPECT_TRUE(l3s::MainDataLaidOut(fr, &why)) << why;

  // Stream granules that are short and code positions in some window.
  std::vector<long> is_granules;
  int shorts = 0, ms_frames = 0, mixed_seen = 0, ms_is = 0;
  for (size_t k = 0; k < snaps.size(); ++k) {
    const l3s::Frame &f = fr[k];
    ms_frames += (f.mode_ext & 2) != 0;
    for (int g = 0; g < granules; ++g) {
      const gr_info &g1 = snaps[k].side.gr[g].ch[1].tt;
      ASSERT_EQ(f.block_type[g][1], (int)g1.block_type) << "frame " << k;
      if (g1.block_type != 2)
        continue;
      ++shorts;
      mixed_seen += g1.mixed_block_flag != 0;
      bool any = false;
      for (int w = 0; w < 3; ++w)
        any = any || g1.is_short_bound[w] < 12;
      if (!(f.mode_ext & 1))
        continue;
      if (any) {
        is_granules.push_back((long)(k * granules + g));
        ms_is += (f.mode_ext & 2) != 0;
      }
      // Every value the right channel sends fits the length it is sent
      // with; positions stay below the illegal 7.
      const III_scalefac_t &sf = snaps[k].sf;
      if (g1.mixed_block_flag)
        for (int b = 0; b < (int)g1.long_bands; ++b) {
          const int v = sf.l[g][1][b], len = LengthOf(g1, mpeg1, true, b);
          EXPECT_TRUE(v >= 0 && len >= 0 && v < (1 << len)) << "frame " << k << " long band " << b << " value " << v;
        }
      for (int b = (int)g1.short_band_start; b < 12; ++b)
        for (int w = 0; w < 3; ++w) {
          const int v = sf.s[g][1][b][w], len = LengthOf(g1, mpeg1, false, b);
          EXPECT_TRUE(v >= 0 && len >= 0 && v < (1 << len))
              << "frame " << k << " band " << b << " window " << w << " value " << v << " length " << len;
          if (b >= (int)g1.is_short_bound[w])
            EXPECT_LE(v, 6) << "frame " << k << " band " << b << " window " << w;
        }
    }
  }
  std::printf("%d Hz %d kbit/s ext %d%s: %d short granules, %zu with positions (%d in mid/side frames), %d windows, "
              "%d mid/side frames\n",
              c.rate, c.kbits, c.mode_ext, c.mixed ? " mixed" : "", shorts, is_granules.size(), ms_is, windows,
              ms_frames);
  ASSERT_GE(shorts, 6);
  EXPECT_GE(is_granules.size() * 2, (size_t)shorts) << "short granules with intensity positions";
  EXPECT_EQ(mixed_seen > 0, c.mixed);
  if (c.mode_ext & 2) {
    EXPECT_GE(ms_is, 2) << "short granules with positions in mid/side frames";
  }

  tu::TempDir d;
  const std::string f = aenc::WriteTemp(d, "s.mp3", es);
  int rc = 0;
  std::string log;
  const std::vector<int16_t> a = aenc::StrictDecode(f, true, &rc, &log);
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(log, "");
  const aenc::Judged m = aenc::Mpg123Check(f);
  EXPECT_EQ(m.rc, 0) << m.log;
  EXPECT_EQ(m.log, "");
  const std::vector<int16_t> b = aenc::Mpg123Decode(f);

  // Stream granule G codes the input from about 1.5 granules before G x 576
  // (the encoder codes one granule behind its input).
  for (const std::vector<int16_t> *out : {&a, &b}) {
    const char *who = out == &a ? "ffmpeg" : "mpg123";
    const int lag = l3m::AlignLag(pcm, *out, 2, 0, 4000);
    std::vector<long> at_out, at_in;
    for (long G : is_granules) {
      at_in.push_back(G * 576 - 864);
      at_out.push_back(G * 576 - 864 + lag);
    }
    double in[2], dec[2];
    for (int ch = 0; ch < 2; ++ch) {
      in[ch] = SpanEnergy(pcm, ch, at_in, c.rate, c.lo_hz, c.hi_hz);
      dec[ch] = SpanEnergy(*out, ch, at_out, c.rate, c.lo_hz, c.hi_hz);
    }
    const double in_db = 10 * std::log10(in[1] / in[0]), out_db = 10 * std::log10(dec[1] / dec[0]);
    std::printf("  %s: lag %d, ratio in %.2f dB out %.2f dB, level L %.2f dB R %.2f dB\n", who, lag, in_db, out_db,
                10 * std::log10(dec[0] / in[0]), 10 * std::log10(dec[1] / in[1]));
    EXPECT_NEAR(out_db, in_db, 1.5) << who;
    {
      double lin[2], lout[2];
      for (int ch = 0; ch < 2; ++ch) {
        lin[ch] = SpanEnergy(pcm, ch, at_in, c.rate, kLeftHz - 150, kLeftHz + 150);
        lout[ch] = SpanEnergy(*out, ch, at_out, c.rate, kLeftHz - 150, kLeftHz + 150);
      }
      // The left-only tone lies under the bound, where the right channel
      // quantises to nothing: marked as no position, that band decodes as
      // the plain stereo it is instead of moving the tone to the right.
      const double kept = 10 * std::log10(lout[0] / lin[0]), right = 10 * std::log10(lout[1] / lout[0]);
      std::printf("  left-only tone: left %.2f dB, right %.2f dB under it\n", kept, right);
      EXPECT_NEAR(kept, 0.0, 3.0) << who;
      EXPECT_LT(right, -6.0) << who;
    }
    // The carried sum keeps its level, less what coding at these rates
    // loses anyway (under 3 dB): a sum carried at half its amplitude
    // would lose 6 dB more.
    EXPECT_NEAR(10 * std::log10((dec[0] + dec[1]) / (in[0] + in[1])), 0.0, 4.0) << who;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, L3ShortIntensity,
    // Rates whose tuning codes intensity inside the coded bandwidth. Full-rate
    // positions step by 15 degrees of tan(L/R), half-rate ones by 3 dB: these
    // gains are exact positions.
    ::testing::Values(ShortIsCase{44100, 32, 1, false, 0.57735, 3000, 6500},
                      ShortIsCase{44100, 32, 3, false, 0.57735, 3000, 6500},
                      ShortIsCase{48000, 40, 3, false, 1.73205, 3600, 7000},
                      ShortIsCase{32000, 32, 1, false, 1.73205, 2500, 6500},
                      ShortIsCase{44100, 40, 3, true, 0.57735, 3200, 7000},
                      ShortIsCase{22050, 32, 1, false, 0.5, 2500, 6000},
                      ShortIsCase{24000, 32, 1, true, 0.70711, 2500, 6000}));

} // namespace
