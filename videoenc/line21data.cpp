/*
 * Queues caption triplets in six-byte units, each with its own time, and hands them out by time
 * window. SetData appends at the end, GetData points into the buffer and remembers how many units
 * were too old, and Consume removes those together with the units used. None of these methods
 * takes the lock, so callers sharing the object hold it from GetData to Consume; Consume shifts
 * the bytes the returned pointer refers to.
 */
#include "videoenc/line21data.h"

#include <cstdint>
#include <cstring>

namespace {
// Caption times come from the caller: sums and products that would pass the
// 64-bit range stop at its ends instead of wrapping.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both signs agree, so b alone tells which end was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return r;
}
} // namespace

CLine21Data::CLine21Data() {
  std::memset(data, 0, sizeof data);
  std::memset(times, 0, sizeof times);
  InitializeCriticalSection(&lock);
}

CLine21Data::~CLine21Data() { DeleteCriticalSection(&lock); }

// 0x00 has no ones and becomes 0x80; 0x20 has one and stays 0x20.
uint8_t CLine21Data::OddParity(uint8_t b) {
  int ones = 0;
  for (int i = 0; i < 7; ++i) ones += (b >> i) & 1;
  return (uint8_t)((b & 0x7F) | ((ones & 1) ? 0 : 0x80));
}

bool CLine21Data::SetData(const uint8_t *bytes, int length, int64_t time, int64_t st) {
  if (length < 0 || (length > 0 && !bytes) || length % 3) return false;
  // An odd number of triplets gets the padding triplet, which must fit too.
  const int padded = (length % 6) ? length + 3 : length;
  // The test is >=, so the buffer holds at most 1194 bytes, 199 units.
  if (m_nLength + padded >= kBytes) return false;
  if (length) std::memcpy(data + m_nLength, bytes, (size_t)length);
  if (padded != length) {
    data[m_nLength + length] = 0xFE;
    data[m_nLength + length + 1] = 0x80;
    data[m_nLength + length + 2] = 0x80;
  }
  const int first = m_nLength / 6;
  // Nine bytes are padded to twelve: two units, at time and time + st.
  for (int u = 0; u < padded / 6; ++u) times[first + u] = SatAdd(time, SatMul((int64_t)u, st));
  step = st;
  m_nLength += padded;
  return true;
}

void CLine21Data::GetData(const uint8_t **out, int64_t t, int *n) {
  const int64_t w = SatMul((int64_t)*n, step);
  // INT64_MIN has no positive counterpart, so its negation is replaced by INT64_MAX.
  const int64_t lo = SatAdd(t, w == INT64_MIN ? INT64_MAX : -w), hi = SatAdd(t, w);
  int skip = 0, taken = 0;
  const int units = m_nLength / 6;
  for (int u = 0; u < units; ++u) {
    // Skipped units must all precede the taken ones, which relies on times being appended in
    // rising order.
    if (times[u] < lo) {
      ++skip;
      continue;
    }
    if (times[u] > hi) break;
    if (taken >= *n) break;
    ++taken;
    if (taken >= *n) break;
  }
  skipped = skip;
  *out = data + 6 * skip;
  *n = taken;
}

void CLine21Data::Consume(int n) {
  int k = n + skipped;
  const int units = m_nLength / 6;
  if (k < 0) k = 0;
  if (k > units) k = units;
  std::memmove(data, data + 6 * k, (size_t)(m_nLength - 6 * k));
  std::memmove(times, times + k, sizeof(int64_t) * (size_t)(units - k));
  m_nLength -= 6 * k;
  skipped = 0;
}
