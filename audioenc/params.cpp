/*
 * Turns a requested configuration into the state the encoder runs on: the user record, the frame
 * header, a few global tuning values and the slot arithmetic for padding. mpega_enc_init must run
 * first, since it clears the record, resets each stage and links fr_ps to the header.
 * mpega_enc_set_param then resolves mode, quality, sampling rate and bit rate in that order,
 * writes the resolved values back into the record and returns 0 or a negative reason. State is
 * written even when the result is a refusal, so the caller must check the result before encoding.
 */
#include "audioenc/params.h"

#include <cmath>
#include <cstring>

#include "audioenc/layer1.h"
#include "audioenc/layer2.h"
#include "audioenc/layer3.h"
#include "audioenc/l3types.h"
#include "audioenc/pipeline.h"
#include "audioenc/psy12.h"
#include "audioenc/rounding.h"
#include "audioenc/subband.h"

// Global copies of three record fields. mpega_enc_set_param refreshes them, so changing the record
// alone has no effect here.
int32_t enc_is_start_band = 13;
float enc_is_similarity = 0.5f;
int32_t enc_mdct_subbands = 32;

using namespace mpega_core;

namespace {
struct quality_band {
  int lo, hi, unpred, loops, step;
};
// The ranges join without gaps from 1 upwards, so exactly one row matches a positive quality.
// Quality 0 matches none and keeps the values already in the record.
const quality_band kQuality[] = {
    {1, 10, 1, 1, 128}, {11, 25, 1, 1, 16}, {26, 37, 2, 1, 8}, {38, 50, 2, 1, 6},
    {51, 62, 3, 2, 4},  {63, 75, 3, 2, 1},  {76, 87, 5, 2, 1}, {88, 0x7FFFFFFF, 7, 2, 1},
};

struct l3_tuning {
  int kbits, subbands, start_band;
  float similarity;
};
// Rows must stay in ascending kbits order, because layer3_bandwidth_subbands takes the first row
// that is large enough.
const l3_tuning kL3Tuning[] = {
    {8, 3, 11, 0.8f},    {16, 3, 11, 0.8f},   {24, 3, 11, 0.8f},   {32, 3, 11, 0.8f},
    {40, 7, 12, 0.8f},   {48, 13, 18, 0.8f},  {56, 15, 19, 0.6f},  {64, 16, 19, 0.6f},
    {80, 18, 20, 0.5f},  {96, 20, 20, 0.4f},  {112, 21, 20, 0.3f}, {128, 23, 21, 0.2f},
    {144, 32, 21, 0.1f}, {160, 32, 21, 0.1f}, {192, 32, 21, 0.1f}, {224, 32, 21, 0.1f},
    {256, 32, 21, 0.1f}, {320, 32, 21, 0.1f},
};
} // namespace

int mpega_enc_init(MPEGA_ENC_USER_T *p) {
  reset_frame_records();
  std::memset(psy_savebuf(0), 0, sizeof(float));
  std::memset(psy_savebuf(1), 0, sizeof(float));
  // derive_frame_params receives only fr_ps and reaches the header through this pointer.
  fr_ps.header = &header;
  fr_ps.alloc_table = -1;
  probe_simd_flags();

  // Read before the record is cleared, because it decides between single channel and stereo as the
  // default mode.
  const int32_t entry_channels = p->channels;
  std::memset(p, 0, sizeof(*p));
  p->layer = 3;
  p->mode = entry_channels == 1 ? 3 : 0;
  p->mode_ext = 0;
  p->psy_model = 2;
  p->sampling_rate = 44100;
  p->bitrate = 128;
  p->channels = 2;
  p->reserved12 = 2;
  p->reserved15 = 1.0f;
  p->sample_bits = 16;
  p->quality_psy2_max_unpredictability = 3;
  p->quality_psy2_loops = 2;
  p->fixed_scalefactors = 0;
  p->psy_step = 1;
  p->quality = 75;
  p->embed_data = nullptr;
  p->embed_count = 0;
  // embed_default: a block the granule loop receives and never reads.
  std::memset(p->embed_default, 0, sizeof(p->embed_default));
  p->version = 1;
  p->is_start_band = 13;
  p->is_similarity = 0.5f;
  p->mdct_subbands = 32;

  std::memset(&header, 0, sizeof(header));
  int32_t ver = 1;
  header.sampling_frequency = sample_rate_to_index(44100, &ver);
  header.bitrate_index = bitrate_to_index(3, 128, 1);
  header.version = p->version;
  header.layer = p->layer;
  header.emphasis = p->emphasis;
  header.copyright = p->copyright_bit;
  header.original = p->original_bit;
  header.error_protection = p->error_protection;
  header.private_bit = p->private_bit;
  header.mode = p->mode;
  header.mode_ext = p->mode_ext;

  reset_subband_filter();
  reset_L12psycho();
  reset_layer1();
  reset_layer2();
  reset_layer3();
  load_sse_masks();

  bits_per_slot = 8;
  samples_per_frame = 1152;
  slots_integer = 0;
  slots_fraction = 0.0f;
  padding_lag = 0.0f;
  return 0;
}

