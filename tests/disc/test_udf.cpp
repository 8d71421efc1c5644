// judge: udfinfo xorriso isoinfo
// UDF lookups: the bridge image's files where xorriso says they are, the
// sparable partition of a rewritable disc where udfinfo says it is, the
// relocation of defective packets through the sparing table, and the volume
// names of both file systems.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disc/lncdrom.h"
#include "tests/disc/disc_fixtures.h"

namespace {

uint32_t PartitionStart(const std::string &image) {
  std::string out;
  dt::Sh("udfinfo " + tu::Q(image) + " 2>/dev/null", &out);
  const size_t p = out.find(", type=PSPACE");
  if (p == std::string::npos) return 0;
  const size_t s = out.rfind("start=", p);
  return uint32_t(strtoul(out.c_str() + s + 6, nullptr, 10));
}

TEST(Udf, BridgeFilesAgreeWithXorriso) {
  REQUIRE_TOOL("genisoimage");
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("udfinfo");
  const std::string image = dt::BridgeImage();
  const auto files = dt::ReportLba(image);
  ASSERT_GE(files.size(), 6u);
  dt::Drive d(image);
  LnCdrom cd;
  uint32_t ps = 0;
  uint8_t root[16];
  ASSERT_EQ(cd.LoadSparablePartition(&ps, root, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(ps, PartitionStart(image));
  for (const auto &f : files) {
    int32_t start = 0, size = 0;
    ASSERT_EQ(cd.GetUdfExtent(f.first.c_str(), &start, &size), 1) << f.first;
    EXPECT_EQ(start, f.second.start) << f.first;
    EXPECT_EQ(size, f.second.size) << f.first;
    uint32_t bytes = 0;
    uint8_t type = 0;
    ASSERT_EQ(cd.GetUdfAllocationSize(f.first.c_str(), &bytes, &type), 1);
    EXPECT_EQ(type, 5); // a file
    ASSERT_GE(bytes, 8u);
    std::vector<LnShortAd> ads(bytes / 8);
    ASSERT_EQ(cd.GetUdfAllocation(f.first.c_str(), ads.data()), 1);
    EXPECT_EQ(ps + ads[0].position, uint32_t(f.second.start));
  }
  int32_t s = 0, z = 0;
  ASSERT_EQ(cd.GetUdfExtent("/SUB/DEEP", &s, &z), 1);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(z, -1);
  EXPECT_EQ(cd.GetUdfExtent("/SUB/DEE", &s, &z), 0);
  EXPECT_EQ(cd.GetUdfExtent("/VIDEO_TS/VIDEO_TS", &s, &z), 0);
  EXPECT_EQ(cd.GetUdfExtent("/README.TXT/X", &s, &z), 0);
  uint32_t bytes = 1;
  EXPECT_EQ(cd.GetUdfAllocationSize("/SUB", &bytes, nullptr), 0);
  EXPECT_EQ(bytes, 0u);
}

TEST(Udf, SparablePartitionWhereUdfinfoSaysAndItsEmptyRoot) {
  REQUIRE_TOOL("mkudffs");
  REQUIRE_TOOL("udfinfo");
  const std::string image = dt::SparableImage();
  const auto info = dt::UdfInfo(image);
  ASSERT_EQ(info.at("vid"), "SPARVOL");
  dt::Drive d(image);
  d.sim.profile = 0x13;
  LnCdrom cd;
  uint32_t ps = 0;
  uint8_t root[16] = {};
  ASSERT_EQ(cd.LoadSparablePartition(&ps, root, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(ps, PartitionStart(image));
  EXPECT_NE(dt::Le32(root), 0u);
  // mkudffs leaves every map entry unused (0xFFFFFFFF): none is loaded.
  EXPECT_EQ(cd.RelocationCount(), 0u);
  int32_t s = 0, z = 0;
  EXPECT_EQ(cd.FindFile("/", &s, &z), 0);
  EXPECT_EQ(cd.GetUdfExtent("/", &s, &z), 1);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(cd.FindFile("/VIDEO_TS/", &s, &z), 0);
  EXPECT_EQ(cd.FolderExists("/VIDEO_TS"), 0);
}

// A copy of the sparable image in which the packet holding the file set and
// the root lies in the spare area, named by two entries of the sparing table
// (given out of order), and the packet's old place is wiped.
struct Relocated {
  std::string image;
  uint32_t part_start = 0, packet = 0, target = 0, second = 0;
};

Relocated MakeRelocated() {
  Relocated r;
  const std::string src = dt::SparableImage();
  r.image = dt::Dir().file("relocated.udf");
  std::vector<uint8_t> img = tu::ReadFile(src);
  r.part_start = PartitionStart(src);
  const std::vector<uint8_t> lvd = [&] {
    for (uint32_t k = 96; k < 112; k++) {
      std::vector<uint8_t> s = dt::Sector(src, k);
      if (dt::Le16(s.data()) == 6) return s;
    }
    return std::vector<uint8_t>();
  }();
  const uint32_t fsd = dt::Le32(&lvd[252]);
  const uint32_t table_loc = dt::Le32(&lvd[488]);
  uint8_t *t = &img[size_t(table_loc) * 2048];
  const uint32_t original = fsd / 16 * 16;
  r.packet = r.part_start + original;
  r.target = dt::Le32(t + 56 + 8 * 5 + 4);
  r.second = dt::Le32(t + 56 + 8 * 2 + 4);
  dt::PutLe32(t + 56 + 8 * 5, original);
  dt::PutLe32(t + 56 + 8 * 2, original + 64); // an empty packet, listed first
  memcpy(&img[size_t(r.target) * 2048], &img[size_t(r.packet) * 2048], 16 * 2048);
  memset(&img[size_t(r.packet) * 2048], 0, 16 * 2048);
  tu::WriteFile(r.image, img.data(), img.size());
  return r;
}

TEST(Udf, RelocatedPacketIsReadFromItsSpare) {
  REQUIRE_TOOL("mkudffs");
  REQUIRE_TOOL("udfinfo");
  const Relocated r = MakeRelocated();
  dt::Drive d(r.image);
  d.sim.profile = 0x13;
  LnCdrom cd;
  int32_t s = 0, z = 0;
  ASSERT_EQ(cd.GetUdfExtent("/", &s, &z), 1);
  EXPECT_EQ(s, -1);
  ASSERT_EQ(cd.RelocationCount(), 2u);
  // The root's file entry is read from the spare.
  uint32_t ps = 0;
  uint8_t root[16] = {};
  ASSERT_EQ(cd.LoadSparablePartition(&ps, root, nullptr, nullptr, nullptr, 0), 1);
  ASSERT_NE(dt::Le32(root), 0u);
  int search = 0;
  uint8_t type = 0;
  uint32_t pair[2];
  ASSERT_EQ(cd.ReadUdfIcb(ps, nullptr, root, pair, &search, 0, &type), 1);
  EXPECT_EQ(type, 4); // a folder
  EXPECT_EQ(cd.RelocationSource(0), r.packet);
  EXPECT_EQ(cd.RelocationTarget(0), r.target);
  EXPECT_EQ(cd.RelocationSource(1), r.packet + 64);
  EXPECT_EQ(cd.RelocationTarget(1), r.second);
  uint8_t name[64] = {};
  char date[12];
  EXPECT_EQ(cd.GetVolumeInfo(nullptr, reinterpret_cast<char *>(name), sizeof name, nullptr, nullptr, nullptr,
                             date, sizeof date),
            1);

  // 32 blocks from eight before the packet: eight in place, the sixteen of
  // the packet from its spare, eight in place, in three requests.
  std::vector<uint8_t> buf(32 * 2048);
  d.sim.log.clear();
  ASSERT_EQ(cd.ReadSectors(r.packet - 8, buf.data(), 32, 0), 1);
  ASSERT_EQ(d.sim.log.size(), 3u);
  auto lba = [](const tu::MmcCommand &m) { return uint32_t(m.cdb[2]) << 24 | m.cdb[3] << 16 | m.cdb[4] << 8 | m.cdb[5]; };
  auto count = [](const tu::MmcCommand &m) { return uint32_t(m.cdb[6]) << 24 | m.cdb[7] << 16 | m.cdb[8] << 8 | m.cdb[9]; };
  EXPECT_EQ(lba(d.sim.log[0]), r.packet - 8);
  EXPECT_EQ(count(d.sim.log[0]), 8u);
  EXPECT_EQ(lba(d.sim.log[1]), r.target);
  EXPECT_EQ(count(d.sim.log[1]), 16u);
  EXPECT_EQ(lba(d.sim.log[2]), r.packet + 16);
  EXPECT_EQ(count(d.sim.log[2]), 8u);
  const std::vector<uint8_t> img = tu::ReadFile(r.image);
  EXPECT_EQ(memcmp(&buf[8 * 2048], &img[size_t(r.target) * 2048], 16 * 2048), 0);
  // Inside the packet, from its middle.
  d.sim.log.clear();
  ASSERT_EQ(cd.ReadSectors(r.packet + 3, buf.data(), 2, 0), 1);
  ASSERT_EQ(d.sim.log.size(), 1u);
  EXPECT_EQ(lba(d.sim.log[0]), r.target + 3);

  EXPECT_EQ(cd.ClearRelocations(), 1);
  EXPECT_EQ(cd.RelocationCount(), 0u);
  d.sim.log.clear();
  ASSERT_EQ(cd.ReadSectors(r.packet - 8, buf.data(), 32, 0), 1);
  EXPECT_EQ(d.sim.log.size(), 1u);
}

TEST(Udf, WithoutTheSparingTableTheWipedPacketIsNotFound) {
  REQUIRE_TOOL("mkudffs");
  const Relocated r = MakeRelocated();
  std::vector<uint8_t> img = tu::ReadFile(r.image);
  // Wipe the identifier of both copies of the table.
  for (uint32_t k = 0; k < img.size() / 2048; k++)
    if (memcmp(&img[size_t(k) * 2048 + 17], "*UDF Sparing Table", 18) == 0) img[size_t(k) * 2048 + 17] = 'x';
  const std::string broken = dt::Dir().file("nosparing.udf");
  tu::WriteFile(broken, img.data(), img.size());
  dt::Drive d(broken);
  LnCdrom cd;
  uint32_t ps = 0;
  uint8_t root[16] = {};
  ASSERT_EQ(cd.LoadSparablePartition(&ps, root, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(cd.RelocationCount(), 0u);
  EXPECT_EQ(dt::Le32(root), 0u); // no file set where the packet was
  int search = 0;
  uint32_t pair[2];
  EXPECT_EQ(cd.ReadUdfIcb(ps, nullptr, root, pair, &search, 0, nullptr), 0);
}

TEST(Udf, SparingTableBounds) {
  REQUIRE_TOOL("mkudffs");
  const std::string image = dt::SparableImage();
  dt::Drive d(image);
  LnCdrom cd;
  const uint32_t loc = 112;
  ASSERT_EQ(memcmp(&dt::Sector(image, loc)[17], "*UDF Sparing Table", 18), 0);
  EXPECT_EQ(cd.LoadSparingTable(loc, 55, 0), 0);
  EXPECT_EQ(cd.LoadSparingTable(loc, 0xFFFFFFFFu, 0), 0);
  EXPECT_EQ(cd.LoadSparingTable(loc + 1, 568, 0), 0);
  // A size far above the table's own length reads only its listed entries.
  EXPECT_EQ(cd.LoadSparingTable(loc, 56 + 8 * 4000, 0), 1);
  EXPECT_EQ(cd.RelocationCount(), 0u);
}

TEST(VolumeInfo, IsoNamesAndDatesAgreeWithIsoinfo) {
  REQUIRE_TOOL("isoinfo");
  REQUIRE_TOOL("genisoimage");
  const std::string image = dt::BridgeImage();
  std::string out;
  ASSERT_TRUE(dt::Sh("isoinfo -d -i " + tu::Q(image), &out));
  ASSERT_NE(out.find("Volume id: BRIDGEVOL"), std::string::npos) << out;
  dt::Drive d(image);
  LnCdrom cd;
  char name[200];
  char date[17];
  uint32_t counter = 0;
  ASSERT_EQ(cd.GetVolumeInfo(nullptr, name, sizeof name, &counter, nullptr, nullptr, date, sizeof date), 1);
  EXPECT_EQ(std::string(name, 9), "BRIDGEVOL");
  EXPECT_EQ(name[9], ' '); // identifiers are padded
  const std::vector<uint8_t> pvd = dt::Sector(image, 16);
  EXPECT_EQ(memcmp(date, &pvd[813], 17), 0);
  EXPECT_EQ(memcmp(name + 32, &pvd[190], 128), 0);
  EXPECT_EQ(name[160], 0);
  // Capacity rules: the name always ends inside the buffer.
  char small[8];
  memset(small, 'x', sizeof small);
  ASSERT_EQ(cd.GetVolumeInfo(nullptr, small, sizeof small, nullptr, nullptr, nullptr, date, sizeof date), 1);
  EXPECT_EQ(std::string(small), "BRIDGEV");
  char exact[32];
  ASSERT_EQ(cd.GetVolumeInfo(nullptr, exact, sizeof exact, nullptr, nullptr, nullptr, date, sizeof date), 1);
  EXPECT_EQ(exact[31], 0);
  EXPECT_EQ(cd.GetVolumeInfo(nullptr, exact, sizeof exact, nullptr, nullptr, nullptr, date, 16), 0);

  // The disc's IFO byte 41 is added to the counter.
  tu::TempDir folder;
  dt::Sh("mkdir -p " + tu::Q(folder.file("VIDEO_TS")));
  std::vector<uint8_t> ifo(64, 0);
  ifo[41] = 7;
  tu::WriteFile(folder.file("VIDEO_TS/VIDEO_TS.IFO"), ifo.data(), ifo.size());
  counter = 5;
  ASSERT_EQ(cd.GetVolumeInfo(folder.path().c_str(), name, sizeof name, &counter, nullptr, nullptr, date, 17), 1);
  EXPECT_EQ(counter, 12u);
}

TEST(VolumeInfo, UdfNamesAgreeWithUdfinfo) {
  REQUIRE_TOOL("mkudffs");
  REQUIRE_TOOL("udfinfo");
  for (const std::string &image : {dt::SparableImage(), dt::VatImage()}) {
    const auto info = dt::UdfInfo(image);
    dt::Drive d(image);
    LnCdrom cd;
    char name[200];
    char date[12];
    ASSERT_EQ(cd.GetVolumeInfo(nullptr, name, sizeof name, nullptr, nullptr, nullptr, date, sizeof date), 1)
        << image;
    EXPECT_EQ(std::string(name), info.at("vid"));
    EXPECT_EQ(std::string(name + 32), info.at("fullvsid"));
    EXPECT_EQ(cd.GetVolumeInfo(nullptr, name, sizeof name, nullptr, nullptr, nullptr, date, 11), 0);
  }
}

} // namespace
