// Processor feature probe.
#include "platform/cpucheck.h"

#include "platform/export.h"
#include "platform/settings.h"

#include <atomic>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <sys/utsname.h>

namespace {
// Negative means no override. The 64-bit type leaves the whole 32-bit range, zero included, free
// for forced words.
std::atomic<int64_t> g_test_override{-1};

struct Field {
  uint32_t shift;
  uint32_t bit;
};
// Features without an entry here, such as MMX and SSE3, cannot be changed by CPUCHECK.
const Field kFields[] = {
    {CPUCHECK_SHIFT_HT, CPU_HT_SUPPORTED},   {CPUCHECK_SHIFT_SSE2, CPU_SSE2},
    {CPUCHECK_SHIFT_SSE, CPU_SSE},           {CPUCHECK_SHIFT_CMOV, CPU_CMOV},
    {CPUCHECK_SHIFT_CMOV2, CPU_CMOV2},       {CPUCHECK_SHIFT_MMXEXT, CPU_MMXEXT},
    {CPUCHECK_SHIFT_3DNOWEXT, CPU_3DNOWEXT}, {CPUCHECK_SHIFT_3DNOW, CPU_3DNOW},
};
} // namespace

uint32_t CCPUCheck::Probe() {
  unsigned a, b, c, d;
  // __get_cpuid checks that the processor has CPUID at all (i386) and that
  // the leaf exists.
  if (!__get_cpuid(0, &a, &b, &c, &d)) return 0;
  char vendor[13];
  // CPUID returns the vendor text in EBX, EDX, ECX order, not in register order.
  memcpy(vendor, &b, 4);
  memcpy(vendor + 4, &d, 4);
  memcpy(vendor + 8, &c, 4);
  vendor[12] = 0;
  const bool amd = strcmp(vendor, "AuthenticAMD") == 0;
  uint32_t w = 0;
  if (a >= 1 && __get_cpuid(1, &a, &b, &c, &d)) {
    if (d & (1u << 23)) w |= CPU_MMX;
    // SSE brings the extended MMX integer instructions with it, so one bit sets both flags.
    if (d & (1u << 25)) w |= CPU_SSE | CPU_MMXEXT;
    if (d & (1u << 26)) w |= CPU_SSE2;
    if (d & (1u << 28)) w |= CPU_HT_SUPPORTED;
    if (d & (1u << 4)) w |= CPU_TSC;
    if (d & (1u << 15)) {
      w |= CPU_CMOV;
      if (d & 1u) w |= CPU_CMOV2; // floating-point conditional moves too
    }
    if (c & 1u) w |= CPU_SSE3;
    unsigned family = (a >> 8) & 0xF;
    if (amd && family == 6) w |= CPU_ATHLON;
  }
  unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
  if (max_ext >= 0x80000001u && __get_cpuid(0x80000001u, &a, &b, &c, &d)) {
    // This bit is only read on AMD processors; elsewhere CPU_MMXEXT comes from the SSE bit above.
    if (amd && (d & (1u << 22))) w |= CPU_MMXEXT;
    if (d & (1u << 31)) w |= CPU_3DNOW;
    if (d & (1u << 30)) w |= CPU_3DNOWEXT;
  }
  return w;
}

uint32_t CCPUCheck::ApplyKernelRule(uint32_t word, const char *release) {
  if (!release) return word;
  int major = 0, minor = 0, patch = 0;
  // One number is enough, and missing parts count as 0. "2.2.19" is old and loses both flags,
  // while "2.6" keeps them.
  if (sscanf(release, "%d.%d.%d", &major, &minor, &patch) < 1) return word;
  bool old = major < 2 || (major == 2 && minor < 4);
  return old ? word & ~(CPU_SSE | CPU_SSE2) : word;
}

uint32_t CCPUCheck::ApplySetting(uint32_t detected, uint32_t probed, uint32_t cpucheck) {
  uint32_t w = detected;
  for (const Field &f : kFields) {
    switch ((cpucheck >> f.shift) & 3u) {
    case CPUCHECK_ON:
      // The bit comes from probed, so "on" can undo the kernel rule but cannot claim a feature the
      // processor lacks. A setting of 0x4 does this for SSE2, and 0x8 turns SSE2 off.
      w = (w & ~f.bit) | (probed & f.bit);
      break;
    case CPUCHECK_OFF:
      w &= ~f.bit;
      break;
    default:
      break;
    }
  }
  return w;
}

CCPUCheck::CCPUCheck() {
  // A forced word skips the probe, the kernel rule and the setting alike.
  int64_t forced = g_test_override.load();
  if (forced >= 0) {
    m_Features = static_cast<uint32_t>(forced);
    return;
  }
  uint32_t probed = Probe();
  struct utsname u;
  // If uname fails, the probed word is used without the kernel rule.
  uint32_t detected = uname(&u) == 0 ? ApplyKernelRule(probed, u.release) : probed;
  uint32_t setting = GetSettingDWORD("CPUCHECK", 0);
  m_Features = ApplySetting(detected, probed, setting);
}

BRASTEL_INTERNAL void CPUCheckSetTestOverride(int64_t word) {
  // All negative values become -1, and others keep their low 32 bits, so a stored word cannot be
  // mistaken for "no override".
  g_test_override.store(word < 0 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(word)));
}

// Set from the start, so the pointer is usable before SelectCopyRoutine has run.
CopyRoutine g_CopyRoutine = memcpy;

void SelectCopyRoutine() {
  CCPUCheck probe;
  (void)probe;
  // Every processor gets the C library's copy, which already picks the best
  // form for the machine it runs on.
  g_CopyRoutine = memcpy;
}
