// The kernel registry walked row by row and feature word by feature word:
// each row against its plain twin (guard bytes around every buffer, odd
// sizes and offsets), the dispatch never installing a row whose bits the
// word lacks, and the block layout agreeing with the transform installed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/cpucheck.h"
#include "tests/checkasm/checkasm.h"
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

namespace {
using namespace checkasm;
typedef CM2VEncCore C;

// Puts the processor probe and the process-wide table back however a test
// ends.
struct FeatureOverride {
  explicit FeatureOverride(uint32_t word) {
    CPUCheckSetTestOverride(word);
    C::InitKernelDispatch();
  }
  ~FeatureOverride() {
    CPUCheckSetTestOverride(-1);
    C::InitKernelDispatch();
  }
};

const char *const kRelationNames[] = {"exact", "fixed-point model", "within 2 of plain", "subset sum",
                                      "levels within 1", "exact on paired chroma"};

TEST(Registry, ListsEveryRowWithItsBits) {
  std::set<std::string> names;
  std::set<int> slots;
  int variants = 0;
  printf("%-4s %-26s %-22s %s\n", "slot", "row", "needs", "compared as");
  for (size_t i = 0; i < kKernelRowCount; ++i) {
    const t_KernelRow &r = kKernelRows[i];
    printf("%-4d %-26s %-22s %s\n", r.slot + 1, r.name, BitsName(r.needs).c_str(),
           r.needs ? kRelationNames[RelationOf(r)] : "(plain)");
    EXPECT_TRUE(names.insert(r.name).second) << r.name << " listed twice";
    slots.insert(r.slot);
    variants += r.needs != 0;
    // A row's name says the newest instruction set it uses (its file has
    // the same suffix and only the flags of that set); its bits must
    // promise at least that.
    if (EndsWith(r.name, "_mmx")) {
      EXPECT_EQ(r.needs & CPU_MMX, CPU_MMX) << r.name;
    }
    if (EndsWith(r.name, "_isse")) {
      EXPECT_EQ(r.needs & (CPU_MMX | CPU_MMXEXT), CPU_MMX | CPU_MMXEXT) << r.name;
    }
    if (EndsWith(r.name, "_sse2")) {
      EXPECT_EQ(r.needs & CPU_SSE2, CPU_SSE2) << r.name;
    }
    if (EndsWith(r.name, "_sse3")) {
      EXPECT_EQ(r.needs & (CPU_SSE2 | CPU_SSE3), CPU_SSE2 | CPU_SSE3) << r.name;
    }
    if (EndsWith(r.name, "_plain")) {
      EXPECT_EQ(r.needs, 0u) << r.name;
    }
  }
  printf("%zu rows, %d variants over %zu slots\n", kKernelRowCount, variants, slots.size());
  EXPECT_EQ(slots.size(), (size_t)K_SLOT_COUNT);
}

// ---- every variant row against its plain twin ----
std::vector<const t_KernelRow *> VariantRows() {
  std::vector<const t_KernelRow *> v;
  for (size_t i = 0; i < kKernelRowCount; ++i)
    if (kKernelRows[i].needs) v.push_back(&kKernelRows[i]);
  return v;
}

class Row : public ::testing::TestWithParam<const t_KernelRow *> {};

TEST_P(Row, MatchesItsPlainTwin) {
  const t_KernelRow &r = *GetParam();
  if ((r.needs & ~CCPUCheck::Probe()) != 0) GTEST_SKIP() << "this processor lacks " << BitsName(r.needs);
  EXPECT_EQ(CheckRow(r, 400, 1000 + (uint32_t)(&r - kKernelRows)), "");
}

INSTANTIATE_TEST_SUITE_P(Registry, Row, ::testing::ValuesIn(VariantRows()),
                         [](const ::testing::TestParamInfo<const t_KernelRow *> &i) {
                           return std::string(i.param->name);
                         });

// ---- every feature word of the four kernel bits ----
struct Word {
  uint32_t bits;
};
void PrintTo(const Word &w, std::ostream *os) { *os << BitsName(w.bits); }

std::vector<Word> FeatureWords() {
  const uint32_t bits[] = {CPU_MMX, CPU_MMXEXT, CPU_SSE2, CPU_SSE3};
  std::vector<Word> v;
  for (uint32_t m = 0; m < 16; ++m) {
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b)
      if (m & (1u << b)) w |= bits[b];
    v.push_back({w});
  }
  return v;
}

class FeatureWord : public ::testing::TestWithParam<Word> {};

