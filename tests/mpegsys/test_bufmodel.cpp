// Decoder buffer model: capacities, adding, dropping and the due-time lookup.
#include "mpegsys/StdBufModel.h"

#include <gtest/gtest.h>

namespace {

void Add1(CStdBufModel &m, uint32_t s, uint64_t t, uint32_t n, bool expect = true) {
  uint64_t times[32] = {t};
  uint32_t bytes[32] = {n, 0};
  EXPECT_EQ(m.Add(s, times, bytes), expect);
}

TEST(BufModel, Capacities) {
  t_PStdInfo r[6] = {{0xE0, 0, 1, 232}, {0xC0, 0, 0, 32},  {0xBD, 0x80, 1, 58},
                     {0xBD, 0xA0, 1, 58}, {0xBD, 0x20, 1, 58}, {0xBD, 0x90, 1, 58}};
  CStdBufModel m;
  EXPECT_FALSE(m.IsBuilt());
  EXPECT_EQ(m.SetStreams(6, r), 1);
  EXPECT_TRUE(m.IsBuilt());
  EXPECT_EQ(m.Capacity(0), 232u * 1024);
  EXPECT_EQ(m.Capacity(1), 4096u);
  EXPECT_EQ(m.Capacity(2), 4096u);
  EXPECT_EQ(m.Capacity(3), 4096u);
  EXPECT_EQ(m.Capacity(4), 53248u);
  EXPECT_EQ(m.Capacity(5), 58u * 1024);
  EXPECT_EQ(m.Capacity(6), 0u);
  m.Init();
  EXPECT_FALSE(m.IsBuilt());
  EXPECT_EQ(m.Lookup(0), -1);
}

TEST(BufModel, LookupWalksTheRemovals) {
  t_PStdInfo r[1] = {{0xC0, 0, 0, 32}};
  CStdBufModel m;
  m.SetStreams(1, r);
  EXPECT_EQ(m.Lookup(0), 0); // empty: room now
  Add1(m, 0, 10, 1000);
  Add1(m, 0, 20, 1000);
  Add1(m, 0, 30, 1000);
  EXPECT_EQ(m.Occupancy(0), 3000u);
  EXPECT_EQ(m.Lookup(0), 20);
  m.Drop(9);
  EXPECT_EQ(m.Lookup(0), 20);
  m.Drop(10); // equal time removes the entry
  EXPECT_EQ(m.Occupancy(0), 2000u);
  EXPECT_EQ(m.Lookup(0), 20); // 2096 free, 3096 after the next removal
  m.Drop(20);
  EXPECT_EQ(m.Lookup(0), 0);
  // Over capacity reports false but keeps the bytes.
  Add1(m, 0, 40, 3500, false);
  EXPECT_EQ(m.Occupancy(0), 4500u);
  m.Drop(1000);
  EXPECT_EQ(m.Occupancy(0), 0u);
}

TEST(BufModel, ShortRoom) {
  // A buffer smaller than the room a packet needs can never be placed.
  t_PStdInfo r[1] = {{0xBF, 0, 1, 2}};
  CStdBufModel m;
  m.SetStreams(1, r);
  EXPECT_EQ(m.Lookup(0), -1);
  Add1(m, 0, 77, 100);
  // Even every removal does not free enough: the newest entry's time.
  EXPECT_EQ(m.Lookup(0), 77);
}

TEST(BufModel, ListsEndAtZeroAndAtThirtyTwo) {
  t_PStdInfo r[1] = {{0xE0, 0, 1, 232}};
  CStdBufModel m;
  m.SetStreams(1, r);
  uint64_t times[32];
  uint32_t bytes[32];
  for (int i = 0; i < 32; ++i) {
    times[i] = uint64_t(i);
    bytes[i] = 10;
  }
  EXPECT_TRUE(m.Add(0, times, bytes));
  EXPECT_EQ(m.Occupancy(0), 320u);
  bytes[3] = 0;
  EXPECT_TRUE(m.Add(0, times, bytes));
  EXPECT_EQ(m.Occupancy(0), 350u);
  EXPECT_FALSE(m.Add(1, times, bytes)); // no queue
  EXPECT_FALSE(m.Add(100, times, bytes));
  EXPECT_EQ(m.Lookup(100), -1);
}

TEST(BufModel, AtMostEightStreams) {
  t_PStdInfo r[10];
  for (int i = 0; i < 10; ++i) r[i] = {uint8_t(0xE0 + i), 0, 1, 232};
  CStdBufModel m;
  m.SetStreams(10, r);
  EXPECT_EQ(m.Capacity(7), 232u * 1024);
  EXPECT_EQ(m.Capacity(8), 0u);
  EXPECT_EQ(m.Lookup(8), -1);
}

} // namespace
