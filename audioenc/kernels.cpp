/*
 * Fills two tables of function pointers, plain and SSE, from one list of rows, and picks between
 * them on each call. FillAudioKernelTable runs the installer of each row whose feature bits are
 * met, and TheTables does this for both tables on first use. AudioKernels reads sse_present every
 * time, so a reference kept by a caller does not follow a later change of that flag.
 */
#include "audioenc/kernels.h"

#include "audioenc/common.h"
#include "audioenc/l3quant.h"
#include "audioenc/mdct.h"
#include "audioenc/psyspread.h"
#include "audioenc/psyfft.h"
#include "audioenc/rounding.h"
#include "audioenc/subband.h"

namespace {
template <auto Member, auto Fn> void Install(t_AudioKernels *t) { t->*Member = Fn; }
} // namespace

// The plain row must come before the SSE row: both write the same slot, and the later one stays.
#define AROWS(entry)                                                                               \
  {A_##entry, #entry "_plain", 0, &Install<&t_AudioKernels::entry, &entry##_plain>},               \
      {A_##entry, #entry "_sse", CPU_SSE, &Install<&t_AudioKernels::entry, &entry##_sse>}

extern const t_AudioKernelRow kAudioKernelRows[];
constexpr t_AudioKernelRow kAudioKernelRows[] = {
    AROWS(vec_product),        AROWS(vec_window_convert), AROWS(vec_convert),
    AROWS(vec_energy),         AROWS(vec_abs_sign),       AROWS(vec_ms_rotate),
    AROWS(subband_window_sum), AROWS(fast_dct32),         AROWS(psy_fft_core),
    AROWS(psy12_unpredictability), AROWS(l3_quantize), AROWS(mdct_long), AROWS(psy_spread), AROWS(vec_power_floor), AROWS(vec_scale),
};
extern const size_t kAudioKernelRowCount;
constexpr size_t kAudioKernelRowCount = sizeof(kAudioKernelRows) / sizeof(kAudioKernelRows[0]);

void FillAudioKernelTable(t_AudioKernels *t, uint32_t f) {
  if (!t) return;
  // A row is skipped if it needs a bit that f lacks; plain rows need none, so each slot gets a
  // pointer.
  for (size_t i = 0; i < kAudioKernelRowCount; ++i)
    if ((kAudioKernelRows[i].needs & ~f) == 0) kAudioKernelRows[i].install(t);
}

namespace {
struct Tables {
  t_AudioKernels plain{}, sse{};
  Tables() {
    FillAudioKernelTable(&plain, 0);
    FillAudioKernelTable(&sse, CPU_SSE);
  }
};
const Tables &TheTables() {
  static const Tables t;
  return t;
}
} // namespace

const t_AudioKernels &AudioKernels() { return sse_present ? TheTables().sse : TheTables().plain; }
const t_AudioKernels &PlainAudioKernels() { return TheTables().plain; }
