// The one dispatch table of the effects' row kernels.
#include "quorvel/kernels.h"

#include "platform/cpucheck.h"

#include <cstring>

// The entries are matched by position, so both tables must keep the member order of
// QuorvelKernels.
const QuorvelKernels kQuorvelPlain = {"plain", QuorvelLut1Plain, QuorvelLut4Plain, QuorvelBlendPlain,
                                      QuorvelBlendNextPlain, QuorvelBlend16Plain};
const QuorvelKernels kQuorvelSse2 = {"sse2", QuorvelLut1Sse2, QuorvelLut4Sse2, QuorvelBlendSse2,
                                     QuorvelBlendNextSse2, QuorvelBlend16Sse2};

// Hands out the address of a shared table, never a copy, so callers can compare pointers to tell
// which set they have.
const QuorvelKernels *QuorvelKernelsByName(const char *name) {
  if (!name) return nullptr;
  if (strcmp(name, kQuorvelPlain.name) == 0) return &kQuorvelPlain;
  if (strcmp(name, kQuorvelSse2.name) == 0) return &kQuorvelSse2;
  return nullptr;
}

const QuorvelKernels *QuorvelKernelsFor(uint32_t features) {
  const uint32_t need = CPU_MMX | CPU_SSE2;
  // Both bits are required: a word with SSE2 but without MMX still gets the plain set.
  return (features & need) == need ? &kQuorvelSse2 : &kQuorvelPlain;
}
