// Processor probe, the kernel rule and the CPUCHECK overrides.
#include "platform/cpucheck.h"
#include "platform/settings.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Checks how the processor feature word is built, by comparing each result with a second source.
// The probe's word is held against the flags Linux lists in /proc/cpuinfo, then the steps that
// alter it are run on their own with made-up words: the kernel release rule, the two-bit CPUCHECK
// fields and the test override. The tests that build a CCPUCheck first open a temporary registry
// home, because construction reads the CPUCHECK setting and a stored value would change the
// result. The last test selects the copy routine and then copies through the global pointer.
std::set<std::string> CpuinfoFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    // Only the first processor's flags line is used, since the loop stops after it.
    if (line.compare(0, 5, "flags") == 0) {
      // If the line had no colon, find would give npos, and npos + 1 wraps to 0, so the whole line
      // would be split.
      std::istringstream ss(line.substr(line.find(':') + 1));
      std::string f;
      while (ss >> f) flags.insert(f);
      break;
    }
  }
  return flags;
}

TEST(CPUCheck, AgreesWithProcCpuinfo) {
  tu::ScopedRegistryHome home; // no CPUCHECK value
  std::set<std::string> flags = CpuinfoFlags();
  // An empty set would make every row below expect a clear bit, so the test stops here with a
  // clear message instead.
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  CCPUCheck probe;
  uint32_t w = probe.m_Features;
  // The names are the kernel's own spelling; it lists SSE3 as pni. These six are compared both
  // ways: a bit without its flag fails just as a flag without its bit does.
  struct Row {
    const char *flag;
    uint32_t bit;
  } rows[] = {{"mmx", CPU_MMX},  {"sse", CPU_SSE},   {"sse2", CPU_SSE2},
              {"pni", CPU_SSE3}, {"cmov", CPU_CMOV}, {"tsc", CPU_TSC}};
  for (const Row &r : rows)
    EXPECT_EQ((w & r.bit) != 0, flags.count(r.flag) != 0) << r.flag;
  // Checked in one direction only: SSE includes the extended MMX instructions, but a processor may
  // have those without SSE.
  if (flags.count("sse")) {
    EXPECT_TRUE(w & CPU_MMXEXT);
  }
  if (flags.count("3dnow")) {
    EXPECT_TRUE(w & CPU_3DNOW);
  }
  EXPECT_EQ(w & CPU_HT_ENABLED, 0u); // never set by the probe
  // The first field is the word.
  uint32_t first;
  // Pins the word to offset 0 of the object, so adding a member or a virtual function ahead of it
  // fails here.
  memcpy(&first, &probe, 4);
  EXPECT_EQ(first, w);
  EXPECT_EQ(probe.Features(), w);
}

TEST(CPUCheck, Sse2OffClearsBit8) {
  tu::ScopedRegistryHome home;
  uint32_t plain = CCPUCheck().m_Features;
  // Without SSE2 in the detected word, clearing the bit would prove nothing.
  ASSERT_TRUE(plain & CPU_SSE2) << "this machine reports no SSE2";
  ASSERT_EQ(SetSettingDWORD("CPUCHECK", CPUCHECK_OFF << CPUCHECK_SHIFT_SSE2), 0);
  uint32_t off = CCPUCheck().m_Features;
  EXPECT_EQ(off & CPU_SSE2, 0u);
  EXPECT_EQ(off, plain & ~static_cast<uint32_t>(CPU_SSE2));
}

