/*
 * Copies bytes into and out of a circular buffer, splitting a transfer that crosses the end of the
 * storage into two pieces.
 */
#include "tuners/dvb/tsring.h"

#include <cstring>

bool CTSRing::Write(const uint8_t *data, int len) {
  const int32_t w = writePos_.load(), r = readPos_.load();
  const int32_t space = w < r ? r - w : r - w + size_;
  if (len <= 0 || len >= space) return len <= 0;
  // With size_ 10, w 8 and len 5, two bytes go to the end, three to the start, and writePos_
  // becomes 3.
  const int first = len < size_ - w ? len : size_ - w;
  std::memcpy(ring_.data() + w, data, size_t(first));
  if (len > first) std::memcpy(ring_.data(), data + first, size_t(len - first));
  writePos_ = (w + len) % size_;
  return true;
}

bool CTSRing::Take(uint8_t *buffer, int length) {
  if (!buffer || length <= 0 || Available() < length) return false;
  const int32_t r = readPos_.load();
  const int first = length < size_ - r ? length : size_ - r;
  std::memcpy(buffer, ring_.data() + r, size_t(first));
  if (length > first) std::memcpy(buffer + first, ring_.data(), size_t(length - first));
  readPos_ = (r + length) % size_;
  return true;
}
