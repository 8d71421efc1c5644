#pragma once
// RIFF WAVE files built chunk by chunk, for the tests of the WAV readers of
// the front and of the host tool.
#include <cstdint>
#include <string>
#include <vector>

namespace wavfix {

inline std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
inline std::string Le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

inline std::string Chunk(const std::string &id, const std::string &body, uint32_t stated) {
  std::string c = id + Le32(stated) + body;
  if (body.size() & 1)
    c += '\0';
  return c;
}
inline std::string Chunk(const std::string &id, const std::string &body) {
  return Chunk(id, body, (uint32_t)body.size());
}

// The 16 bytes every fmt chunk starts with.
inline std::string FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  const uint16_t align = uint16_t(channels * ((bits + 7) / 8));
  return Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits);
}

// WAVE_FORMAT_EXTENSIBLE: 40 bytes, the sub-format GUID's tag first.
inline std::string ExtensibleBody(uint16_t sub_tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  static const char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, char(0x80),
                                0x00, 0x00, char(0xAA), 0x00, 0x38, char(0x9B), 0x71};
  return FmtBody(0xFFFE, channels, rate, bits) + Le16(22) + Le16(bits) + Le32(channels == 2 ? 3 : 4) +
         Le16(sub_tag) + std::string(tail, 14);
}

inline std::string Riff(const std::string &chunks, uint32_t stated = 0) {
  return "RIFF" + Le32(stated ? stated : uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

inline std::string Pcm(const std::vector<int16_t> &s) {
  std::string b(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = char(s[i] & 0xFF);
    b[2 * i + 1] = char((s[i] >> 8) & 0xFF);
  }
  return b;
}

} // namespace wavfix
