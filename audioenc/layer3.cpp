#include "audioenc/layer3.h"

#include <cmath>
#include <cstring>

#include "audioenc/l3bitstream.h"
#include "audioenc/l3huffman.h"
#include "audioenc/l3offered.h"
#include "audioenc/l3psy.h"
#include "audioenc/loop.h"
#include "audioenc/mdct.h"
#include "audioenc/pipeline.h"
#include "audioenc/reservoir.h"
#include "audioenc/subband.h"

using namespace mpega_core;

namespace {
// Subband samples: the two granules before the one coded next, and this
// frame's (Layer III codes one granule behind the input, so that a start
// window can precede a short block).
float l3_sb[2][4][18][32];
alignas(16) float xr[2][2][576];
alignas(16) float xrabs[2][2][576];
int32_t signs[2][2][576];
uint32_t ix[2][2][576];
III_side_info_t side;
III_scalefac_t scalefac;
III_masking_ratio ratio;
III_allowed_distortion xmin;
float pe[2][2];
// What the model found for one granule, kept until that granule is coded.
struct model_out {
  double l[2][21];
  double s[2][12][3];
  float pe[2];
  bool wants_short[2];
};
model_out held;          // the granule after the last one coded
uint32_t last_block[2];  // block type of the last granule coded, per channel
bool mixed_blocks = false;
bool block_switching = true;
int32_t psy_counter = 0;
bool first_frame = true;
} // namespace

// Users of an MP3 encoder expect it to spend a low rate on the band they
// hear best rather than code everything thinly: from about 3.5 kHz at 8
// kbit/s a channel through 16.5 kHz at 64 to the whole band from 128.
// Between the points the bandwidth rises linearly with the rate.
double layer3_bandwidth_hz(int kbits_per_channel, double sampling_rate_hz) {
  static const double kPoints[][2] = {{4, 2000},    {8, 3500},    {16, 7000},   {24, 10000},
                                      {32, 12000},  {40, 13500},  {48, 15000},  {56, 16000},
                                      {64, 16500},  {80, 17500},  {96, 18500},  {112, 19500},
                                      {128, 24000}};
  const int n = sizeof(kPoints) / sizeof(kPoints[0]);
  const double r = kbits_per_channel;
  double bw = r <= kPoints[0][0] ? kPoints[0][1] : kPoints[n - 1][1];
  for (int i = 1; i < n; ++i)
    if (r <= kPoints[i][0] && r > kPoints[i - 1][0]) {
      const double f = (r - kPoints[i - 1][0]) / (kPoints[i][0] - kPoints[i - 1][0]);
      bw = kPoints[i - 1][1] + f * (kPoints[i][1] - kPoints[i - 1][1]);
      break;
    }
  return bw < sampling_rate_hz / 2 ? bw : sampling_rate_hz / 2;
}

void reset_layer3() {
  std::memset(l3_sb, 0, sizeof(l3_sb));
  std::memset(xr, 0, sizeof(xr));
  std::memset(xrabs, 0, sizeof(xrabs));
  std::memset(signs, 0, sizeof(signs));
  std::memset(ix, 0, sizeof(ix));
  std::memset(&scalefac, 0, sizeof(scalefac));
  std::memset(&ratio, 0, sizeof(ratio));
  std::memset(&xmin, 0, sizeof(xmin));
  std::memset(pe, 0, sizeof(pe));
  std::memset(&held, 0, sizeof(held));
  last_block[0] = last_block[1] = 0;
  reset_side_info(&side);
  reset_loop_state();
  reset_embed_state();
  reservoir_reset();
  reset_L3psycho();
  III_reset_bitstream();
  init_quant_table();
  InitHuffmanTables();
  psy_counter = 0;
  first_frame = true;
}

