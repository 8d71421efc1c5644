#include "videoenc/line21data.h"

#include <cstring>

CLine21Data::CLine21Data() {
  std::memset(data, 0, sizeof data);
  std::memset(times, 0, sizeof times);
  InitializeCriticalSection(&lock);
}

CLine21Data::~CLine21Data() { DeleteCriticalSection(&lock); }

uint8_t CLine21Data::OddParity(uint8_t b) {
  int ones = 0;
  for (int i = 0; i < 7; ++i) ones += (b >> i) & 1;
  return (uint8_t)((b & 0x7F) | ((ones & 1) ? 0 : 0x80));
}

bool CLine21Data::SetData(const uint8_t *bytes, int length, int64_t time, int64_t st) {
  if (length < 0 || (length > 0 && !bytes) || length % 3) return false;
  // An odd number of triplets gets the padding triplet, which must fit too.
  const int padded = (length % 6) ? length + 3 : length;
  if (m_nLength + padded >= kBytes) return false;
  std::memcpy(data + m_nLength, bytes, (size_t)length);
  if (padded != length) {
    data[m_nLength + length] = 0xFE;
    data[m_nLength + length + 1] = 0x80;
    data[m_nLength + length + 2] = 0x80;
  }
  const int first = m_nLength / 6;
  for (int u = 0; u < padded / 6; ++u) times[first + u] = time + (int64_t)u * st;
  step = st;
  m_nLength += padded;
  return true;
}

void CLine21Data::GetData(const uint8_t **out, int64_t t, int *n) {
  const int64_t w = (int64_t)*n * step;
  int skip = 0, taken = 0;
  const int units = m_nLength / 6;
  for (int u = 0; u < units; ++u) {
    if (times[u] < t - w) {
      ++skip;
      continue;
    }
    if (times[u] > t + w) break;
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
