#pragma once
#include <cstddef>
#include <cstdint>
// Processor feature word bits.
enum : uint32_t {
  CPU_MMX = 0x1, CPU_MMXEXT = 0x2, CPU_SSE = 0x4, CPU_SSE2 = 0x8, CPU_HT_SUPPORTED = 0x10,
  CPU_HT_ENABLED = 0x20, CPU_SSE3 = 0x40, CPU_3DNOW = 0x100, CPU_3DNOWEXT = 0x200,
  CPU_TSC = 0x1000, CPU_CMOV = 0x2000, CPU_CMOV2 = 0x4000, CPU_ATHLON = 0x10000,
};

// CPUCHECK: two bits per feature, lowest first; 0 detection, 1 on whenever
// the processor reports the feature (even where the kernel rule would drop
// it), 2 off (3 counts as detection).
enum : uint32_t {
  CPUCHECK_SHIFT_HT = 0,       // governs CPU_HT_SUPPORTED
  CPUCHECK_SHIFT_SSE2 = 2,     // CPU_SSE2
  CPUCHECK_SHIFT_SSE = 4,      // CPU_SSE
  CPUCHECK_SHIFT_CMOV = 6,     // CPU_CMOV
  CPUCHECK_SHIFT_CMOV2 = 8,    // CPU_CMOV2
  CPUCHECK_SHIFT_MMXEXT = 10,  // CPU_MMXEXT
  CPUCHECK_SHIFT_3DNOWEXT = 12, // CPU_3DNOWEXT
  CPUCHECK_SHIFT_3DNOW = 14,   // CPU_3DNOW
  CPUCHECK_DETECT = 0, CPUCHECK_ON = 1, CPUCHECK_OFF = 2,
};

class CCPUCheck {
public:
  CCPUCheck(); // probes, then applies the CPUCHECK setting (or the test override)
  uint32_t m_Features; // first field: the feature word
  uint32_t Features() const { return m_Features; }
  // The word as the processor reports it, before the kernel rule and CPUCHECK.
  static uint32_t Probe();
  // SSE and SSE2 count as absent under a kernel release below 2.4.0 (the
  // release as uname gives it, e.g. "2.2.19"; null or unreadable: kept).
  static uint32_t ApplyKernelRule(uint32_t word, const char *release);
  // Applies the two-bit CPUCHECK fields: detected is the word after the
  // kernel rule, probed the processor's own answer (what "on" restores).
  static uint32_t ApplySetting(uint32_t detected, uint32_t probed, uint32_t cpucheck);
  static uint32_t ApplySetting(uint32_t probed, uint32_t cpucheck) {
    return ApplySetting(probed, probed, cpucheck);
  }
};

// Test-only: replaces the whole feature word every CCPUCheck reports (so the
// plain paths can be exercised on a machine that has MMX and SSE3). Pass
// -1 to go back to the probe. Not exported from any shared library.
void CPUCheckSetTestOverride(int64_t word);
// Test-only: the override for one scope; the probe comes back however the
// scope ends (a failed assertion included).
class CPUCheckTestOverride {
public:
  explicit CPUCheckTestOverride(int64_t word) { CPUCheckSetTestOverride(word); }
  ~CPUCheckTestOverride() { CPUCheckSetTestOverride(-1); }
  CPUCheckTestOverride(const CPUCheckTestOverride &) = delete;
  CPUCheckTestOverride &operator=(const CPUCheckTestOverride &) = delete;
};

// Runs the probe and picks the process's memory-copy routine.
void SelectCopyRoutine();
typedef void *(*CopyRoutine)(void *, const void *, size_t);
extern CopyRoutine g_CopyRoutine;
