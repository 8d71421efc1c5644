#pragma once
// Byte-order helpers of the disc readers: MMC fields are big-endian, ISO 9660
// and UDF fields little-endian.
#include <cstdint>

namespace disc {
inline uint32_t Be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t Be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void PutBe16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint32_t Le32(const uint8_t *p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint32_t Le16(const uint8_t *p) { return uint32_t(p[1]) << 8 | p[0]; }
inline uint64_t Le64(const uint8_t *p) { return uint64_t(Le32(p + 4)) << 32 | Le32(p); }
} // namespace disc
