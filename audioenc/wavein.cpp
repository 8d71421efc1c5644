/*
 * Walks a RIFF WAVE stream from front to back through the caller's read callback, so the input
 * need not be seekable. Header parsing copies the fmt fields into a wave_format and stops at the
 * data chunk. The PCM check then judges those fields on its own, so a header can parse well and
 * still be refused. Both report failure as text and success as an empty string.
 */
#include "audioenc/wavein.h"

#include <cstring>

namespace {
// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit.
uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// The tail every WAVE_FORMAT_EXTENSIBLE sub-format GUID shares after its tag.
const uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Bytes outside printable ASCII become '?', so a damaged id cannot put control characters into an
// error message.
std::string chunk_name(const uint8_t *id) {
  std::string s;
  for (int i = 0; i < 4; ++i)
    s += (id[i] >= 0x20 && id[i] < 0x7F) ? (char)id[i] : '?';
  return s;
}
} // namespace

std::string wave_read_header(wave_source src, void *ctx, wave_format *w) {
  uint8_t h[12];
  if (!src(ctx, h, 12) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
    return "not a RIFF WAVE file";
  // Counts the bytes consumed so far and ends up as data_offset. It is 64-bit because several
  // chunk sizes can add up past 32 bits.
  uint64_t pos = 12;
  bool have_fmt = false;
  for (;;) {
    uint8_t c[8];
    if (!src(ctx, c, 8))
      return have_fmt ? "no data chunk" : "no fmt chunk";
    pos += 8;
    const uint32_t size = le32(c + 4);
    // Chunks are padded to an even length.
    const uint64_t padded = (uint64_t)size + (size & 1u);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (size < 16)
        return "fmt chunk too short";
      uint8_t b[40];
      // A longer chunk is cut to the buffer and its rest skipped with the padding: size 41 gives
      // padded 42, so 40 bytes are read and 2 passed over.
      const uint32_t take = size < 40 ? size : 40;
      if (!src(ctx, b, take))
        return "truncated fmt chunk";
      if (!src(ctx, nullptr, padded - take))
        return "the fmt chunk claims " + std::to_string(size) + " bytes, more than the file holds";
      pos += padded;
      w->format_tag = le16(b);
      w->channels = le16(b + 2);
      w->rate = le32(b + 4);
      w->block_align = le16(b + 12);
      w->bits = le16(b + 14);
      // The GUID fills bytes 24 to 39, the tag in its first two and the shared tail in the other
      // 14, which is why all 40 bytes must have been read.
      if (w->format_tag == 0xFFFE) {
        if (take < 40)
          return "extensible fmt chunk too short";
        // The sub-format names the coding; a GUID of another family is left
        // as the extensible tag, which no check accepts.
        if (std::memcmp(b + 26, kGuidTail, sizeof(kGuidTail)) == 0)
          w->format_tag = le16(b + 24);
      }
      have_fmt = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (!have_fmt)
        return "data chunk before fmt chunk";
      w->data_size = size;
      w->size_unknown = size == 0xFFFFFFFFu;
      w->data_offset = pos;
      return "";
    } else {
      if (!src(ctx, nullptr, padded))
        return "the '" + chunk_name(c) + "' chunk claims " + std::to_string(size) +
               " bytes, more than the file holds";
      pos += padded;
    }
  }
}

std::string wave_check_pcm16(const wave_format &w) {
  if (w.format_tag != 1 || w.bits != 16) {
    std::string what = w.format_tag == 3 ? "floating-point samples"
                       : w.format_tag == 1 ? std::to_string(w.bits) + "-bit PCM"
                                           : "format tag " + std::to_string(w.format_tag);
    return "only 16-bit PCM is accepted, not " + what;
  }
  if (w.channels != 1 && w.channels != 2)
    return "only 1 or 2 channels are accepted, not " + std::to_string(w.channels);
  // Channels is 1 or 2 by now, so the only values that pass are 2 for mono and 4 for stereo.
  if (w.block_align != w.channels * 2)
    return "block align " + std::to_string(w.block_align) + " does not match " +
           std::to_string(w.channels) + " channels of 16-bit samples";
  return "";
}
