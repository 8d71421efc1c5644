#pragma once
// In-memory bit writer of the audio encoder and the CRC-16 of the frame
// protection word.
#include <cstdint>

struct bit_stream_struc {
  uint8_t *bytes;    // output bytes
  int32_t total_bits; // bits written since the writer was opened
  int32_t byte_index; // byte being filled
  int32_t bits_left;  // free bits left in that byte, 8 down to 1
  int32_t mode;       // 1 = writing
  // Room behind bytes; writes past it are dropped and flagged so that a
  // too-small buffer shows up as an error instead of a stray write.
  int32_t capacity;
  int32_t overflow;
};

// Opens the writer on out, which holds capacity bytes (the first is cleared
// when there is room for it).
void open_bit_writer(bit_stream_struc *bs, uint8_t *out, int32_t capacity);
void write_bit(bit_stream_struc *bs, uint32_t bit);
// Writes the low n bits (0..32) of value, most significant first.
void write_bits(bit_stream_struc *bs, uint32_t value, int n);
int32_t bits_written(const bit_stream_struc *bs);

// CRC-16 with the polynomial 0x8005 over the low n bits of value, most
// significant first.
void crc16_update(uint32_t value, int n, uint32_t *crc);
void write_crc(uint32_t crc, bit_stream_struc *bs);
