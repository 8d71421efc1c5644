#include "audioenc/layer1.h"

#include <cmath>

#include "audioenc/layer2.h"

const double layer1_snr[16] = {0.00,  7.00,  16.00, 25.28, 31.59, 37.75, 43.84, 49.89,
                               55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};

namespace {
bool l1_ready = false;
int l1_header_bits = 32;
int l1_crc_bits = 0;

// Quantiser class of allocation n (1..14): 2^(n+1) - 1 levels.
inline int l1_class(int n) { return n == 1 ? 0 : (n == 2 ? 2 : n + 1); }
inline int coded_channels(const frame_params *fr, int sb) {
  return sb < fr->joint_bound ? fr->channel_count : 1;
}
} // namespace

namespace {
// Joint-stereo frames coded since the reset, and the mode bits of the first:
// the second frame repeats them so that decoders lock on at the first frame.
int l1_joint_frames = 0;
int l1_first_mode = 0;
} // namespace

// Needed before a new stream, whose first two frames must agree on the mode; the bit costs are set
// afresh once l1_ready is false.
void reset_layer1() {
  l1_ready = false;
  l1_joint_frames = 0;
  l1_first_mode = 0;
}

void layer1_scalefactor_indices(const float sb_sample[][3][12][32], uint32_t sf_index[][3][32],
                                int channels) {
  for (int ch = 0; ch < channels; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      double m = 0.0;
      for (int s = 0; s < 12; ++s) {
        double a = std::fabs((double)sb_sample[ch][0][s][sb]);
        if (a > m)
          m = a;
      }
      // A silent subband has peak 0 and gets index 62.
      sf_index[ch][0][sb] = scalefactor_of_peak(m);
    }
}

void layer1_joint_samples(const float sb_sample[2][3][12][32], float joint[3][12][32]) {
  for (int s = 0; s < 12; ++s)
    for (int sb = 0; sb < 32; ++sb)
      joint[0][s][sb] = 0.5f * (sb_sample[0][0][s][sb] + sb_sample[1][0][s][sb]);
}

int layer1_bits_without_noise(const float smr[2][32], const frame_params *fr) {
  const int nch = fr->channel_count;
  // 160 is 32 header bits plus a 4-bit allocation for each of 32 subbands; a second channel adds 4
  // for every subband below the bound.
  int req = 160 + 4 * fr->joint_bound * (nch - 1);
  for (int sb = 0; sb < 32; ++sb) {
    const bool joint = nch == 2 && sb >= fr->joint_bound;
    for (int ch = 0; ch < coded_channels(fr, sb); ++ch) {
      int n = 0;
      // Climbs to the first allocation whose signal-to-noise ratio reaches the mask ratio, 14 at
      // most: for 20 dB, 16.00 falls short and 25.28 is enough, so n is 3 and costs 12 * 4 + 6 =
      // 54 bits.
      while (n < 14 && layer1_snr[n] - smr[ch][sb] < 0.0)
        ++n;
      if (joint)
        while (n < 14 && layer1_snr[n] - smr[1][sb] < 0.0)
          ++n;
      if (n > 0)
        req += 12 * (n + 1) + (joint ? 6 * nch : 6);
    }
  }
  return req;
}

void layer1_allocate_bits(const float smr[2][32], uint32_t allocation[2][32],
                          int32_t *available_bits, frame_params *fr) {
  if (fr->channel_mode == 1) {
    frame_header *h = fr->header;
    h->mode = 0;
    h->mode_ext = 0;
    fr->joint_bound = 32;
    const bool second = l1_joint_frames == 1;
    const bool want_joint =
        second ? l1_first_mode == 1 : layer1_bits_without_noise(smr, fr) > *available_bits;
    if (want_joint) {
      h->mode = 1;
      // Goes from extension 3 down to 0 and keeps the first that fits; when none does, extension 0
      // and its bound stay set.
      for (int ext = 3; ext >= 0; --ext) {
        h->mode_ext = ext;
        fr->joint_bound = joint_bound_of(1, ext);
        if (layer1_bits_without_noise(smr, fr) <= *available_bits)
          break;
      }
    }
    if (l1_joint_frames == 0)
      l1_first_mode = h->mode;
    if (l1_joint_frames < 2)
      ++l1_joint_frames;
  }
  layer1_allocation_loop(smr, allocation, available_bits, fr);
}

