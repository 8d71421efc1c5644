/*
 * Codes one Layer II frame of three blocks of 12 samples per subband: picks scalefactors, decides
 * how many of them to send, allots the bits, quantises and writes. layer2_scfsi_pattern alters the
 * indices in place, so it must run after they are found and before bits are counted, samples
 * quantised or scalefactors written. layer2_allocate_bits settles the stereo mode and bound, and
 * its allocation drives the quantiser and the writers. working_alloc lists the choices of each
 * subband, and a frame's final allocation is the next one's starting point. The scale tables,
 * scalefactor_of_peak and quantise_value also serve Layer I.
 */
#include "audioenc/layer2.h"

#include <cmath>
#include <cstring>

// Entry i is 2^(1 - i/3) up to 62, so three steps halve it and entry 3 is 1. scalefactor_of_peak
// relies on the falling order; the last entry is reached by vanishing peaks.
const double scale_values[64] = {
    2, 1.5874010519681996, 1.2599210498948732, 1,
    0.79370052598409979, 0.6299605249474366, 0.5, 0.39685026299204984,
    0.3149802624737183, 0.25, 0.19842513149602492, 0.15749013123685915,
    0.125, 0.099212565748012488, 0.078745065618429561, 0.0625,
    0.049606282874006244, 0.03937253280921478, 0.03125, 0.024803141437003122,
    0.01968626640460739, 0.015625, 0.012401570718501561, 0.0098431332023036951,
    0.0078125, 0.006200785359250777, 0.0049215666011518501, 0.00390625,
    0.0031003926796253885, 0.0024607833005759251, 0.001953125, 0.0015501963398126943,
    0.0012303916502879625, 0.0009765625, 0.00077509816990634713, 0.00061519582514398127,
    0.00048828125, 0.00038754908495317356, 0.00030759791257199063, 0.000244140625,
    0.00019377454247658678, 0.00015379895628599532, 0.0001220703125, 9.6887271238293391e-05,
    7.6899478142997658e-05, 6.103515625e-05, 4.8443635619146695e-05, 3.8449739071498829e-05,
    3.0517578125e-05, 2.4221817809573375e-05, 1.9224869535749391e-05, 1.52587890625e-05,
    1.2110908904786687e-05, 9.6124347678746954e-06, 7.62939453125e-06, 6.0554544523933437e-06,
    4.8062173839373477e-06, 3.814697265625e-06, 3.0277272261966719e-06, 2.4031086919686739e-06,
    1.9073486328125e-06, 1.5138636130983359e-06, 1.2015543459843369e-06,
    1E-20};
const double scale_reciprocals[64] = {
    0.5, 0.62996052494743648, 0.79370052598409968, 1,
    1.259921049894873, 1.5874010519681994, 2, 2.5198420997897464,
    3.1748021039363987, 4, 5.0396841995794928, 6.3496042078727974,
    8, 10.079368399158984, 12.699208415745598, 16,
    20.158736798317967, 25.398416831491197, 32, 40.317473596635935,
    50.796833662982394, 64, 80.63494719327187, 101.59366732596479,
    128, 161.26989438654383, 203.18733465192946, 256,
    322.53978877308765, 406.37466930385892, 512, 645.0795775461753,
    812.74933860771785, 1024, 1290.1591550923506, 1625.4986772154357,
    2048, 2580.3183101847012, 3250.9973544308714, 4096,
    5160.6366203694024, 6501.9947088617428, 8192, 10321.273240738805,
    13003.989417723486, 16384, 20642.54648147761, 26007.978835446971,
    32768, 41285.092962955176, 52015.957670894008, 65536,
    82570.185925910351, 104031.91534178802, 131072, 165140.3718518207,
    208063.83068357603, 262144, 330280.7437036414, 416127.66136715206,
    524288, 660561.48740728281, 832255.32273430412,
    1E20};

// Indexed by quantiser class plus one, entry 0 being no allocation at 0 dB: class 0, with 3
// levels, gives 7.00.
const double quantiser_snr[18] = {0.00,  7.00,  11.00, 16.00, 20.84, 25.28,
                                  31.59, 37.75, 43.84, 49.89, 55.93, 61.96,
                                  67.98, 74.01, 80.03, 86.05, 92.01, 98.01};

