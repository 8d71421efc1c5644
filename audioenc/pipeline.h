#pragma once
// One frame of PCM in, one MPEG audio frame out: the records that pass
// between the encoder's stages and the order in which the stages run.
#include <cstdint>
#include "audioenc/common.h"
#include "audioenc/formatBitstream.h"
#include "audioenc/params.h"

namespace mpega_core {
// Frame parameters and header (set up by mpega_enc_set_param).
extern frame_header header;
extern frame_params fr_ps;

// Slot arithmetic.
extern int32_t bits_per_slot;
extern int32_t samples_per_frame;
extern int32_t slots_integer;
extern float slots_fraction;
extern float padding_lag;
extern int32_t padding_slot;
extern int32_t available_bits;

// Sample buffer and read pointers.
extern int16_t buffer[2][1152];
extern int16_t *read_pos[2];

extern bit_stream_struc bs;

// Layer I and II records.
extern float subband_samples[2][3][12][32];
extern float joint_samples[3][12][32];
extern uint32_t scalefactor_index[2][3][32];
extern uint32_t joint_scalefactor_index[3][32];
extern float smr[2][32];
extern uint32_t scfsi[2][32];
extern uint32_t allocation[2][32];
extern uint32_t sample_codes[2][3][12][32];
extern uint32_t crc;
extern float max_scale[2][32];

// Psychoacoustic save buffers, 16-byte aligned.
float *psy_savebuf(int ch);

// Clears the records above (encoder initialisation).
void reset_frame_records();
} // namespace mpega_core

// Encodes one frame of interleaved 16-bit PCM into out (capacity bytes);
// *out_len receives the bytes written. Returns 0, or -1 when the frame did
// not fit in capacity (nothing beyond capacity is written).
int mpega_enc_frame(const uint8_t *pcm, uint8_t *out, int32_t capacity, int32_t *out_len,
                    MPEGA_ENC_USER_T *p);
// Ends the bit stream: writes into out (capacity bytes) what the Layer III
// formatter still holds, to the end of the last frame; *out_len receives the
// bytes written. Layers I and II have nothing left to write.
int mpega_enc_flush(uint8_t *out, int32_t capacity, int32_t *out_len);
