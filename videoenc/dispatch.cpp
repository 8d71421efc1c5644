// Chooses the processor variant of every kernel entry once per Init, from
// one registry of every variant and the feature bits it needs.
#include "platform/cpucheck.h"
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

// Holds the table of function pointers through which the encoder calls its kernels, and fills it
// to suit the processor. InitKernelDispatch probes the features, then FillKernelTable walks
// kKernelRows and lets each usable row write its slot, a later row replacing an earlier one. Row
// order within a slot is therefore the order of preference. Other code derives the block layout
// from cpu_features, so the dispatch has to run before transform tables are built or headers
// written.
t_KernelTable Kernels;
uint32_t CM2VEncCore::cpu_features;
uint8_t CM2VEncCore::bWorker;

namespace {
// Each member and function pair becomes a function of its own with one common signature, so rows
// for kernels of different types fit one array. A kernel whose type does not match its entry fails
// to compile.
template <auto Member, auto Fn> void Install(t_KernelTable *t) { t->*Member = Fn; }

constexpr uint32_t MMX = CPU_MMX;
constexpr uint32_t ISSE = CPU_MMX | CPU_MMXEXT;
constexpr uint32_t SSE2 = CPU_SSE2;
constexpr uint32_t FIXED = kFixedPointTransformNeeds;
// The SSE3 forms use SSE2 instructions as well.
constexpr uint32_t SSE3 = CPU_SSE2 | CPU_SSE3;
} // namespace

#define ROW(entry, fn, bits) {K_##entry, #fn, bits, &Install<&t_KernelTable::entry, &fn>}
#define CONVERT_ROWS(entry) ROW(entry, entry##_plain, 0), ROW(entry, entry##_mmx, MMX), ROW(entry, entry##_isse, ISSE)
// The _isse row also needs SSE2 and comes last, so it wins where both qualify; without SSE2 the
// plain form stays.
#define RGB_ROWS(entry)                                                                            \
  ROW(entry, entry##_plain, 0), ROW(entry, entry##_sse2, MMX | SSE2), ROW(entry, entry##_isse, ISSE | SSE2)
#define SEARCH_ROWS(entry) ROW(entry, entry##_plain, 0), ROW(entry, entry##_mmx, MMX), ROW(entry, entry##_isse, ISSE)
#define FIXED_ROWS(entry) ROW(entry, entry##_plain, 0), ROW(entry, entry##_sse2, FIXED)

// A constexpr array at namespace scope has internal linkage unless an extern declaration comes
// first.
extern const t_KernelRow kKernelRows[];
constexpr t_KernelRow kKernelRows[] = {
    CONVERT_ROWS(ConvertI420),
    CONVERT_ROWS(ConvertYV12),
    CONVERT_ROWS(ConvertYUY2),
    ROW(ConvertYUY2, ConvertYUY2_sse2, SSE2),
    CONVERT_ROWS(ConvertUYVY),
    CONVERT_ROWS(ConvertVYUY),
    RGB_ROWS(ConvertRGB24),
    RGB_ROWS(ConvertRGB32),
    RGB_ROWS(ConvertRGB555),
    RGB_ROWS(ConvertRGB565),
    FIXED_ROWS(ForwardDct),
    // Only the extended set weights with the vector form.
    ROW(WeightCoefficients, WeightCoefficients_plain, 0),
    ROW(WeightCoefficients, WeightCoefficients_sse2, FIXED | CPU_MMXEXT),
    FIXED_ROWS(InverseDct),
    SEARCH_ROWS(HalfPelPlanes),
    SEARCH_ROWS(Decimate2x2),
    SEARCH_ROWS(BlockSad8),
    SEARCH_ROWS(BlockSad16),
    ROW(BlockSad16, BlockSad16_sse3, SSE3),
    SEARCH_ROWS(BlockSadAvg16),
    // No MMX-only form.
    ROW(BlockVariance16, BlockVariance16_plain, 0),
    ROW(BlockVariance16, BlockVariance16_isse, ISSE),
    SEARCH_ROWS(BlockMeanDev16),
    SEARCH_ROWS(BlockMeanDev8),
    SEARCH_ROWS(PredictComponent),
    SEARCH_ROWS(CopyPrediction),
    ROW(CopyPrediction, CopyPrediction_sse2, SSE2),
    ROW(CopyPrediction, CopyPrediction_sse3, SSE3),
    FIXED_ROWS(QuantIntra),
    FIXED_ROWS(QuantNonIntra),
    FIXED_ROWS(DequantIntra),
    FIXED_ROWS(DequantNonIntra),
    FIXED_ROWS(AddPrediction),
    FIXED_ROWS(SubPrediction),
    FIXED_ROWS(StoreIntraBlock),
    FIXED_ROWS(LoadIntraBlock),
};
extern const size_t kKernelRowCount;
constexpr size_t kKernelRowCount = sizeof(kKernelRows) / sizeof(kKernelRows[0]);

namespace {
// Every slot opens with its plain row, and rows of one slot stay together.
constexpr bool RegistryWellFormed() {
  bool seen[K_SLOT_COUNT] = {};
  int last = -1;
  for (size_t i = 0; i < kKernelRowCount; ++i) {
    const t_KernelRow &r = kKernelRows[i];
    if (r.slot != last) {
      // A slot that returns after another one has its rows split, and a first row with needs could
      // leave the slot empty on some processors. The order of the later variants is not checked
      // here.
      if (seen[r.slot] || r.needs != 0) return false;
      seen[r.slot] = true;
      last = r.slot;
    }
  }
  for (bool s : seen)
    if (!s) return false;
  return true;
}
static_assert(RegistryWellFormed(), "each slot: a plain row first, then its variants");
} // namespace

void FillKernelTable(t_KernelTable *t, uint32_t f) {
  if (!t) return;
  // A row qualifies when none of its needed bits is absent from f. With only CPU_MMX set, an ISSE
  // row still lacks CPU_MMXEXT and is skipped, so the _mmx pointer stored just before it stays.
  for (size_t i = 0; i < kKernelRowCount; ++i)
    if ((kKernelRows[i].needs & ~f) == 0) kKernelRows[i].install(t);
}

void CM2VEncCore::InitKernelDispatch() {
  CCPUCheck probe;
  cpu_features = probe.m_Features;
  // SeqOpen and ThreadStart read this flag to decide on the worker's frame and thread.
  bWorker = (cpu_features & CPU_HT_ENABLED) ? 1 : 0;
  FillKernelTable(&Kernels, cpu_features);
}
