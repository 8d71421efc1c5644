#include "audioenc/pipeline.h"

#include <cstdio>
#include <cstring>

#include "audioenc/layer1.h"
#include "audioenc/layer2.h"
#include "audioenc/layer3.h"
#include "audioenc/psy12.h"
#include "audioenc/subband.h"

namespace mpega_core {
frame_header header;
frame_params fr_ps = {&header, 0, 0, -1, 2, 32, 32};

int32_t bits_per_slot = 8;
int32_t samples_per_frame = 1152;
int32_t slots_integer = 0;
float slots_fraction = 0.0f;
float padding_lag = 0.0f;
int32_t padding_slot = 0;
int32_t available_bits = 0;

int16_t buffer[2][1152];
int16_t *read_pos[2];

bit_stream_struc bs;

float subband_samples[2][3][12][32];
float joint_samples[3][12][32];
uint32_t scalefactor_index[2][3][32];
uint32_t joint_scalefactor_index[3][32];
float smr[2][32];
uint32_t scfsi[2][32];
uint32_t allocation[2][32];
uint32_t sample_codes[2][3][12][32];
uint32_t crc;
float max_scale[2][32];

namespace {
alignas(16) float savebuf_store[2][1344];
}

float *psy_savebuf(int ch) { return savebuf_store[ch & 1]; }

void reset_frame_records() {
  std::memset(buffer, 0, sizeof(buffer));
  std::memset(subband_samples, 0, sizeof(subband_samples));
  std::memset(joint_samples, 0, sizeof(joint_samples));
  std::memset(scalefactor_index, 0, sizeof(scalefactor_index));
  std::memset(joint_scalefactor_index, 0, sizeof(joint_scalefactor_index));
  std::memset(smr, 0, sizeof(smr));
  std::memset(scfsi, 0, sizeof(scfsi));
  std::memset(allocation, 0, sizeof(allocation));
  std::memset(sample_codes, 0, sizeof(sample_codes));
  std::memset(max_scale, 0, sizeof(max_scale));
  std::memset(savebuf_store, 0, sizeof(savebuf_store));
  crc = 0;
  padding_slot = 0;
  available_bits = 0;
}
} // namespace mpega_core

using namespace mpega_core;