int get_parameter_by_bitrate(MPEGA_ENC_USER_T *p) {
  // A single channel returns before the tuning table is consulted; its subband count comes later,
  // from layer3_bandwidth_subbands.
  if (p->channels == 1) {
    p->mode = 3;
    return 0;
  }
  // Automatic mode becomes joint stereo at low rates. Extension 3 turns on both intensity and
  // mid/side coding, 2 only mid/side. At 128 kbit/s the result is mode 1 with extension 2, and
  // from 144 upwards it is plain stereo.
  if (p->mode == 4) {
    if (p->bitrate >= 8 && p->bitrate <= 64) {
      p->mode = 1;
      p->mode_ext = 3;
    } else if (p->bitrate >= 80 && p->bitrate <= 128) {
      p->mode = 1;
      p->mode_ext = 2;
    } else {
      p->mode = 0;
    }
  }
  for (const l3_tuning &t : kL3Tuning) {
    if (t.kbits != p->bitrate)
      continue;
    p->mdct_subbands = t.subbands;
    // The start band and similarity matter only with intensity stereo, which is bit 0 of the
    // extension; otherwise they keep their earlier values.
    if (p->mode == 1 && (p->mode_ext == 1 || p->mode_ext == 3)) {
      p->is_start_band = t.start_band;
      p->is_similarity = t.similarity;
    }
    break;
  }
  return 0;
}

bool mpega_mode_takes_bitrate(int layer, int version, int mode, int kbits) {
  if (layer < 1 || layer > 3 || version < 0 || version > 2)
    return false;
  bool in_row = false;
  // MPEG-2 and MPEG-2.5 share row 0 of the table. Index 0 is left out, so a rate of 0 is not
  // matched through it.
  for (int i = 1; i <= 14; ++i)
    in_row = in_row || bitrate_table[version == 1 ? 1 : 0][layer - 1][i] == kbits;
  if (!in_row)
    return false;
  // ISO/IEC 11172-3 forbids some Layer II pairs of bit rate and mode: a
  // single channel above 192 kbit/s, two channels below 64 or at 80 (the
  // automatic mode codes stereo). The low sampling frequencies take every
  // pair.
  if (layer == 2 && version == 1) {
    if (mode == 3)
      return kbits <= 192;
    return kbits >= 64 && kbits != 80;
  }
  return true;
}

// The transform's subband count by the audio bandwidth a bit rate can carry.
// The tuning table counts subbands of 44.1 kHz; at other rates (and with
// the few bits of the lowest rates, where three subbands would leave barely
// a kilohertz) the count follows the bandwidth instead. A single channel has
// the bandwidth of a stereo stream at twice its rate.
void layer3_bandwidth_subbands(MPEGA_ENC_USER_T *p, double rate_hz) {
  // A single channel at 64 kbit/s is treated like stereo at 128. The cap keeps doubled rates
  // within the tuning table.
  int kbits = p->mode == 3 ? 2 * p->bitrate : p->bitrate;
  if (kbits > 320)
    kbits = 320;
  double bw = 0.0;
  static const struct {
    int kbits;
    double hz;
  } kLow[] = {{8, 3000}, {16, 4500}, {24, 6000}, {32, 7000}, {40, 7500}};
  for (const auto &l : kLow)
    if (kbits <= l.kbits) {
      bw = l.hz;
      break;
    }
  // A bandwidth of 0 means no low-rate row matched, so the tuning table's subband count is
  // converted to Hz, at 44100 / 64 Hz per subband.
  if (bw == 0.0) {
    int sb = 32;
    for (const l3_tuning &t : kL3Tuning)
      if (t.kbits >= kbits) {
        sb = t.subbands;
        break;
      }
    bw = sb * 44100.0 / 64.0;
  }
  // At 128 kbit/s the table's 23 subbands are about 15848 Hz; at 48000 Hz a subband is 750 Hz
  // wide, so 21.13 rounds up to 22. The small subtraction stops rounding error from turning an
  // exact 23 into 24. The clamp matters at low sampling rates: at 24000 Hz the same bandwidth
  // would need 43 subbands.
  int n = (int)std::ceil(bw / (rate_hz / 64.0) - 1e-9);
  p->mdct_subbands = n < 3 ? 3 : n > 32 ? 32 : n;
}

