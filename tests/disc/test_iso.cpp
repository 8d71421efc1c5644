// judge: xorriso
// ISO 9660 lookups through the simulated drive agree with xorriso's own
// report of where each file lies, on an xorriso image and on an ISO+UDF
// bridge made by genisoimage.
#include <gtest/gtest.h>

#include <string>

#include "disc/lncdrom.h"
#include "platform/settings.h"
#include "tests/disc/disc_fixtures.h"

namespace {

class IsoLookup : public ::testing::TestWithParam<const char *> {};

std::string ImageOf(const std::string &which) {
  return which == "xorriso" ? dt::IsoImage() : dt::BridgeImage();
}

TEST_P(IsoLookup, EveryFileAgreesWithXorriso) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("genisoimage");
  const std::string image = ImageOf(GetParam());
  const auto files = dt::ReportLba(image);
  ASSERT_GE(files.size(), 6u);
  dt::Drive d(image);
  LnCdrom cd;
  ASSERT_EQ(cd.GetMode(), 1);
  for (const auto &f : files) {
    int32_t start = 0, size = 0;
    ASSERT_EQ(cd.FindFile(f.first.c_str(), &start, &size), 1) << f.first;
    EXPECT_EQ(start, f.second.start) << f.first;
    EXPECT_EQ(size, f.second.size) << f.first;
    EXPECT_EQ(cd.GetFileStart(f.first.c_str()), f.second.start);
    EXPECT_EQ(cd.GetFileSize(f.first.c_str()), f.second.size);
  }
}

TEST_P(IsoLookup, FoldersNamesAndSeparators) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("genisoimage");
  const std::string image = ImageOf(GetParam());
  const auto files = dt::ReportLba(image);
  dt::Drive d(image);
  LnCdrom cd;
  int32_t s = 0, z = 0;
  // Back slashes, lower case, the mount folder in front.
  ASSERT_EQ(cd.FindFile("\\video_ts\\vts_01_1.vob", &s, &z), 1);
  EXPECT_EQ(s, files.at("/VIDEO_TS/VTS_01_1.VOB").start);
  ASSERT_EQ(cd.FindFile("/mnt/cdrom/SUB/DEEP/A.TXT", &s, &z), 1);
  EXPECT_EQ(s, files.at("/SUB/DEEP/A.TXT").start);
  // A name without extension.
  ASSERT_EQ(cd.FindFile("/NOEXT", &s, &z), 1);
  EXPECT_EQ(s, files.at("/NOEXT").start);
  // Folders, asked as such or found as the last name.
  EXPECT_EQ(cd.FindFile("/SUB/DEEP/", &s, &z), 1);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(z, -1);
  EXPECT_EQ(cd.FolderExists("/VIDEO_TS"), 1);
  EXPECT_EQ(cd.FolderExists("/video_ts/"), 1);
  EXPECT_EQ(cd.FolderExists("/VIDEO_TS/VIDEO_TS.IFO"), 0);
  // Whole names only: a prefix of a name is no match.
  EXPECT_EQ(cd.FindFile("/VIDEO_TS/VIDEO_TS", &s, &z), 0);
  EXPECT_EQ(cd.FindFile("/VIDEO_TS/VTS_01_1.VO", &s, &z), 0);
  EXPECT_EQ(cd.FolderExists("/VIDEO"), 0);
  EXPECT_EQ(cd.FolderExists("/SU"), 0);
  // Names that are not there, and paths with nothing in them.
  EXPECT_EQ(cd.FindFile("/VIDEO_TS/NOTHERE.VOB", &s, &z), 0);
  EXPECT_EQ(cd.FindFile("/NOPE/A.TXT", &s, &z), 0);
  EXPECT_EQ(cd.FindFile("/", &s, &z), 0);
  EXPECT_EQ(cd.FindFile("", &s, &z), 0);
  EXPECT_EQ(cd.FindFile(nullptr, &s, &z), 0);
  EXPECT_EQ(cd.GetFileSize("/NOPE"), 0);
  EXPECT_EQ(cd.GetFileStart("/NOPE"), 0);
}

INSTANTIATE_TEST_SUITE_P(Disc, IsoLookup, ::testing::Values("xorriso", "bridge"));

TEST(IsoLookup, FolderNamesLongerThanEightAreNotFound) {
  REQUIRE_TOOL("xorriso");
  const std::string tree = dt::Dir().file("longtree");
  dt::Sh("mkdir -p " + tu::Q(tree + "/ABCDEFGHI") + " && echo x > " + tu::Q(tree + "/ABCDEFGHI/F.TXT"));
  const std::string image = dt::Dir().file("long.iso");
  dt::Sh("xorriso -outdev " + tu::Q(image) + " -compliance no_force_dots -map " + tu::Q(tree) + " / >/dev/null 2>&1");
  const auto files = dt::ReportLba(image);
  ASSERT_EQ(files.count("/ABCDEFGHI/F.TXT"), 1u);
  dt::Drive d(image);
  LnCdrom cd;
  int32_t s = 0, z = 0;
  EXPECT_EQ(cd.FindFile("/ABCDEFGHI/F.TXT", &s, &z), 0);
}