// Each setting is a two-bit field at its own shift: 0 detect, 1 on, 2 off, 3 unused. The
// three-argument form takes the detected word separately, so that "on" can bring back a bit
// already missing from the first word.
TEST(CPUCheck, SettingFieldsTable) {
  const uint32_t all = CPU_MMX | CPU_MMXEXT | CPU_SSE | CPU_SSE2 | CPU_HT_SUPPORTED | CPU_SSE3 |
                       CPU_3DNOW | CPU_3DNOWEXT | CPU_TSC | CPU_CMOV | CPU_CMOV2 | CPU_ATHLON;
  struct Row {
    uint32_t shift, bit;
  } rows[] = {
      {CPUCHECK_SHIFT_HT, CPU_HT_SUPPORTED},   {CPUCHECK_SHIFT_SSE2, CPU_SSE2},
      {CPUCHECK_SHIFT_SSE, CPU_SSE},           {CPUCHECK_SHIFT_CMOV, CPU_CMOV},
      {CPUCHECK_SHIFT_CMOV2, CPU_CMOV2},       {CPUCHECK_SHIFT_MMXEXT, CPU_MMXEXT},
      {CPUCHECK_SHIFT_3DNOWEXT, CPU_3DNOWEXT}, {CPUCHECK_SHIFT_3DNOW, CPU_3DNOW},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.shift);
    // Off clears only its own bit.
    EXPECT_EQ(CCPUCheck::ApplySetting(all, 2u << r.shift), all & ~r.bit);
    // Detection and the unused value 3 keep the detected word.
    EXPECT_EQ(CCPUCheck::ApplySetting(all, 0u << r.shift), all);
    EXPECT_EQ(CCPUCheck::ApplySetting(all, 3u << r.shift), all);
    // On restores what the processor reports, never more.
    EXPECT_EQ(CCPUCheck::ApplySetting(all & ~r.bit, all, 1u << r.shift), all);
    // With nothing detected, "on" has no bit to restore and the word stays 0.
    EXPECT_EQ(CCPUCheck::ApplySetting(0, 0, 1u << r.shift), 0u);
  }
  // No value touches MMX, SSE3 or the enabled Hyper-Threading bit.
  EXPECT_EQ(CCPUCheck::ApplySetting(all, 0xAAAAAAAAu) & (CPU_MMX | CPU_SSE3), CPU_MMX | CPU_SSE3);
  // 0x55555555 puts 1, "on", in every field, and the enabled bit is absent from the detected word,
  // so it must stay absent.
  EXPECT_EQ(CCPUCheck::ApplySetting(all, 0x55555555u) & CPU_HT_ENABLED, 0u);
  // 0xAAAA is the value 2 in each of the eight low fields, so all eight switchable bits go at once
  // and MMX, SSE3, TSC and ATHLON remain.
  EXPECT_EQ(CCPUCheck::ApplySetting(all, 0xAAAAu),
            all & ~(CPU_HT_SUPPORTED | CPU_SSE2 | CPU_SSE | CPU_CMOV | CPU_CMOV2 | CPU_MMXEXT |
                    CPU_3DNOWEXT | CPU_3DNOW));
}

// A release below 2.4.0 loses SSE and SSE2 but keeps SSE3. The 2.3.99 row guards the border, and
// 3.0.0 guards against comparing the minor number alone. Text that is no release, or null, leaves
// the word as it was.
TEST(CPUCheck, KernelBelow240DropsSse) {
  const uint32_t w = CPU_MMX | CPU_SSE | CPU_SSE2 | CPU_SSE3;
  struct Row {
    const char *release;
    uint32_t want;
  } rows[] = {
      {"2.2.19", w & ~(CPU_SSE | CPU_SSE2)},  {"2.3.99-pre9", w & ~(CPU_SSE | CPU_SSE2)},
      {"1.2.13", w & ~(CPU_SSE | CPU_SSE2)},  {"2.4.0", w},
      {"2.4.37", w},                          {"2.6.32-5-686", w},
      {"3.0.0", w},                           {"7.3.0-fc-v793", w},
      {"garbage", w},                         {nullptr, w},
  };
  for (const Row &r : rows)
    EXPECT_EQ(CCPUCheck::ApplyKernelRule(w, r.release), r.want) << (r.release ? r.release : "null");
  // "On" brings SSE back even under an old kernel.
  uint32_t old = CCPUCheck::ApplyKernelRule(w, "2.2.0");
  // The old word is MMX and SSE3. Switching SSE2 on adds that one bit, while SSE stays off because
  // its own field is 0.
  EXPECT_EQ(CCPUCheck::ApplySetting(old, w, 1u << CPUCHECK_SHIFT_SSE2), old | CPU_SSE2);
}

TEST(CPUCheck, TestOverrideReplacesTheWord) {
  tu::ScopedRegistryHome home;
  uint32_t real = CCPUCheck().m_Features;
  {
    CPUCheckTestOverride none(0);
    EXPECT_EQ(CCPUCheck().m_Features, 0u);
    // The scope object restores the state from before its construction, so a word set later inside
    // the scope is dropped with it.
    CPUCheckSetTestOverride(CPU_MMX | CPU_SSE2); // a new word inside the scope
    EXPECT_EQ(CCPUCheck().m_Features, CPU_MMX | CPU_SSE2);
  }
  EXPECT_EQ(CCPUCheck().m_Features, real);
}

TEST(CPUCheck, SelectCopyRoutineCopies) {
  tu::ScopedRegistryHome home;
  // Must run before the pointer is used, since this call chooses the routine.
  SelectCopyRoutine();
  ASSERT_NE(g_CopyRoutine, nullptr);
  // 100 bytes are six 16-byte blocks and 4 more, so a routine that copies in blocks must also
  // handle the tail.
  char src[100], dst[100];
  for (int i = 0; i < 100; ++i) src[i] = static_cast<char>(i);
  g_CopyRoutine(dst, src, sizeof src);
  EXPECT_EQ(memcmp(dst, src, sizeof src), 0);
}

} // namespace