TEST_P(FeatureWord, InstallsOnlyPromisedRowsAndEverySlotWorks) {
  const uint32_t word = GetParam().bits;
  FeatureOverride features(word);
  EXPECT_EQ(C::cpu_features, word);
  EXPECT_EQ(C::bWorker, 0);
  const t_KernelTable table = Kernels;
  int fixed = 0;
  for (int s = 0; s < K_SLOT_COUNT; ++s) {
    const t_KernelRow *row = RowInTable(table, (t_KernelSlot)s);
    ASSERT_NE(row, nullptr) << "slot " << s + 1;
    EXPECT_EQ(row->needs & ~word, 0u) << row->name << " needs " << BitsName(row->needs);
    // The best row: no later row of the slot is enabled by the word.
    for (const t_KernelRow *r = row + 1; r < kKernelRows + kKernelRowCount && r->slot == s; ++r)
      EXPECT_NE(r->needs & ~word, 0u) << r->name << " would be better than " << row->name;
    const bool fixedForm = s == K_ForwardDct || s == K_InverseDct || s == K_QuantIntra || s == K_QuantNonIntra;
    if (fixedForm) fixed += row->needs != 0;
  }
  // The coefficient layout and the transform family go together.
  EXPECT_EQ(fixed, TransposedBlocks(word) ? 4 : 0);
  if ((word & ~CCPUCheck::Probe()) != 0) return; // rows beyond this processor are not run
  EXPECT_EQ(CheckTable(table, 40, 77 + word), "");
  // Every other row the word enables, too.
  for (size_t i = 0; i < kKernelRowCount; ++i)
    if (kKernelRows[i].needs && (kKernelRows[i].needs & ~word) == 0) {
      EXPECT_EQ(CheckRow(kKernelRows[i], 20, 5 + word + (uint32_t)i), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, FeatureWord, ::testing::ValuesIn(FeatureWords()),
                         [](const ::testing::TestParamInfo<Word> &i) {
                           std::string n = BitsName(i.param.bits);
                           for (auto &c : n)
                             if (c == '|') c = '_';
                           return n;
                         });

// The processor of MMX alone: no row that needs SSE2 (or anything beyond
// MMX), the raster block layout, and every slot still matching plain.
TEST(FeatureWordMmxOnly, RunsNoSse2RowAndEverySlotWorks) {
  FeatureOverride features(CPU_MMX);
  int mmx = 0;
  for (int s = 0; s < K_SLOT_COUNT; ++s) {
    const t_KernelRow *row = RowInTable(Kernels, (t_KernelSlot)s);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->needs & ~CPU_MMX, 0u) << row->name;
    mmx += row->needs == CPU_MMX;
  }
  printf("MMX only: %d slots on MMX rows, %d plain\n", mmx, K_SLOT_COUNT - mmx);
  EXPECT_GT(mmx, 10);
  EXPECT_FALSE(TransposedBlocks(C::cpu_features));
  EXPECT_EQ(CheckTable(Kernels, 100, 3), "");
}

// The choices the kernel rules name for particular processors.
struct Choice {
  uint32_t word;
  t_KernelSlot slot;
  const char *row;
};
const Choice kChoices[] = {
    {0, K_ConvertYUY2, "ConvertYUY2_plain"},
    {CPU_MMX, K_WeightCoefficients, "WeightCoefficients_plain"},
    {CPU_MMX, K_BlockVariance16, "BlockVariance16_plain"},
    {CPU_MMX, K_BlockSad16, "BlockSad16_mmx"},
    {CPU_MMX | CPU_SSE2, K_ForwardDct, "ForwardDct_sse2"},
    {CPU_MMX | CPU_SSE2, K_ConvertRGB24, "ConvertRGB24_sse2"},
    {CPU_MMX | CPU_MMXEXT | CPU_SSE2, K_ConvertYUY2, "ConvertYUY2_sse2"},
    {CPU_MMX | CPU_MMXEXT | CPU_SSE2, K_CopyPrediction, "CopyPrediction_sse2"},
    {CPU_MMX | CPU_MMXEXT | CPU_SSE2, K_WeightCoefficients, "WeightCoefficients_sse2"},
    {CPU_MMX | CPU_MMXEXT | CPU_SSE2, K_BlockSad16, "BlockSad16_isse"},
    {CPU_MMX | CPU_MMXEXT | CPU_SSE2 | CPU_SSE3, K_CopyPrediction, "CopyPrediction_sse3"},
    {CPU_MMX | CPU_MMXEXT | CPU_SSE2 | CPU_SSE3, K_BlockSad16, "BlockSad16_sse3"},
    {CPU_MMX | CPU_MMXEXT | CPU_SSE2 | CPU_SSE3, K_ConvertRGB24, "ConvertRGB24_isse"},
    {CPU_SSE2, K_ConvertYUY2, "ConvertYUY2_sse2"},
    {CPU_SSE2, K_ForwardDct, "ForwardDct_plain"},
    // The SSE3 forms use SSE2 instructions, so SSE3 alone does not install them.
    {CPU_MMX | CPU_MMXEXT | CPU_SSE3, K_CopyPrediction, "CopyPrediction_isse"},
};

TEST(Registry, NamedProcessorChoices) {
  for (const Choice &c : kChoices) {
    t_KernelTable t{};
    FillKernelTable(&t, c.word);
    const t_KernelRow *row = RowInTable(t, c.slot);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, c.row) << BitsName(c.word);
  }
  // The worker flag follows bit 0x20 alone.
  FeatureOverride ht(CPU_HT_ENABLED);
  EXPECT_EQ(C::bWorker, 1);
}

} // namespace
