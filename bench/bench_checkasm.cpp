// Cycles per call of every kernel registry row this processor can run, and
// its speed-up over the plain row of its slot. bench_checkasm [--bench]
// (without --bench it only lists the rows and their bits).
#include <cstdio>
#include <cstring>

#include "platform/cpucheck.h"
#include "tests/checkasm/checkasm.h"

int main(int argc, char **argv) {
  const bool bench = argc > 1 && std::strcmp(argv[1], "--bench") == 0;
  const uint32_t have = CCPUCheck::Probe();
  printf("processor: %s\n", checkasm::BitsName(have).c_str());
  printf("%-4s %-26s %-22s %12s %9s\n", "slot", "row", "needs", bench ? "cycles/call" : "", bench ? "speed-up" : "");
  for (size_t i = 0; i < kKernelRowCount; ++i) {
    const t_KernelRow &r = kKernelRows[i];
    if (!bench || (r.needs & ~have)) {
      printf("%-4d %-26s %-22s%s\n", r.slot + 1, r.name, checkasm::BitsName(r.needs).c_str(),
             (r.needs & ~have) ? " (not on this processor)" : "");
      continue;
    }
    const double c = checkasm::CyclesPerCall(r);
    const double p = checkasm::CyclesPerCall(*checkasm::PlainRow(r.slot));
    printf("%-4d %-26s %-22s %12.1f %8.2fx\n", r.slot + 1, r.name, checkasm::BitsName(r.needs).c_str(), c,
           c > 0 ? p / c : 0.0);
  }
  return 0;
}