// A is the level count over the next power of two, such as 3/4 for class 0 and 7/8 for class 2.
const double quant_A[17] = {0.75,        0.625,       0.875,       0.5625,      0.9375,
                            0.96875,     0.984375,    0.9921875,   0.99609375,  0.998046875,
                            0.999023438, 0.999511719, 0.999755859, 0.999877930, 0.999938965,
                            0.999969482, 0.999984741};
// B is A - 1, so a sample of -1 gives A x + B = -1, up to rounding, and code 0 in every class.
const double quant_B[17] = {-0.25,        -0.375,       -0.125,       -0.4375,      -0.0625,
                            -0.03125,     -0.015625,    -0.0078125,   -0.00390625,  -0.001953125,
                            -0.000976563, -0.000488281, -0.000244141, -0.000122070, -0.000061035,
                            -0.000030518, -0.000015259};

// Scalefactors sent for each scfsi code: all three for 0, the first and last for 1 and 3, one for
// 2, as layer2_write_scalefactors writes them.
const int scalefactors_per_scfsi[4] = {3, 2, 1, 2};

namespace {
// Allocation state carried from frame to frame.
bool l2_ready = false;
int l2_header_bits = 32;
int l2_crc_bits = 0;
uint32_t prev_alloc[2][32];
// Joint-stereo frames coded since the reset, and the mode bits of the first:
// decoders lock on when the first two headers agree in every fixed field, the
// mode bits included, so the second frame repeats the first one's mode.
int l2_joint_frames = 0;
int l2_first_mode = 0;

// The row is the class of the first index difference, the column that of the second. Each hex
// digit names the block whose scalefactor the block in that place takes, 4 meaning the smaller
// index of the outer two. No entry raises an index, so a scale that covered its block's peak
// before still does; an edit must keep this.
const uint32_t kPatterns[5][5] = {
    {0x123, 0x122, 0x122, 0x133, 0x123}, {0x113, 0x111, 0x111, 0x444, 0x113},
    {0x111, 0x111, 0x111, 0x333, 0x113}, {0x222, 0x222, 0x222, 0x333, 0x123},
    {0x123, 0x122, 0x122, 0x133, 0x123},
};

// An index step is a factor of 2^(1/3), about 2 dB, and a rising index is a falling level: class 1
// is a fall of up to 4 dB, class 0 one of 6 dB or more, and 3 and 4 are the same upwards.
int diff_class(int d) {
  if (d <= -3)
    return 0;
  if (d < 0)
    return 1;
  if (d == 0)
    return 2;
  if (d <= 2)
    return 3;
  return 4;
}

// Entry 0 of a subband's row stands for no allocation, and its code_bits holds the width of the
// allocation field instead.
inline int nbal_of(int sb) { return (int)working_alloc[sb][0].code_bits; }
inline int max_alloc_of(int sb) { return (1 << nbal_of(sb)) - 1; }
// A subband has 36 samples, or 12 triplets. A grouped triplet is one codeword and any other is
// three: 5 grouped bits cost 12 * 1 * 5 = 60, 3 plain bits 12 * 3 * 3 = 108.
inline int sample_bits_of(int sb, int ba) {
  if (ba <= 0)
    return 0;
  const alloc_entry &e = working_alloc[sb][ba];
  return 12 * (int)e.grouping * (int)e.code_bits;
}
inline double snr_of(int sb, int ba) {
  // Entry 0 carries class 0 too, so no allocation is rated at 7 dB here.
  return quantiser_snr[working_alloc[sb][ba].quant_class + 1];
}
inline int coded_channels(const frame_params *fr, int sb) {
  return sb < fr->joint_bound ? fr->channel_count : 1;
}
int allocation_field_bits(const frame_params *fr) {
  int bits = 0;
  for (int sb = 0; sb < fr->sblimit; ++sb)
    bits += nbal_of(sb) * coded_channels(fr, sb);
  return bits;
}
} // namespace

void reset_layer2() {
  l2_ready = false;
  l2_joint_frames = 0;
  l2_first_mode = 0;
  std::memset(prev_alloc, 0, sizeof(prev_alloc));
}

