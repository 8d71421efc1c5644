// Diagnostics output and its NODP switch, each case in a fresh child process
// because the switch is looked up once per process.
#include "platform/dprint.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

int PrintBoth(void *) {
  OutputDebugString("plain %d text\n"); // not a format
  DPrint("value=%d name=%s\n", 42, "dp");
  return 0;
}

int SilencedByNodp(void *) {
  setenv("NODP", "", 1); // set, even if empty
  OutputDebugString("should not appear\n");
  DPrint("nor %s\n", "this");
  return 0;
}

int LookedUpOnce(void *) {
  DPrint("first\n");
  setenv("NODP", "1", 1); // too late: the answer is kept
  DPrint("second\n");
  return 0;
}

int LongText(void *) {
  std::string s(1000, 'x');
  DPrint("%s", s.c_str());
  return 0;
}

TEST(DPrint, WritesToStandardError) {
  std::string err;
  tu::ScopedEnv nodp("NODP", nullptr);
  ASSERT_EQ(tu::RunInChild(PrintBoth, nullptr, &err), 0);
  EXPECT_EQ(err, "plain %d text\nvalue=42 name=dp\n");
}

TEST(DPrint, NodpSilencesItInAChild) {
  std::string err;
  tu::ScopedEnv nodp("NODP", nullptr);
  ASSERT_EQ(tu::RunInChild(SilencedByNodp, nullptr, &err), 0);
  EXPECT_EQ(err, "");
}

TEST(DPrint, NodpIsLookedUpOnce) {
  std::string err;
  tu::ScopedEnv nodp("NODP", nullptr);
  ASSERT_EQ(tu::RunInChild(LookedUpOnce, nullptr, &err), 0);
  EXPECT_EQ(err, "first\nsecond\n");
}

TEST(DPrint, FormatsAtMost255Characters) {
  std::string err;
  tu::ScopedEnv nodp("NODP", nullptr);
  ASSERT_EQ(tu::RunInChild(LongText, nullptr, &err), 0);
  EXPECT_EQ(err, std::string(255, 'x'));
}

} // namespace