namespace {
// Joins two bytes, low byte first, so neither host byte order nor the alignment of pcm matters: 34
// 12 (hex) gives 0x1234, FF FF gives -1.
inline int16_t sample_at(const uint8_t *pcm, long i) {
  return (int16_t)(uint16_t)(pcm[2 * i] | (pcm[2 * i + 1] << 8));
}

void read_frame(const uint8_t *pcm, int layer, int version, int channels) {
  if (layer == 1) {
    for (int c = 0; c < 2; ++c)
      std::memmove(&buffer[c][0], &buffer[c][384], 64 * sizeof(int16_t));
    for (int i = 64; i < 448; ++i) {
      if (channels == 2) {
        buffer[0][i] = sample_at(pcm, 2 * (i - 64));
        buffer[1][i] = sample_at(pcm, 2 * (i - 64) + 1);
      } else {
        buffer[0][i] = sample_at(pcm, i - 64);
        buffer[1][i] = 0;
      }
    }
    return;
  }
  const int n = (layer == 3 && version == 0) ? 576 : 1152;
  for (int i = 0; i < n; ++i) {
    if (channels == 2) {
      buffer[0][i] = sample_at(pcm, 2 * i);
      buffer[1][i] = sample_at(pcm, 2 * i + 1);
    } else {
      // One sample per slot: a single-channel frame is 1152 plain samples.
      buffer[0][i] = sample_at(pcm, i);
      buffer[1][i] = 0;
    }
  }
}

// Splits the count into calls of at most 32 bits: 70 becomes 32, 32 and 6. Zero or a negative
// count writes nothing.
void write_stuffing(int32_t bits) {
  while (bits > 0) {
    int n = bits > 32 ? 32 : bits;
    write_bits(&bs, 0, n);
    bits -= n;
  }
}

float model_rate() { return (float)(sample_rates[header.version ? 1 : 0][header.sampling_frequency & 3] * 1000.0); }

void run_model(const MPEGA_ENC_USER_T *p, int layer) {
  if (p->psy_model == 1) {
    std::printf(layer == 2 ? "model I no longer supported\n" : "Model 1 no longer supported\n");
    return;
  }
  // Channel 0 goes first: in its single-pass modes the model turns its history slots on that call,
  // and channel 1 then uses the same slots.
  for (int c = 0; c < fr_ps.channel_count; ++c)
    L12psycho_anal(buffer[c], psy_savebuf(c), c, layer, smr[c], model_rate());
}

void layer2_path(const MPEGA_ENC_USER_T *p) {
  const int nch = fr_ps.channel_count;
  for (int b = 0; b < 3; ++b)
    for (int s = 0; s < 12; ++s)
      for (int c = 0; c < nch; ++c)
        window_filter_subband(&read_pos[c], subband_samples[c][b][s], c);
  layer2_scalefactor_indices(subband_samples, scalefactor_index, nch, fr_ps.sblimit);
  if (fr_ps.channel_mode == 1 && nch == 2) {
    layer2_joint_samples(subband_samples, joint_samples, fr_ps.sblimit);
    // Joint samples get scalefactors of their own. Taking the address presents them as a
    // one-channel array, so the same function serves with a count of 1.
    layer2_scalefactor_indices(&joint_samples, &joint_scalefactor_index, 1, fr_ps.sblimit);
  }
  run_model(p, 2);
  layer2_scfsi_pattern(scalefactor_index, scfsi, &fr_ps);
  layer2_allocate_bits(smr, scfsi, allocation, &available_bits, &fr_ps);
  // The CRC precedes the allocation in the stream but is computed from it and from scfsi, so both
  // must be final before anything is written.
  if (header.error_protection)
    layer2_crc(&fr_ps, allocation, scfsi, &crc);
  write_frame_header(&fr_ps, &bs);
  if (header.error_protection)
    write_crc(crc, &bs);
  layer2_write_allocation(allocation, &fr_ps, &bs);
  layer2_write_scalefactors(allocation, scfsi, scalefactor_index, &fr_ps, &bs);
  layer2_quantise_samples(subband_samples, joint_samples, scalefactor_index, joint_scalefactor_index,
                          allocation, sample_codes, &fr_ps);
  layer2_write_samples(sample_codes, allocation, &fr_ps, &bs);
  // The allocator was given available_bits by address; what it holds now is written as zero bits.
  write_stuffing(available_bits);
}

void layer1_path(const MPEGA_ENC_USER_T *p) {
  const int nch = fr_ps.channel_count;
  for (int s = 0; s < 12; ++s)
    for (int c = 0; c < nch; ++c)
      window_filter_subband(&read_pos[c], subband_samples[c][0][s], c);
  layer1_scalefactor_indices(subband_samples, scalefactor_index, nch);
  if (fr_ps.channel_mode == 1 && nch == 2) {
    layer1_joint_samples(subband_samples, joint_samples);
    layer1_scalefactor_indices(&joint_samples, &joint_scalefactor_index, 1);
  }
  run_model(p, 1);
  layer1_allocate_bits(smr, allocation, &available_bits, &fr_ps);
  if (header.error_protection)
    layer1_crc(&fr_ps, allocation, &crc);
  write_frame_header(&fr_ps, &bs);
  if (header.error_protection)
    write_crc(crc, &bs);
  layer1_write_allocation(allocation, &fr_ps, &bs);
  layer1_write_scalefactors(allocation, scalefactor_index, &fr_ps, &bs);
  layer1_quantise_samples(subband_samples, joint_samples, scalefactor_index, joint_scalefactor_index,
                          allocation, sample_codes, &fr_ps);
  layer1_write_samples(sample_codes, allocation, &fr_ps, &bs);
  write_stuffing(available_bits);
}
} // namespace

int mpega_enc_frame(const uint8_t *pcm, uint8_t *out, int32_t capacity, int32_t *out_len,
                    MPEGA_ENC_USER_T *p) {
  if (out_len)
    *out_len = 0;
  if (!pcm || !out || !out_len || !p)
    return -1;
  if (header.layer < 1 || header.layer > 3)
    return -1;
  open_bit_writer(&bs, out, capacity);
  read_frame(pcm, header.layer, header.version, fr_ps.channel_count);
  read_pos[0] = buffer[0];
  read_pos[1] = buffer[1];
  if (slots_fraction != 0.0f) {
    // padding_lag is the padding given so far minus the padding due; started at 0, it stays above
    // -1 and at most 0. With 417.96 slots a frame, the first frame gets no extra slot and the lag
    // becomes -0.96; the second finds -0.96 <= -0.04, takes 418 slots and moves the lag to -0.92.
    if (padding_lag <= slots_fraction - 1.0) {
      padding_slot = 1;
      header.padding = 1;
      padding_lag = (float)(padding_lag + (1.0 - slots_fraction));
    } else {
      padding_slot = 0;
      header.padding = 0;
      padding_lag -= slots_fraction;
    }
  }
  available_bits = (slots_integer + padding_slot) * bits_per_slot;
  bool ok = true;
  if (header.layer == 3)
    ok = layer3_path(p, &bs);
  else if (header.layer == 2)
    layer2_path(p);
  else
    layer1_path(p);
  *out_len = (bits_written(&bs) + 7) / 8;
  // A frame that did not fit reports the full capacity as its length, together with -1.
  if (bs.overflow) {
    *out_len = capacity;
    return -1;
  }
  return ok ? 0 : -1;
}

int mpega_enc_flush(uint8_t *out, int32_t capacity, int32_t *out_len) {
  if (out_len)
    *out_len = 0;
  if (header.layer != 3 || !out || !out_len)
    return 0;
  open_bit_writer(&bs, out, capacity);
  layer3_flush(&bs);
  *out_len = (bits_written(&bs) + 7) / 8;
  return bs.overflow ? -1 : 0;
}