// Binary search over the falling table for the largest index whose scale is still at least m. For
// 0.6, steps 32, 16 and 8 fail, 4 holds (0.794), 2 fails (0.5) and 1 holds (0.630), giving 5. A
// peak above 2 keeps index 0.
uint32_t scalefactor_of_peak(double m) {
  int j = 0;
  for (int step = 32; step >= 1; step >>= 1)
    if (j + step <= 63 && m <= scale_values[j + step])
      j += step;
  // Silence reaches 63 and is given 62, leaving 63 to the subbands that are not coded.
  return (uint32_t)(j == 63 ? 62 : j);
}

void layer2_scalefactor_indices(const float sb_sample[][3][12][32], uint32_t sf_index[][3][32],
                                int channels, int sblimit) {
  for (int ch = 0; ch < channels; ++ch)
    for (int b = 0; b < 3; ++b)
      for (int sb = 0; sb < 32; ++sb) {
        if (sb >= sblimit) {
          sf_index[ch][b][sb] = 63;
          continue;
        }
        double m = 0.0;
        for (int s = 0; s < 12; ++s) {
          double a = std::fabs((double)sb_sample[ch][b][s][sb]);
          if (a > m)
            m = a;
        }
        sf_index[ch][b][sb] = scalefactor_of_peak(m);
      }
}

void layer2_joint_samples(const float sb_sample[2][3][12][32], float joint[3][12][32], int sblimit) {
  for (int b = 0; b < 3; ++b)
    for (int s = 0; s < 12; ++s)
      for (int sb = 0; sb < sblimit && sb < 32; ++sb)
        joint[b][s][sb] = 0.5f * (sb_sample[0][b][s][sb] + sb_sample[1][b][s][sb]);
}

// Gives up a little precision for fewer scalefactors. Indices 10, 12, 12 differ by -2 and 0,
// classes 1 and 2, pattern 0x111: all become 10, and scfsi 2 sends 6 bits instead of 18. The
// quantiser must scale by these changed indices, since they are the ones sent.
void layer2_scfsi_pattern(uint32_t sf_index[2][3][32], uint32_t scfsi[2][32], const frame_params *fr) {
  for (int ch = 0; ch < fr->channel_count; ++ch)
    for (int sb = 0; sb < fr->sblimit; ++sb) {
      uint32_t v[3] = {sf_index[ch][0][sb], sf_index[ch][1][sb], sf_index[ch][2][sb]};
      int d1 = (int)v[0] - (int)v[1];
      int d2 = (int)v[1] - (int)v[2];
      switch (kPatterns[diff_class(d1)][diff_class(d2)]) {
      case 0x123: scfsi[ch][sb] = 0; break;
      // Code 3 sends the first and last index, the last serving the second and third block, so
      // those two are made equal here.
      case 0x122: scfsi[ch][sb] = 3; v[2] = v[1]; break;
      case 0x133: scfsi[ch][sb] = 3; v[1] = v[2]; break;
      case 0x113: scfsi[ch][sb] = 1; v[1] = v[0]; break;
      case 0x111: scfsi[ch][sb] = 2; v[1] = v[2] = v[0]; break;
      case 0x222: scfsi[ch][sb] = 2; v[0] = v[2] = v[1]; break;
      case 0x333: scfsi[ch][sb] = 2; v[0] = v[1] = v[2]; break;
      case 0x444: {
        scfsi[ch][sb] = 2;
        // The smaller index is the larger scale value, which covers both.
        uint32_t m = v[0] < v[2] ? v[0] : v[2];
        v[0] = v[1] = v[2] = m;
        break;
      }
      }
      for (int b = 0; b < 3; ++b)
        sf_index[ch][b][sb] = v[b];
    }
}

