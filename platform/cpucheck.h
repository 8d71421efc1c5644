#pragma once
#include <cstdint>
// Processor feature word bits.
enum : uint32_t {
  CPU_MMX = 0x1, CPU_MMXEXT = 0x2, CPU_SSE = 0x4, CPU_SSE2 = 0x8, CPU_HT_SUPPORTED = 0x10,
  CPU_HT_ENABLED = 0x20, CPU_SSE3 = 0x40, CPU_3DNOW = 0x100, CPU_3DNOWEXT = 0x200,
  CPU_TSC = 0x1000, CPU_CMOV = 0x2000, CPU_CMOV2 = 0x4000, CPU_ATHLON = 0x10000,
};

class CCPUCheck {
public:
  CCPUCheck(); // probes, then applies the CPUCHECK setting (or the test override)
  uint32_t m_Features; // first field: the feature word
  uint32_t Features() const { return m_Features; }
  // The word as the processor reports it, before CPUCHECK.
  static uint32_t Probe();
  // Applies the two-bit CPUCHECK fields to a probed word.
  static uint32_t ApplySetting(uint32_t probed, uint32_t cpucheck);
};

// Test-only: replaces the whole feature word every CCPUCheck reports (so the
// plain paths can be exercised on a machine that has MMX and SSE3). Pass
// -1 to go back to the probe. Not exported from any shared library.
void CPUCheckSetTestOverride(int64_t word);

// Runs the probe and picks the process's memory-copy routine.
void SelectCopyRoutine();
typedef void *(*CopyRoutine)(void *, const void *, size_t);
extern CopyRoutine g_CopyRoutine;