void layer1_allocation_loop(const float smr[2][32], uint32_t allocation[2][32],
                            int32_t *available_bits, const frame_params *fr) {
  const int nch = fr->channel_count;
  const int jb = fr->joint_bound;
  if (!l1_ready) {
    l1_header_bits = 32;
    l1_crc_bits = fr->header->error_protection ? 16 : 0;
    l1_ready = true;
  }
  // Side bits come off first, so ad may be negative; then no step fits and the allocation stays
  // all zero.
  const int ad = *available_bits - (l1_header_bits + l1_crc_bits + 128 + 4 * jb * (nch - 1));
  *available_bits = ad;
  double mnr[2][32];
  int used[2][32];
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      allocation[ch][sb] = 0;
      mnr[ch][sb] = ch < nch ? layer1_snr[0] - smr[ch][sb] : 0.0;
      used[ch][sb] = 0;
    }
  int bits = 0;
  for (;;) {
    const double small = mnr[0][0] + 1.0;
    double best = small;
    int bch = -1, bsb = -1;
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (used[ch][sb] != 2 && mnr[ch][sb] < best) {
          best = mnr[ch][sb];
          bch = ch;
          bsb = sb;
        }
    if (bch < 0)
      break;
    const bool joint = nch == 2 && bsb >= jb;
    int cost;
    // Opening a subband buys 12 samples of 2 bits and its scalefactors, both channels' if joint;
    // each later step adds one bit to 12 samples.
    if (used[bch][bsb] == 0)
      cost = 24 + (joint ? 6 * nch : 6);
    else
      cost = 12;
    // A subband whose next step does not fit is closed, while a cheaper step elsewhere may still
    // fit. Each pass closes or raises a subband, so the loop ends.
    if (bits + cost > ad) {
      used[bch][bsb] = 2;
    } else {
      bits += cost;
      allocation[bch][bsb] += 1;
      mnr[bch][bsb] = layer1_snr[allocation[bch][bsb]] - smr[bch][bsb];
      used[bch][bsb] = allocation[bch][bsb] >= 14 ? 2 : 1;
    }
    // The pair shares one allocation but keeps two margins, so the search follows the worse
    // channel.
    if (joint) {
      const int o = 1 - bch;
      allocation[o][bsb] = allocation[bch][bsb];
      used[o][bsb] = used[bch][bsb];
      mnr[o][bsb] = layer1_snr[allocation[o][bsb]] - smr[o][bsb];
    }
  }
  *available_bits = ad - bits;
}

void layer1_write_allocation(const uint32_t allocation[2][32], const frame_params *fr,
                             bit_stream_struc *bs) {
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < coded_channels(fr, sb); ++ch)
      write_bits(bs, allocation[ch][sb], 4);
}

void layer1_write_scalefactors(const uint32_t allocation[2][32], const uint32_t sf_index[2][3][32],
                               const frame_params *fr, bit_stream_struc *bs) {
  // Both channels send a scalefactor even above the bound, where the samples are shared; the
  // allocation charged 6 * nch for this.
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < fr->channel_count; ++ch)
      if (allocation[ch][sb])
        write_bits(bs, sf_index[ch][0][sb], 6);
}

void layer1_quantise_samples(const float sb_sample[2][3][12][32], const float joint[3][12][32],
                             const uint32_t sf_index[2][3][32], const uint32_t joint_sf[3][32],
                             const uint32_t allocation[2][32], uint32_t codes[2][3][12][32],
                             const frame_params *fr) {
  const int nch = fr->channel_count;
  for (int s = 0; s < 12; ++s)
    for (int sb = 0; sb < 32; ++sb) {
      const bool joint_sb = nch == 2 && sb >= fr->joint_bound;
      for (int ch = 0; ch < nch; ++ch) {
        const int n = (int)allocation[ch][sb];
        if (n == 0 || (joint_sb && ch == 1)) {
          codes[ch][0][s][sb] = 0;
          continue;
        }
        double x;
        if (joint_sb)
          x = joint[0][s][sb] * scale_reciprocals[joint_sf[0][sb] & 63];
        else
          x = sb_sample[ch][0][s][sb] * scale_reciprocals[sf_index[ch][0][sb] & 63];
        // Allocation n gives codes of n + 1 bits, n being the place of the top bit: n = 2 means 7
        // levels, codes 0 to 6.
        codes[ch][0][s][sb] = quantise_value(x, l1_class(n), (1u << (n + 1)) - 1u, n);
      }
    }
}

void layer1_write_samples(const uint32_t codes[2][3][12][32], const uint32_t allocation[2][32],
                          const frame_params *fr, bit_stream_struc *bs) {
  for (int s = 0; s < 12; ++s)
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < coded_channels(fr, sb); ++ch) {
        const int n = (int)allocation[ch][sb];
        if (n)
          write_bits(bs, codes[ch][0][s][sb], n + 1);
      }
}