// Counts the bits of a frame in which each subband's quantiser reaches its mask ratio, as far as
// the cap allows. It changes nothing, so it can be asked again for each joint bound.
int layer2_bits_without_noise(const float smr[2][32], const uint32_t scfsi[2][32],
                              const frame_params *fr) {
  const int nch = fr->channel_count;
  int req = 32 + ((fr->header->error_protection) ? 16 : 0) + allocation_field_bits(fr);
  for (int sb = 0; sb < fr->sblimit; ++sb) {
    const int maxa = max_alloc_of(sb);
    const bool joint = (sb >= fr->joint_bound) && nch == 2;
    for (int ch = 0; ch < coded_channels(fr, sb); ++ch) {
      int ba = 0;
      // No allocation rates 0 dB here, unlike in snr_of, so a subband at or under its mask costs
      // nothing. The climb stops at maxa - 1 even when that is not enough.
      for (; ba <= maxa - 2; ++ba)
        if (quantiser_snr[working_alloc[sb][ba].quant_class + (ba > 0 ? 1 : 0)] - smr[ch][sb] >= 0.0)
          break;
      if (ba > maxa - 2)
        ba = maxa - 1;
      if (joint) {
        // The shared samples must also serve the other channel.
        for (; ba <= maxa - 2; ++ba)
          if (quantiser_snr[working_alloc[sb][ba].quant_class + (ba > 0 ? 1 : 0)] - smr[1][sb] >= 0.0)
            break;
        if (ba > maxa - 2)
          ba = maxa - 1;
      }
      if (ba > 0) {
        req += sample_bits_of(sb, ba);
        if (joint)
          req += 4 + 6 * (scalefactors_per_scfsi[scfsi[0][sb] & 3] + scalefactors_per_scfsi[scfsi[1][sb] & 3]);
        else
          req += 2 + 6 * scalefactors_per_scfsi[scfsi[ch][sb] & 3];
      }
    }
  }
  return req;
}

// With channel_mode 1 this sets the header's mode and mode_ext and the joint bound, so a header
// written earlier would not match the frame. Plain stereo is kept if the demand without audible
// noise fits, except that the second frame follows the first.
void layer2_allocate_bits(const float smr[2][32], const uint32_t scfsi[2][32],
                          uint32_t allocation[2][32], int32_t *available_bits, frame_params *fr) {
  if (fr->channel_mode == 1) {
    frame_header *h = fr->header;
    h->mode = 0;
    h->mode_ext = 0;
    fr->joint_bound = fr->sblimit;
    const bool second = l2_joint_frames == 1;
    const bool want_joint = second ? l2_first_mode == 1
                                   : layer2_bits_without_noise(smr, scfsi, fr) > *available_bits;
    if (want_joint) {
      h->mode = 1;
      for (int ext = 3; ext >= 0; --ext) {
        // A bound at or past the coded subbands codes nothing jointly (and
        // decoders warn about it); such an extension is never the choice.
        if (ext > 0 && joint_bound_of(2, ext) >= fr->sblimit)
          continue;
        // Extension 0 is never skipped, so a bound is set in any case, and it stays when nothing
        // fits.
        h->mode_ext = ext;
        fr->joint_bound = joint_bound_of(2, ext);
        if (layer2_bits_without_noise(smr, scfsi, fr) <= *available_bits)
          break;
      }
    }
    if (l2_joint_frames == 0)
      l2_first_mode = h->mode;
    if (l2_joint_frames < 2)
      ++l2_joint_frames;
  }
  layer2_allocation_loop(smr, scfsi, allocation, available_bits, fr);
}

