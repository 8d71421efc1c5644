// The audio encoder's kernel registry: its rows and bits, the tables it
// fills, and every SSE row against its plain twin.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/checkasm/audio_checkasm.h"

namespace {
using namespace checkasm;

// Checks the registry as data first, without running a kernel, then hands each row with nonzero
// needs to CheckAudioRow as its own test case. The table checks compare function pointers slot by
// slot.
TEST(AudioRegistry, ListsEveryRowWithItsBits) {
  std::set<std::string> names;
  std::set<int> slots;
  for (size_t i = 0; i < kAudioKernelRowCount; ++i) {
    const t_AudioKernelRow &r = kAudioKernelRows[i];
    printf("%-3d %-30s %s\n", r.slot + 1, r.name, BitsName(r.needs).c_str());
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    slots.insert(r.slot);
    if (EndsWith(r.name, "_sse")) {
      EXPECT_EQ(r.needs, uint32_t(CPU_SSE)) << r.name;
    }
    if (EndsWith(r.name, "_plain")) {
      EXPECT_EQ(r.needs, 0u) << r.name;
    }
  }
  EXPECT_EQ(slots.size(), size_t(A_SLOT_COUNT));
  // Without SSE every slot is plain; with it, every slot takes its SSE row.
  t_AudioKernels none{}, sse{};
  FillAudioKernelTable(&none, 0);
  FillAudioKernelTable(&sse, CPU_SSE);
  // Reads each table as a flat array of pointers so that s can index it; this holds only while
  // t_AudioKernels is laid out as A_SLOT_COUNT pointers.
  const void *const *p = reinterpret_cast<const void *const *>(&none);
  const void *const *q = reinterpret_cast<const void *const *>(&sse);
  const void *const *plain = reinterpret_cast<const void *const *>(&PlainAudioKernels());
  for (int s = 0; s < A_SLOT_COUNT; ++s) {
    EXPECT_NE(p[s], nullptr);
    EXPECT_NE(p[s], q[s]) << "slot " << s + 1;
    EXPECT_EQ(p[s], plain[s]);
  }
  // The per-call choice follows sse_present.
  const int32_t saved = sse_present;
  // The flag is shared by the whole process, so it is put back below; EXPECT rather than ASSERT
  // lets a failure still reach that line.
  sse_present = 0;
  EXPECT_EQ(&AudioKernels(), &PlainAudioKernels());
  sse_present = saved;
}

std::vector<const t_AudioKernelRow *> SseRows() {
  std::vector<const t_AudioKernelRow *> v;
  for (size_t i = 0; i < kAudioKernelRowCount; ++i)
    if (kAudioKernelRows[i].needs) v.push_back(&kAudioKernelRows[i]);
  return v;
}

class AudioRow : public ::testing::TestWithParam<const t_AudioKernelRow *> {};

TEST_P(AudioRow, MatchesItsPlainTwin) {
  const t_AudioKernelRow &r = *GetParam();
  // The mask keeps the bits the row needs and the processor lacks; running such a row could stop
  // the program on an illegal instruction.
  if ((r.needs & ~CCPUCheck::Probe()) != 0) GTEST_SKIP() << "this processor lacks " << BitsName(r.needs);
  EXPECT_EQ(CheckAudioRow(r, 200, 300 + r.slot), "");
}

INSTANTIATE_TEST_SUITE_P(Registry, AudioRow, ::testing::ValuesIn(SseRows()),
                         [](const ::testing::TestParamInfo<const t_AudioKernelRow *> &i) {
                           // GoogleTest needs these suffixes to be unique, using only letters,
                           // digits and underscores.
                           return std::string(i.param->name);
                         });

} // namespace
