#pragma once
// Time-stamped buffer of line-21 closed-caption triplets, written as user
// data after the GOP headers of their time span.
#include <cstdint>

#include "LIBLINUX/windows.h"

class CLine21Data {
public:
  enum { kBytes = 1200, kUnits = 200 };
  CLine21Data();
  ~CLine21Data();
  CLine21Data(const CLine21Data &) = delete;
  CLine21Data &operator=(const CLine21Data &) = delete;

  // Appends triplets with their time; false (nothing stored) when they do
  // not fit or the arguments are unsound.
  bool SetData(const uint8_t *bytes, int length, int64_t time, int64_t step);
  // Finds the units of the window t +- n x step: out points at the first
  // taken unit, n becomes the number taken.
  void GetData(const uint8_t **out, int64_t t, int *n);
  // Drops the units GetData skipped and the n after them.
  void Consume(int n);
  bool HasData() const { return m_nLength > 0; }
  void Clear() {
    m_nLength = 0;
    skipped = 0;
  }
  static uint8_t OddParity(uint8_t b);

  void Lock() { EnterCriticalSection(&lock); }
  void Unlock() { LeaveCriticalSection(&lock); }

  uint8_t data[kBytes];
  int32_t m_nLength = 0;
  int64_t times[kUnits];
  int64_t step = 0;
  int32_t skipped = 0;
  tagCRITICAL_SECTION lock;
};