// Starts from the last frame's allocation, takes steps away where the margin is largest until the
// bits suffice, then adds steps where it is smallest. Joint subbands hold one allocation for both
// channels and are charged once. On return available_bits is the remainder, negative only if the
// side information alone is too much.
void layer2_allocation_loop(const float smr[2][32], const uint32_t scfsi[2][32],
                            uint32_t allocation[2][32], int32_t *available_bits,
                            const frame_params *fr) {
  const int nch = fr->channel_count;
  const int sblimit = fr->sblimit;
  const int jb = fr->joint_bound;
  if (!l2_ready) {
    l2_header_bits = 32;
    l2_crc_bits = fr->header->error_protection ? 16 : 0;
    std::memset(prev_alloc, 0, sizeof(prev_alloc));
    l2_ready = true;
  }
  const int ad = *available_bits - (l2_header_bits + l2_crc_bits + allocation_field_bits(fr));
  *available_bits = ad;
  // The last frame may have had another bound, with the two channels allocated apart here, so
  // shared subbands begin at 0.
  if (nch == 2)
    for (int sb = jb; sb < sblimit; ++sb)
      prev_alloc[0][sb] = 0;

  double mnr[2][32];
  int used[2][32];
  int sample_bits = 0, sel_bits = 0, scf_bits = 0;
  auto scf_cost = [&](int ch, int sb) {
    if (nch == 2 && sb >= jb)
      return 6 * (scalefactors_per_scfsi[scfsi[0][sb] & 3] + scalefactors_per_scfsi[scfsi[1][sb] & 3]);
    return 6 * scalefactors_per_scfsi[scfsi[ch][sb] & 3];
  };
  auto sel_cost = [&](int sb) { return (nch == 2 && sb >= jb) ? 4 : 2; };

  for (int sb = 0; sb < sblimit; ++sb) {
    const int maxa = max_alloc_of(sb);
    const bool joint = nch == 2 && sb >= jb;
    for (int ch = 0; ch < nch; ++ch) {
      uint32_t ba = (joint && ch == 1) ? allocation[0][sb] : prev_alloc[ch][sb];
      if ((int)ba > maxa)
        ba = (uint32_t)maxa;
      allocation[ch][sb] = ba;
      mnr[ch][sb] = snr_of(sb, (int)ba) - smr[ch][sb];
      // 0 is unallocated, 1 can still be raised, 2 is closed for this frame.
      used[ch][sb] = ba == 0 ? 0 : ((int)ba == maxa ? 2 : 1);
      if (ba > 0 && !(joint && ch == 1)) {
        sample_bits += sample_bits_of(sb, (int)ba);
        sel_bits += sel_cost(sb);
        scf_bits += scf_cost(ch, sb);
      }
    }
  }
  int total = sample_bits + sel_bits + scf_bits;

  if (ad < total) {
    // The loop also stops when nothing is left to take away, as happens with a negative ad.
    while (total > ad) {
      int bch = -1, bsb = -1;
      double best = 0.0;
      for (int ch = 0; ch < nch; ++ch)
        for (int sb = 0; sb < sblimit; ++sb)
          if (allocation[ch][sb] != 0 && (bch < 0 || mnr[ch][sb] > best)) {
            best = mnr[ch][sb];
            bch = ch;
            bsb = sb;
          }
      if (bch < 0)
        break;
      const int ba = (int)allocation[bch][bsb];
      sample_bits += sample_bits_of(bsb, ba - 1) - sample_bits_of(bsb, ba);
      if (ba - 1 == 0) {
        sel_bits -= sel_cost(bsb);
        scf_bits -= scf_cost(bch, bsb);
      }
      allocation[bch][bsb] = (uint32_t)(ba - 1);
      mnr[bch][bsb] = snr_of(bsb, ba - 1) - smr[bch][bsb];
      // A subband at its top allocation was closed; one step down opens it again for the climb
      // below.
      used[bch][bsb] = ba - 1 == 0 ? 0 : 1;
      if (nch == 2 && bsb >= jb) {
        const int o = 1 - bch;
        allocation[o][bsb] = allocation[bch][bsb];
        used[o][bsb] = used[bch][bsb];
        mnr[o][bsb] = mnr[bch][bsb];
      }
      total = sample_bits + sel_bits + scf_bits;
    }
  }

  if (total < ad) {
    int failures = 0;
    for (;;) {
      int bch = -1, bsb = -1;
      double best = 0.0;
      for (int ch = 0; ch < nch; ++ch)
        for (int sb = 0; sb < sblimit; ++sb)
          if (used[ch][sb] != 2 && (bch < 0 || mnr[ch][sb] < best)) {
            best = mnr[ch][sb];
            bch = ch;
            bsb = sb;
          }
      if (bch < 0)
        break;
      const int ba = (int)allocation[bch][bsb];
      const int maxa = max_alloc_of(bsb);
      // Only the difference to the present samples is charged; the first step also pays for the
      // scfsi and the scalefactors.
      int inc = sample_bits_of(bsb, ba + 1) - (used[bch][bsb] == 1 ? sample_bits_of(bsb, ba) : 0);
      int extra_sel = 0, extra_scf = 0;
      if (used[bch][bsb] == 0) {
        extra_sel = sel_cost(bsb);
        extra_scf = scf_cost(bch, bsb);
      }
      const bool joint = nch == 2 && bsb >= jb;
      if (total + inc + extra_sel + extra_scf > ad) {
        // A refusal leaves the margin as it was, so without closing the subband the search would
        // pick it for ever.
        used[bch][bsb] = 2;
        ++failures;
        if (joint) {
          const int o = 1 - bch;
          used[o][bsb] = 2;
        }
        // From the eighth refusal on, fewer than 40 free bits end the search instead of trying
        // every subband left.
        if (failures > 7 && ad - total < 40)
          break;
      } else {
        sample_bits += inc;
        sel_bits += extra_sel;
        scf_bits += extra_scf;
        total = sample_bits + sel_bits + scf_bits;
        allocation[bch][bsb] = (uint32_t)(ba + 1);
        mnr[bch][bsb] = snr_of(bsb, ba + 1) - smr[bch][bsb];
        // Closing at maxa keeps ba + 1 inside the subband's row.
        used[bch][bsb] = (ba + 1 == maxa) ? 2 : 1;
        if (joint) {
          const int o = 1 - bch;
          allocation[o][bsb] = allocation[bch][bsb];
          used[o][bsb] = used[bch][bsb];
          mnr[o][bsb] = snr_of(bsb, ba + 1) - smr[o][bsb];
        }
      }
    }
  }

  *available_bits = ad - total;
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = sblimit; sb < 32; ++sb)
      allocation[ch][sb] = 0;
  if (nch == 1)
    for (int sb = 0; sb < 32; ++sb)
      allocation[1][sb] = 0;
  for (int ch = 0; ch < nch; ++ch)
    for (int sb = 0; sb < sblimit; ++sb)
      prev_alloc[ch][sb] = allocation[ch][sb];
}