int mpega_enc_set_param(MPEGA_ENC_USER_T *p) {
  int r = 0;
  if (p->channels == 1) {
    p->mode = 3;
    p->mode_ext = 0;
  }
  if (p->layer == 3)
    get_parameter_by_bitrate(p);

  const int q = p->quality;
  if (q >= 1) {
    for (const quality_band &b : kQuality)
      if (q >= b.lo && q <= b.hi) {
        p->quality_psy2_max_unpredictability = b.unpred;
        p->quality_psy2_loops = b.loops;
        p->psy_step = b.step;
        break;
      }
  }
  psy2_max_unpredictability = p->quality_psy2_max_unpredictability;
  psy2_loops = p->quality_psy2_loops;
  enc_is_start_band = p->is_start_band;
  enc_is_similarity = p->is_similarity;
  enc_mdct_subbands = p->mdct_subbands;

  int32_t version = p->version;
  int sfi = sample_rate_to_index(p->sampling_rate, &version);
  // An unknown rate is recorded in r and replaced by a valid index, so the table lookups below
  // stay in bounds while the function runs on.
  if (sfi < 0) {
    r = -1;
    sfi = 0;
    version = 1;
  } else if ((p->layer == 1 || p->layer == 2) && p->psy_model != 1 &&
             !L12psycho_rate_supported(p->sampling_rate)) {
    // The Layer I/II model has no thresholds for this rate; refuse it here
    // rather than fail at the first frame.
    r = -1;
  }
  p->version = version;

  if (p->bitrate == 0)
    p->bitrate = 128;
  // Used for table lookups only; the record and the header keep the layer as given.
  const int layer_ok = (p->layer >= 1 && p->layer <= 3) ? p->layer : 2;
  int bri = bitrate_to_index(layer_ok, p->bitrate, version);
  if (bri < 0) {
    r = -2;
    bri = 0;
  }
  // The table holds kHz as floating point, so the product is rounded and not truncated, which
  // could lose 1 Hz.
  p->sampling_rate = (int32_t)std::lround(sample_rates[version][sfi] * 1000.0);
  p->bitrate = bitrate_table[version][layer_ok - 1][bri];
  // Replaces the subband count chosen from the bit rate alone, so the global copy made earlier has
  // to be written again. It needs a valid rate, hence the test on r.
  if (p->layer == 3 && r == 0) {
    layer3_bandwidth_subbands(p, sample_rates[version][sfi] * 1000.0);
    enc_mdct_subbands = p->mdct_subbands;
    select_sfb_bounds(version, sfi);
  }
  // Tested only while r is 0, so an earlier reason is not overwritten.
  if (r == 0 && !mpega_mode_takes_bitrate(p->layer, version, p->mode, p->bitrate))
    r = -2;

  header.version = version;
  header.layer = p->layer;
  header.error_protection = p->error_protection;
  header.private_bit = p->private_bit;
  header.mode = p->mode;
  header.mode_ext = p->mode_ext;
  header.copyright = p->copyright_bit;
  header.original = p->original_bit;
  header.emphasis = p->emphasis;
  header.sampling_frequency = sfi;
  header.bitrate_index = bri;
  header.padding = 0;
  derive_frame_params(&fr_ps);

  if (p->layer == 1) {
    bits_per_slot = 32;
    samples_per_frame = 384;
  } else if (p->layer == 2) {
    bits_per_slot = 8;
    samples_per_frame = 1152;
  } else {
    // Layer III requires model 2. This return comes before the slot arithmetic, and -3 takes the
    // place of any earlier reason.
    if (p->psy_model != 2)
      return -3;
    bits_per_slot = 8;
    samples_per_frame = version == 1 ? 1152 : 576;
  }
  const double kbits = bitrate_table[version][layer_ok - 1][bri];
  const double khz = sample_rates[version][sfi];
  // Average slots per frame. At 1152 samples, 44.1 kHz and 128 kbit/s it is 417.96: 417 whole
  // slots, a fraction of about 0.96 and a starting lag of -0.96. At 48 kHz it is exactly 384, so
  // padding is off.
  const double avg = (samples_per_frame / khz) * (kbits / bits_per_slot);
  slots_integer = (int32_t)avg;
  slots_fraction = (float)(avg - slots_integer);
  padding_lag = -slots_fraction;
  header.padding = slots_fraction != 0.0f ? 1 : 0;
  // A frame must at least hold its header, CRC word and allocation fields;
  // a bit rate that leaves less cannot be encoded.
  if (p->layer == 1 || p->layer == 2) {
    int fixed_bits = 32 + (p->error_protection ? 16 : 0);
    if (p->layer == 1) {
      fixed_bits += 128 * fr_ps.channel_count;
    } else {
      for (int sb = 0; sb < fr_ps.sblimit; ++sb)
        fixed_bits += (int)working_alloc[sb][0].code_bits * fr_ps.channel_count;
    }
    if ((int64_t)slots_integer * bits_per_slot < fixed_bits)
      r = -2;
  }
  return r;
}
