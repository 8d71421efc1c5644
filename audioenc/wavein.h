#pragma once
// Reader of RIFF WAVE headers, shared by the front and the host tool. It walks
// the chunks up to the sample data, reads only the fields it needs and skips
// everything else by its stated length, so no length in a file decides how
// much memory is taken.
#include <cstddef>
#include <cstdint>
#include <string>

struct wave_format {
  uint16_t format_tag = 0; // 1 PCM; for WAVE_FORMAT_EXTENSIBLE the sub-format's tag
  uint16_t channels = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
  uint32_t rate = 0;
  uint32_t data_size = 0;    // as the data chunk states it
  bool size_unknown = false; // 0xFFFFFFFF, as streaming writers put it: until the end
  uint64_t data_offset = 0;  // bytes before the first sample
};

// Reads exactly n bytes into buf, or passes over n bytes when buf is null;
// false when the input ends first.
using wave_source = bool (*)(void *ctx, uint8_t *buf, uint64_t n);

// Reads the header from src, leaving it at the first sample byte. Returns an
// empty string, or why the input is not a usable WAVE header.
std::string wave_read_header(wave_source src, void *ctx, wave_format *w);

// Empty when the format is 16-bit PCM with one or two channels, the only
// input the encoder takes; else the reason.
std::string wave_check_pcm16(const wave_format &w);