void layer2_write_allocation(const uint32_t allocation[2][32], const frame_params *fr,
                             bit_stream_struc *bs) {
  for (int sb = 0; sb < fr->sblimit; ++sb)
    for (int ch = 0; ch < coded_channels(fr, sb); ++ch)
      write_bits(bs, allocation[ch][sb], nbal_of(sb));
}

void layer2_write_scalefactors(const uint32_t allocation[2][32], const uint32_t scfsi[2][32],
                               const uint32_t sf_index[2][3][32], const frame_params *fr,
                               bit_stream_struc *bs) {
  const int nch = fr->channel_count;
  for (int sb = 0; sb < fr->sblimit; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      if (allocation[ch][sb])
        write_bits(bs, scfsi[ch][sb], 2);
  // A second pass, since every scfsi comes before the first scalefactor in the stream.
  for (int sb = 0; sb < fr->sblimit; ++sb)
    for (int ch = 0; ch < nch; ++ch) {
      if (!allocation[ch][sb])
        continue;
      switch (scfsi[ch][sb] & 3) {
      case 0:
        for (int b = 0; b < 3; ++b)
          write_bits(bs, sf_index[ch][b][sb], 6);
        break;
      // The first and last index are enough: after layer2_scfsi_pattern the middle block shares
      // one of them.
      case 1:
      case 3:
        write_bits(bs, sf_index[ch][0][sb], 6);
        write_bits(bs, sf_index[ch][2][sb], 6);
        break;
      case 2:
        write_bits(bs, sf_index[ch][0][sb], 6);
        break;
      }
    }
}

// For x from -1 to 1, d = A x + B stays in that range; its first n fraction bits make the code,
// and the bit above them is set for d >= 0. With class 2, 7 levels and n = 2, x = 0.5 gives d =
// 0.3125, then 1 | 4 = 5; x = 0 gives -0.125, then 0.875 * 4 cut to 3, the middle code. Callers
// must keep x in range, since a d still at -1 or below after the added 1 has no valid unsigned
// conversion once scaled.
uint32_t quantise_value(double x, int quant_class, uint32_t levels, int n) {
  double d = quant_A[quant_class] * x + quant_B[quant_class];
  uint32_t sign = 0;
  if (d >= 0.0)
    sign = 1;
  else
    d += 1.0;
  uint32_t code = (uint32_t)(d * (double)(1u << n));
  if (sign)
    code |= 1u << n;
  // A sample that equals its scale value exactly would land one step past
  // the top level; keep the code inside the quantiser's range.
  if (code > levels - 1)
    code = levels - 1;
  return code;
}

// Place of the top code bit, the n of quantise_value: 3 levels give 1, 5 and 7 give 2, 9 gives 3.
static int level_bits(uint32_t levels) {
  int n = 0;
  while ((1u << (n + 1)) < levels)
    ++n;
  return n;
}

void layer2_quantise_samples(const float sb_sample[2][3][12][32], const float joint[3][12][32],
                             const uint32_t sf_index[2][3][32], const uint32_t joint_sf[3][32],
                             const uint32_t allocation[2][32], uint32_t codes[2][3][12][32],
                             const frame_params *fr) {
  const int nch = fr->channel_count;
  // Everything but the sample itself is fixed per subband and block: the
  // class coefficients, the level count with its bit position, and the
  // scale value's reciprocal. The arithmetic per sample is that of
  // quantise_value, so the codes are the same.
  for (int ch = 0; ch < nch; ++ch)
    for (int sb = 0; sb < 32; ++sb) {
      const bool joint_sb = nch == 2 && sb >= fr->joint_bound;
      const uint32_t ba = allocation[ch][sb];
      // Joint codes are kept under channel 0 alone, so channel 1 gets zeros there.
      if (sb >= fr->sblimit || ba == 0 || (joint_sb && ch == 1)) {
        for (int b = 0; b < 3; ++b)
          for (int s = 0; s < 12; ++s)
            codes[ch][b][s][sb] = 0;
        continue;
      }
      const alloc_entry &e = working_alloc[sb][ba];
      const double A = quant_A[e.quant_class], B = quant_B[e.quant_class];
      const int n = level_bits(e.levels);
      const double scale = (double)(1u << n);
      const uint32_t top = e.levels - 1, sign_bit = 1u << n;
      for (int b = 0; b < 3; ++b) {
        // Joint samples have scalefactors of their own, as an average can be far smaller than
        // either channel. The mask keeps the index inside the 64 entries.
        const double r = joint_sb ? scale_reciprocals[joint_sf[b][sb] & 63]
                                  : scale_reciprocals[sf_index[ch][b][sb] & 63];
        for (int s = 0; s < 12; ++s) {
          const double x = (joint_sb ? joint[b][s][sb] : sb_sample[ch][b][s][sb]) * r;
          double d = A * x + B;
          uint32_t code;
          if (d >= 0.0) {
            code = (uint32_t)(d * scale) | sign_bit;
          } else {
            d += 1.0;
            code = (uint32_t)(d * scale);
          }
          // A sample that equals its scale value exactly would land one step
          // past the top level; keep the code inside the quantiser's range.
          codes[ch][b][s][sb] = code > top ? top : code;
        }
      }
    }
}

void layer2_write_samples(const uint32_t codes[2][3][12][32], const uint32_t allocation[2][32],
                          const frame_params *fr, bit_stream_struc *bs) {
  // Each block is four triplets; within one, every coded subband sends its three samples before
  // the next one starts.
  for (int b = 0; b < 3; ++b)
    for (int t = 0; t < 4; ++t)
      for (int sb = 0; sb < fr->sblimit; ++sb)
        for (int ch = 0; ch < coded_channels(fr, sb); ++ch) {
          const uint32_t ba = allocation[ch][sb];
          if (!ba)
            continue;
          const alloc_entry &e = working_alloc[sb][ba];
          const uint32_t *c0 = &codes[ch][b][3 * t][sb];
          const uint32_t c[3] = {c0[0], codes[ch][b][3 * t + 1][sb], codes[ch][b][3 * t + 2][sb]};
          // Three codes form one number in base e.levels: with 3 levels, the codes 2, 0, 1 give 2
          // + 0 + 9 = 11, and the largest number is 26, which 5 bits hold.
          if (e.grouping == 1) {
            write_bits(bs, c[0] + e.levels * c[1] + e.levels * e.levels * c[2], (int)e.code_bits);
          } else {
            for (int k = 0; k < 3; ++k)
              write_bits(bs, c[k], (int)e.code_bits);
          }
        }
}
