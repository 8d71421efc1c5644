#include "audioenc/formatBitstream.h"

void open_bit_writer(bit_stream_struc *bs, uint8_t *out, int32_t capacity) {
  bs->bytes = out;
  bs->total_bits = 0;
  bs->byte_index = 0;
  bs->bits_left = 8;
  bs->mode = 1;
  bs->capacity = capacity < 0 ? 0 : capacity;
  bs->overflow = 0;
  if (out && bs->capacity > 0)
    out[0] = 0;
}

void write_bit(bit_stream_struc *bs, uint32_t bit) { write_bits(bs, bit & 1u, 1); }

void write_bits(bit_stream_struc *bs, uint32_t value, int n) {
  if (n <= 0)
    return;
  if (n > 32)
    n = 32;
  while (n > 0) {
    int k = n < bs->bits_left ? n : bs->bits_left;
    uint32_t chunk = (uint32_t)((uint64_t)value >> (n - k)) & ((1u << k) - 1u);
    if (bs->bytes && bs->byte_index < bs->capacity)
      bs->bytes[bs->byte_index] |= (uint8_t)(chunk << (bs->bits_left - k));
    else
      bs->overflow = 1; // counted, never stored past the caller's buffer
    bs->bits_left -= k;
    bs->total_bits += k;
    n -= k;
    if (bs->bits_left == 0) {
      bs->bits_left = 8;
      bs->byte_index++;
      if (bs->bytes && bs->byte_index < bs->capacity)
        bs->bytes[bs->byte_index] = 0;
    }
  }
}

int32_t bits_written(const bit_stream_struc *bs) { return bs->total_bits; }

void crc16_update(uint32_t value, int n, uint32_t *crc) {
  if (n > 32)
    n = 32;
  for (int i = n - 1; i >= 0; --i) {
    uint32_t bit = (value >> i) & 1u;
    uint32_t carry = (*crc >> 15) & 1u;
    *crc <<= 1;
    if (carry != bit)
      *crc ^= 0x8005u;
  }
  *crc &= 0xFFFFu;
}

void write_crc(uint32_t crc, bit_stream_struc *bs) { write_bits(bs, crc & 0xFFFFu, 16); }