// A folder whose records do not hold the name: the scan ends at the folder's
// own length, even when the sector after it holds a record of that name.
TEST(IsoLookup, DirectoryScanStopsAtTheFolderEnd) {
  REQUIRE_TOOL("xorriso");
  const std::string image = dt::IsoImage();
  const auto files = dt::ReportLba(image);
  dt::Drive d(image);
  LnCdrom cd;
  int32_t s = 0, z = 0;
  ASSERT_EQ(cd.FindFile("/SUB/DEEP/", &s, &z), 1);
  // Find DEEP's extent through the path table of the image.
  const std::vector<uint8_t> pvd = dt::Sector(image, 16);
  const std::vector<uint8_t> pt = dt::Sector(image, dt::Le32(&pvd[140]));
  uint32_t deep = 0;
  for (size_t o = 0; o + 8 < pt.size() && pt[o];) {
    if (pt[o] == 4 && memcmp(&pt[o + 8], "DEEP", 4) == 0) deep = dt::Le32(&pt[o + 2]);
    o += 8 + pt[o] + (pt[o] & 1);
  }
  ASSERT_NE(deep, 0u);
  std::vector<uint8_t> dir = dt::Sector(image, deep);
  ASSERT_EQ(dt::Le32(&dir[10]), 2048u);
  // The next sector begins with a record named GHOST.TXT;1.
  std::vector<uint8_t> ghost(2048, 0);
  ghost[0] = 33 + 11 + 0;
  ghost[32] = 11;
  memcpy(&ghost[33], "GHOST.TXT;1", 11);
  dt::PutLe32(&ghost[2], 20);
  dt::PutLe32(&ghost[10], 99);
  d.sim.Put(deep + 1, ghost);
  EXPECT_EQ(cd.FindFile("/SUB/DEEP/GHOST.TXT", &s, &z), 0);
  ASSERT_EQ(cd.FindFile("/SUB/DEEP/A.TXT", &s, &z), 1);
  EXPECT_EQ(s, files.at("/SUB/DEEP/A.TXT").start);
}

class IsoRetries : public ::testing::TestWithParam<int> {};

// The directory sector fails a number of times; with MAXREADTRIES 3 the
// walk makes four attempts.
TEST_P(IsoRetries, DirectorySectorUnderInjectedFailures) {
  REQUIRE_TOOL("xorriso");
  const int failures = GetParam();
  const std::string image = dt::IsoImage();
  const auto files = dt::ReportLba(image);
  dt::Drive d(image);
  ASSERT_EQ(SetSettingDWORD("MAXREADTRIES", 3), 0);
  LnCdrom cd;
  EXPECT_EQ(LnCdrom::MaxReadTries(), 3u);
  const std::vector<uint8_t> pvd = dt::Sector(image, 16);
  const uint32_t root = dt::Le32(&pvd[156 + 2]);
  d.sim.faults.push_back({0xA8, root, root, failures});
  const int before = d.sim.reads;
  int32_t s = 0, z = 0;
  const int r = cd.FindFile("/README.TXT", &s, &z);
  if (failures <= 3) {
    ASSERT_EQ(r, 1);
    EXPECT_EQ(s, files.at("/README.TXT").start);
  } else {
    EXPECT_EQ(r, 0);
  }
  // Sector 16, the volume probe (once), the path table, and the attempts.
  const int attempts = d.sim.reads - before - 1 - 15 - 1;
  EXPECT_EQ(attempts, std::min(failures + 1, 4));
}

INSTANTIATE_TEST_SUITE_P(Disc, IsoRetries, ::testing::Values(0, 1, 3, 4, 10));

TEST(IsoLookup, MaxReadTriesFromTheSettings) {
  REQUIRE_TOOL("xorriso");
  const std::string image = dt::IsoImage();
  dt::Drive d(image);
  ASSERT_EQ(SetSettingDWORD("MAXREADTRIES", 0), 0);
  LnCdrom cd;
  EXPECT_EQ(LnCdrom::MaxReadTries(), 0u);
  const std::vector<uint8_t> pvd = dt::Sector(image, 16);
  const uint32_t root = dt::Le32(&pvd[156 + 2]);
  d.sim.faults.push_back({0xA8, root, root, 1});
  int32_t s = 0, z = 0;
  EXPECT_EQ(cd.FindFile("/README.TXT", &s, &z), 0);
  EXPECT_EQ(cd.FindFile("/README.TXT", &s, &z), 1);
}

} // namespace

namespace {
// Folders whose records fill more than one sector, on both readers: every
// file of a folder of 120 agrees with xorriso.
TEST(IsoLookup, FoldersOfSeveralSectors) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("genisoimage");
  const std::string tree = dt::Dir().file("manytree");
  dt::Sh("mkdir -p " + tu::Q(tree + "/MANY") + " && cd " + tu::Q(tree + "/MANY") +
         " && for i in $(seq 100 219); do printf $i > FILE$i.TXT; done");
  const std::string iso = dt::Dir().file("many.iso"), bridge = dt::Dir().file("manyb.iso");
  dt::Sh("xorriso -outdev " + tu::Q(iso) + " -map " + tu::Q(tree) + " / >/dev/null 2>&1");
  dt::Sh("genisoimage -quiet -udf -o " + tu::Q(bridge) + " " + tu::Q(tree));
  for (const std::string &image : {iso, bridge}) {
    const auto files = dt::ReportLba(image);
    ASSERT_EQ(files.size(), 120u);
    dt::Drive d(image);
    LnCdrom cd;
    for (const auto &f : files) {
      int32_t s = 0, z = 0;
      ASSERT_EQ(cd.FindFile(f.first.c_str(), &s, &z), 1) << f.first;
      EXPECT_EQ(s, f.second.start) << f.first;
      EXPECT_EQ(z, 3) << f.first;
    }
  }
}
} // namespace