bool layer3_path(const MPEGA_ENC_USER_T *p, bit_stream_struc *bs) {
  const int granules = header.version == 1 ? 2 : 1;
  const int nch = fr_ps.channel_count;
  const int frame_bits = (slots_integer + header.padding) * 8;
  int side_bits = header.version == 1 ? (nch == 1 ? 168 : 288) : (nch == 1 ? 104 : 168);
  if (header.error_protection)
    side_bits += 16;
  const int mean_bits = (frame_bits - side_bits) / granules;
  select_sfb_bounds(header.version, header.sampling_frequency);
  if (first_frame) {
    side.main_data_begin = 0;
    first_frame = false;
  }
  // A stereo frame starts left/right; the decision below may turn on
  // mid/side again.
  header.mode_ext = fr_ps.channel_mode == 1 ? header.mode_ext & 3 : 0;

  const float sfreq = (float)(sample_rates[header.version ? 1 : 0][header.sampling_frequency & 3] * 1000.0);
  // seen[0] is the granule coded first in this frame, as the model saw it
  // one frame ago (or one granule ago at the half rates); seen[g + 1] is
  // this frame's granule g.
  model_out seen[3];
  seen[0] = held;
  const bool run_model = !p->fixed_scalefactors && psy_counter == 0;
  for (int g = 0; g < granules; ++g) {
    model_out &m = seen[g + 1];
    m = held;
    m.wants_short[0] = m.wants_short[1] = false;
    if (!run_model)
      continue;
    for (int c = 0; c < nch; ++c) {
      gr_info wish = {};
      L3psycho_anal(buffer[c] + 576 * g, psy_savebuf(c), c, sfreq, m.l[c], m.s[c], &m.pe[c], &wish);
      m.wants_short[c] = block_switching && wish.window_switching_flag && wish.block_type == 2;
    }
  }
  if (!p->fixed_scalefactors && ++psy_counter >= (p->psy_step > 0 ? p->psy_step : 1))
    psy_counter = 0;
  held = seen[granules];
  // Block types: a granule the model wants short is short; the one before
  // it opens with a start window, the one after closes with a stop window.
  // Joint stereo switches both channels together, since mid/side and
  // intensity coding pair the channels' lines.
  const bool pair = nch == 2 && fr_ps.channel_mode == 1;
  for (int g = 0; g < granules; ++g)
    for (int c = 0; c < nch; ++c) {
      bool now = seen[g].wants_short[c], next = seen[g + 1].wants_short[c];
      if (pair) {
        now = seen[g].wants_short[0] || seen[g].wants_short[1];
        next = seen[g + 1].wants_short[0] || seen[g + 1].wants_short[1];
      }
      const bool after_short = last_block[c] == 1 || last_block[c] == 2;
      const uint32_t bt = now || (after_short && next) ? 2 : after_short ? 3 : next ? 1 : 0;
      last_block[c] = bt;
      gr_info &gi = side.gr[g].ch[c].tt;
      gi.window_switching_flag = bt != 0;
      gi.block_type = bt;
      gi.mixed_block_flag = bt == 2 && mixed_blocks;
      init_granule_band_limits(&gi);
      std::memcpy(ratio.l[g][c], seen[g].l[c], sizeof(ratio.l[g][c]));
      std::memcpy(ratio.s[g][c], seen[g].s[c], sizeof(ratio.s[g][c]));
      pe[g][c] = seen[g].pe[c];
    }
  for (int g = 0; g < granules; ++g)
    for (int c = 0; c < nch; ++c) {
      int16_t *pos = buffer[c] + 576 * g;
      for (int t = 0; t < 18; ++t)
        window_filter_subband(&pos, l3_sb[c][g + 2][t], c);
    }
  TransformGranules(l3_sb, xr, nch, &side, granules, enc_mdct_subbands);
  {
    // Lines above the bandwidth are left to the region of zeros, which
    // costs nothing. A short granule holds line j of window w at 3j + w,
    // so the same index cuts its windows at the same frequency.
    const int kbits = bitrate_table[header.version ? 1 : 0][2][header.bitrate_index & 15];
    const double bw = layer3_bandwidth_hz(kbits / nch, sfreq);
    const int cut = (int)std::ceil(bw / (sfreq / 2) * 576);
    if (kbits > 0 && cut < 576)
      for (int g = 0; g < granules; ++g)
        for (int c = 0; c < nch; ++c)
          std::memset(xr[g][c] + cut, 0, (576 - cut) * sizeof(float));
  }
  analyse_band_energies(xr, &fr_ps, granules, nch, &side);

  int ms_on = 0, is_on = 0;
  if (nch == 2 && fr_ps.channel_mode == 1) {
    if (fr_ps.channel_mode_ext & 2)
      decide_ms_stereo(&fr_ps, granules, &side.gr[0].ch[0].tt, &ratio);
    else
      header.mode_ext &= ~2;
    ms_on = (header.mode_ext & 2) ? 1 : 0;
    if (ms_on)
      for (int g = 0; g < granules; ++g)
        vec_ms_rotate(xr[g][0], xr[g][1], 576);
    if ((fr_ps.channel_mode_ext & 1) &&
        decide_intensity_stereo(xr, &side, granules, ms_on, enc_is_start_band, enc_is_similarity)) {
      header.mode_ext |= 1;
      is_on = 1;
      encode_intensity_stereo(xr, &side, &scalefac, ms_on, granules);
    } else {
      header.mode_ext &= ~1;
    }
  }
  for (int g = 0; g < granules; ++g)
    for (int c = 0; c < 2; ++c)
      if (!is_on) {
        gr_info &gi = side.gr[g].ch[c].tt;
        gi.is_long_bound = 21;
        gi.is_short_bound[0] = gi.is_short_bound[1] = gi.is_short_bound[2] = 13;
      }
  if (!p->fixed_scalefactors)
    for (int g = 0; g < granules; ++g)
      for (int c = 0; c < nch; ++c)
        compute_allowed_distortion(&ratio, &side.gr[g].ch[c].tt, &xmin, g, c, ms_on);
  for (int g = 0; g < granules; ++g)
    for (int c = 0; c < 2; ++c) {
      if (c < nch) {
        vec_abs_sign(xr[g][c], xrabs[g][c], signs[g][c], 576);
      } else {
        std::memset(xrabs[g][c], 0, sizeof(xrabs[g][c]));
        std::memset(signs[g][c], 0, sizeof(signs[g][c]));
      }
    }
  iterate_granules(pe, xrabs, &xmin, &side, ix, mean_bits, nch, &scalefac, &fr_ps, frame_bits, ms_on, is_on);
  return III_format_bitstream(frame_bits, &fr_ps, ix, &side, &scalefac, bs, signs);
}

void layer3_flush(bit_stream_struc *bs) { III_flush_bitstream(bs); }

const III_side_info_t *layer3_side_info() { return &side; }
const III_scalefac_t *layer3_scalefactors() { return &scalefac; }
void layer3_set_mixed_blocks(bool on) { mixed_blocks = on; }
void layer3_set_block_switching(bool on) { block_switching = on; }
int layer3_reservoir_bits() { return reservoir_size_bits(); }
