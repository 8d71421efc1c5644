// Kernel dispatch: the table filled from injected feature words.
#include <gtest/gtest.h>

#include "platform/cpucheck.h"
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

namespace {
// Forces a CPU feature word, rebuilds the process-wide Kernels table from it and compares the
// function pointers with the expected implementations. Each test first creates a Restore, then
// calls InitWith, which sets the override and reruns the dispatch. The tests share Kernels,
// cpu_features and bWorker, so whatever InitWith ran last decides what they see. The last test
// also fills a private table from the same word and requires it to equal the global one.
typedef CM2VEncCore C;

// Being a local object, it also runs when a test returns early. The override is changed before the
// dispatch reruns, since the table is built from the word in force at that moment; otherwise later
// tests would inherit the forced kernels.
struct Restore {
  ~Restore() {
    CPUCheckSetTestOverride(-1);
    C::InitKernelDispatch();
  }
};

void InitWith(uint32_t word) {
  CPUCheckSetTestOverride(word);
  C::InitKernelDispatch();
  // Confirms that the forced word reached the dispatcher unchanged. Without this, a wrong table
  // entry could come from the override and not from the selection rules.
  EXPECT_EQ(C::cpu_features, word);
}

TEST(Dispatch, NoFeaturesGivesThePlainSet) {
  Restore r;
  InitWith(0);
  // A reference to the live table, not a copy, so it must be read after InitWith and would follow
  // a second call.
  const t_KernelTable &k = Kernels;
  EXPECT_EQ(k.ConvertI420, ConvertI420_plain);
  EXPECT_EQ(k.ConvertYV12, ConvertYV12_plain);
  EXPECT_EQ(k.ConvertYUY2, ConvertYUY2_plain);
  EXPECT_EQ(k.ConvertUYVY, ConvertUYVY_plain);
  EXPECT_EQ(k.ConvertVYUY, ConvertVYUY_plain);
  EXPECT_EQ(k.ConvertRGB24, ConvertRGB24_plain);
  EXPECT_EQ(k.ConvertRGB32, ConvertRGB32_plain);
  EXPECT_EQ(k.ConvertRGB555, ConvertRGB555_plain);
  EXPECT_EQ(k.ConvertRGB565, ConvertRGB565_plain);
  EXPECT_EQ(k.ForwardDct, ForwardDct_plain);
  EXPECT_EQ(k.WeightCoefficients, WeightCoefficients_plain);
  EXPECT_EQ(k.InverseDct, InverseDct_plain);
  EXPECT_EQ(k.HalfPelPlanes, HalfPelPlanes_plain);
  EXPECT_EQ(k.Decimate2x2, Decimate2x2_plain);
  EXPECT_EQ(k.BlockSad8, BlockSad8_plain);
  EXPECT_EQ(k.BlockSad16, BlockSad16_plain);
  EXPECT_EQ(k.BlockSadAvg16, BlockSadAvg16_plain);
  EXPECT_EQ(k.BlockVariance16, BlockVariance16_plain);
  EXPECT_EQ(k.BlockMeanDev16, BlockMeanDev16_plain);
  EXPECT_EQ(k.BlockMeanDev8, BlockMeanDev8_plain);
  EXPECT_EQ(k.PredictComponent, PredictComponent_plain);
  EXPECT_EQ(k.CopyPrediction, CopyPrediction_plain);
  EXPECT_EQ(k.QuantIntra, QuantIntra_plain);
  EXPECT_EQ(k.QuantNonIntra, QuantNonIntra_plain);
  EXPECT_EQ(k.DequantIntra, DequantIntra_plain);
  EXPECT_EQ(k.DequantNonIntra, DequantNonIntra_plain);
  EXPECT_EQ(k.AddPrediction, AddPrediction_plain);
  EXPECT_EQ(k.SubPrediction, SubPrediction_plain);
  EXPECT_EQ(k.StoreIntraBlock, StoreIntraBlock_plain);
  EXPECT_EQ(k.LoadIntraBlock, LoadIntraBlock_plain);
  // The worker flag comes from the feature word as well, so an empty word has to clear it even if
  // an earlier run had set it.
  EXPECT_EQ(C::bWorker, 0);
}

// Holds the 27 entries that stay the same whether SSE2 and SSE3 are added to MMX or not.
// ConvertYUY2, BlockSad16 and CopyPrediction are left out because they change with those bits, so
// each caller checks them itself.
void ExpectMmxSet(const t_KernelTable &k) {
  EXPECT_EQ(k.ConvertI420, ConvertI420_mmx);
  EXPECT_EQ(k.ConvertYV12, ConvertYV12_mmx);
  EXPECT_EQ(k.ConvertUYVY, ConvertUYVY_mmx);
  EXPECT_EQ(k.ConvertVYUY, ConvertVYUY_mmx);
  EXPECT_EQ(k.ConvertRGB24, ConvertRGB24_mmx);
  EXPECT_EQ(k.ConvertRGB32, ConvertRGB32_mmx);
  EXPECT_EQ(k.ConvertRGB555, ConvertRGB555_mmx);
  EXPECT_EQ(k.ConvertRGB565, ConvertRGB565_mmx);
  EXPECT_EQ(k.ForwardDct, ForwardDct_mmx);
  // MMX alone does not select the mmx form here; the extended test gets it once MMXEXT and SSE are
  // set too.
  EXPECT_EQ(k.WeightCoefficients, WeightCoefficients_plain);
  EXPECT_EQ(k.InverseDct, InverseDct_mmx);
  EXPECT_EQ(k.HalfPelPlanes, HalfPelPlanes_mmx);
  EXPECT_EQ(k.Decimate2x2, Decimate2x2_mmx);
  EXPECT_EQ(k.BlockSad8, BlockSad8_mmx);
  EXPECT_EQ(k.BlockSadAvg16, BlockSadAvg16_mmx);
  // Also stays plain until the extended set, where the isse form takes over.
  EXPECT_EQ(k.BlockVariance16, BlockVariance16_plain);
  EXPECT_EQ(k.BlockMeanDev16, BlockMeanDev16_mmx);
  EXPECT_EQ(k.BlockMeanDev8, BlockMeanDev8_mmx);
  EXPECT_EQ(k.PredictComponent, PredictComponent_mmx);
  EXPECT_EQ(k.QuantIntra, QuantIntra_mmx);
  EXPECT_EQ(k.QuantNonIntra, QuantNonIntra_mmx);
  EXPECT_EQ(k.DequantIntra, DequantIntra_mmx);
  EXPECT_EQ(k.DequantNonIntra, DequantNonIntra_mmx);
  EXPECT_EQ(k.AddPrediction, AddPrediction_mmx);
  EXPECT_EQ(k.SubPrediction, SubPrediction_mmx);
  EXPECT_EQ(k.StoreIntraBlock, StoreIntraBlock_mmx);
  EXPECT_EQ(k.LoadIntraBlock, LoadIntraBlock_mmx);
}

TEST(Dispatch, MmxOnly) {
  Restore r;
  InitWith(CPU_MMX);
  ExpectMmxSet(Kernels);
  EXPECT_EQ(Kernels.ConvertYUY2, ConvertYUY2_mmx);
  EXPECT_EQ(Kernels.BlockSad16, BlockSad16_mmx);
  EXPECT_EQ(Kernels.CopyPrediction, CopyPrediction_mmx);
}

TEST(Dispatch, MmxAndSse2) {
  Restore r;
  InitWith(CPU_MMX | CPU_SSE2);
  ExpectMmxSet(Kernels);
  EXPECT_EQ(Kernels.ConvertYUY2, ConvertYUY2_sse2);
  EXPECT_EQ(Kernels.CopyPrediction, CopyPrediction_sse2);
  // SSE2 changes the two entries above but not this one, which moves on only with SSE3.
  EXPECT_EQ(Kernels.BlockSad16, BlockSad16_mmx);
}

TEST(Dispatch, MmxSse2AndSse3) {
  Restore r;
  InitWith(CPU_MMX | CPU_SSE2 | CPU_SSE3);
  ExpectMmxSet(Kernels);
  // SSE3 leaves this at the sse2 form, while the next two entries move up.
  EXPECT_EQ(Kernels.ConvertYUY2, ConvertYUY2_sse2);
  EXPECT_EQ(Kernels.CopyPrediction, CopyPrediction_sse3);
  EXPECT_EQ(Kernels.BlockSad16, BlockSad16_sse3);
}

TEST(Dispatch, ExtendedSetWithOverrides) {
  Restore r;
  InitWith(CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2);
  const t_KernelTable &k = Kernels;
  EXPECT_EQ(k.ConvertI420, ConvertI420_isse);
  EXPECT_EQ(k.ConvertYUY2, ConvertYUY2_sse2);
  EXPECT_EQ(k.ConvertRGB24, ConvertRGB24_isse);
  // The extended bits do not replace every MMX kernel: this entry and QuantIntra keep the mmx form
  // even with SSE2 present.
  EXPECT_EQ(k.ForwardDct, ForwardDct_mmx);
  EXPECT_EQ(k.WeightCoefficients, WeightCoefficients_mmx);
  EXPECT_EQ(k.BlockVariance16, BlockVariance16_isse);
  EXPECT_EQ(k.BlockSad16, BlockSad16_isse);
  EXPECT_EQ(k.CopyPrediction, CopyPrediction_sse2);
  EXPECT_EQ(k.QuantIntra, QuantIntra_mmx);
  // SSE3 without SSE2 still takes the SSE3 copy.
  InitWith(CPU_MMX | CPU_SSE3);
  EXPECT_EQ(Kernels.CopyPrediction, CopyPrediction_sse3);
  // The SSE3 bit does not imply SSE2, so the YUY2 converter falls back to its mmx form.
  EXPECT_EQ(Kernels.ConvertYUY2, ConvertYUY2_mmx);
  // The Hyper-Threading bit sets the worker flag.
  InitWith(CPU_MMX | CPU_HT_ENABLED);
  EXPECT_EQ(C::bWorker, 1);
}

TEST(Dispatch, FillKernelTableMatchesInit) {
  Restore r;
  for (uint32_t w : {0u, 0x1u, 0x9u, 0x49u, 0x4bu}) {
    InitWith(w);
    // Zeroed first, so an entry that FillKernelTable does not write shows up as null below.
    t_KernelTable t{};
    FillKernelTable(&t, w);
    EXPECT_EQ(0, memcmp(&t, &Kernels, sizeof t)) << std::hex << w;
    const void *const *e = reinterpret_cast<const void *const *>(&t);
    // The table is walked as 30 plain pointers, the same number of entries the no-features test
    // names. The null check is needed besides memcmp, which would accept an entry left null in
    // both tables. A longer table needs a higher bound here.
    for (int i = 0; i < 30; ++i) EXPECT_NE(e[i], nullptr) << "entry " << i + 1;
  }
}
} // namespace
