// judge: udfinfo
// The virtual allocation table of a closed DVD-R made by mkudffs agrees with
// udfinfo, and the DVD-VR lookup finds a recorder's files through it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disc/lncdrom.h"
#include "disc/lnvatreader.h"
#include "tests/disc/disc_fixtures.h"

namespace {

uint32_t UdfinfoNumber(const std::map<std::string, std::string> &info, const char *key) {
  return uint32_t(strtoul(info.at(key).c_str(), nullptr, 0));
}

std::string DString(const uint8_t *d, size_t n) {
  const size_t len = d[n - 1];
  if (len == 0 || len > n - 1 || d[0] != 8) return std::string();
  return std::string(reinterpret_cast<const char *>(d + 1), len - 1);
}

TEST(Vat, EntriesAgreeWithUdfinfo) {
  REQUIRE_TOOL("mkudffs");
  REQUIRE_TOOL("udfinfo");
  const std::string image = dt::VatImage();
  const auto info = dt::UdfInfo(image);
  ASSERT_EQ(info.count("vatblock"), 1u);
  const uint32_t vatblock = UdfinfoNumber(info, "vatblock");
  const std::vector<uint8_t> fe = dt::Sector(image, vatblock);
  LnVatReader vat;
  ASSERT_EQ(vat.ParseFileEntry(fe.data(), fe.size()), 1);
  EXPECT_EQ(vat.NumFiles(), UdfinfoNumber(info, "numfiles"));
  EXPECT_EQ(vat.NumDirectories(), UdfinfoNumber(info, "numdirs"));
  EXPECT_EQ(vat.PreviousVat(), 0xFFFFFFFFu);
  // One virtual block for the file set and one per file and folder.
  EXPECT_EQ(vat.EntryCount(), vat.NumFiles() + vat.NumDirectories() + 1);
  EXPECT_EQ(vat.GetVatEntry(vat.EntryCount()), -1);
  EXPECT_EQ(vat.GetVatEntry(0xFFFFFFFFu), -1);
  // Entry 0 is the file set descriptor, which carries udfinfo's fsid; entry 1
  // the root's file entry.
  dt::Drive d(image);
  LnCdrom cd;
  uint32_t ps = 0;
  uint8_t root[16];
  const std::vector<uint8_t> anchor = dt::Sector(image, 256);
  ASSERT_EQ(cd.LoadSparablePartition(&ps, root, nullptr, nullptr, anchor.data(), uint32_t(vat.GetVatEntry(0))), 1);
  const std::vector<uint8_t> fsd = dt::Sector(image, ps + uint32_t(vat.GetVatEntry(0)));
  EXPECT_EQ(dt::Le16(fsd.data()), 256u);
  EXPECT_EQ(DString(&fsd[304], 32), info.at("fsid"));
  const std::vector<uint8_t> rootfe = dt::Sector(image, ps + uint32_t(vat.GetVatEntry(1)));
  EXPECT_EQ(dt::Le16(rootfe.data()), 261u);
  EXPECT_EQ(rootfe[27], 4); // a folder
}

TEST(Vat, RefusedInput) {
  REQUIRE_TOOL("mkudffs");
  const std::vector<uint8_t> good = dt::Sector(dt::VatImage(), 527);
  LnVatReader vat;
  ASSERT_EQ(vat.ParseFileEntry(good.data(), good.size()), 1);
  const uint32_t count = vat.EntryCount();
  EXPECT_GT(count, 0u);
  EXPECT_EQ(vat.ParseFileEntry(nullptr, 100), 0);
  EXPECT_EQ(vat.EntryCount(), 0u);
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(vat.ParseFileEntry(big.data(), big.size()), 0);
  std::vector<uint8_t> bad = good;
  bad[0] = 0x0A; // not a file entry
  EXPECT_EQ(vat.ParseFileEntry(bad.data(), bad.size()), 0);
  // Areas that run past the entry.
  bad = good;
  dt::PutLe32(&bad[172], 5000);
  EXPECT_EQ(vat.ParseFileEntry(bad.data(), bad.size()), 0);
  bad = good;
  dt::PutLe32(&bad[168], 0xFFFFFFF0u);
  EXPECT_EQ(vat.ParseFileEntry(bad.data(), bad.size()), 0);
  // A header longer than the table, or an implementation area beyond it.
  bad = good;
  dt::PutLe16(&bad[176], 3000);
  EXPECT_EQ(vat.ParseFileEntry(bad.data(), bad.size()), 0);
  bad = good;
  dt::PutLe16(&bad[178], 200);
  EXPECT_EQ(vat.ParseFileEntry(bad.data(), bad.size()), 0);
  // Short input: every length from 0 to the whole entry parses or refuses
  // without reading past it.
  for (size_t n = 0; n <= good.size(); n += 7) vat.ParseFileEntry(good.data(), n);
  // A file entry without allocation area is a reader without table.
  bad = good;
  dt::PutLe32(&bad[172], 0);
  EXPECT_EQ(vat.ParseFileEntry(bad.data(), bad.size()), 1);
  EXPECT_EQ(vat.EntryCount(), 0u);
  EXPECT_EQ(vat.ParseVat(nullptr, 10), 0);
  ASSERT_EQ(vat.ParseFileEntry(good.data(), good.size()), 1);
  EXPECT_EQ(vat.EntryCount(), count);
}

// A recorder's disc left open: mkudffs's closed VAT disc with the file
// entries of the movie file (five extents) and the management file added,
// and a table whose virtual blocks 3 and 4 point at them.
struct VrDisc {
  std::string image;
  uint32_t part_start = 272;
  std::vector<std::pair<uint32_t, uint32_t>> movie = {
      {100 * 2048, 40}, {50 * 2048, 200}, {2048, 300}, {7 * 2048 + 5, 310}, {0x40000000u | 2048, 320}};
};

std::vector<uint8_t> FileEntry(const std::vector<std::pair<uint32_t, uint32_t>> &ads) {
  std::vector<uint8_t> fe(2048, 0);
  dt::PutLe16(&fe[0], 261);
  fe[27] = 5;
  dt::PutLe32(&fe[172], uint32_t(ads.size() * 8));
  for (size_t k = 0; k < ads.size(); k++) {
    dt::PutLe32(&fe[176 + 8 * k], ads[k].first);
    dt::PutLe32(&fe[176 + 8 * k + 4], ads[k].second);
  }
  return fe;
}

VrDisc MakeVrDisc() {
  VrDisc r;
  std::vector<uint8_t> img = tu::ReadFile(dt::VatImage());
  const std::vector<uint8_t> movie = FileEntry(r.movie), mangr = FileEntry({{4096, 30}});
  memcpy(&img[size_t(r.part_start + 28) * 2048], movie.data(), 2048);
  memcpy(&img[size_t(r.part_start + 29) * 2048], mangr.data(), 2048);
  uint8_t *vat = &img[size_t(527) * 2048];
  const uint32_t header = dt::Le16(vat + 176);
  const uint32_t entries[5] = {0, 1, 0xFFFFFFFFu, 28, 29};
  for (int k = 0; k < 5; k++) dt::PutLe32(vat + 176 + header + 4 * k, entries[k]);
  dt::PutLe32(vat + 172, header + 20);
  r.image = dt::Dir().file("vr.udf");
  tu::WriteFile(r.image, img.data(), img.size());
  return r;
}

void RecorderTracks(tu::MmcDrive &sim) {
  sim.profile = 0x11;
  sim.mmc_disc_status = 1;
  sim.disc_status = 101;
  sim.tracks = {{0, 16}, {16, 512}};
}

TEST(VrFiles, MovieAndManagementFileThroughTheTable) {
  REQUIRE_TOOL("mkudffs");
  const VrDisc r = MakeVrDisc();
  dt::Drive d(r.image);
  RecorderTracks(d.sim);
  LnCdrom cd;
  int32_t start = 0, size = 0;
  uint32_t cap = 8;
  LnShortAd ext[8] = {};
  ASSERT_EQ(cd.FindVrFiles("DVD_RTAV/VR_MOVIE.VRO", &start, &size, ext, &cap), 1);
  EXPECT_EQ(start, int32_t(r.part_start + 40));
  uint32_t total = 0;
  for (auto &a : r.movie) total += a.first & 0x3FFFFFFFu;
  EXPECT_EQ(size, int32_t(total));
  EXPECT_EQ(cap, 8u);
  EXPECT_EQ(ext[1].position, 200u);
  EXPECT_EQ(ext[4].length, 0x40000000u | 2048);

  // Lower case names the management file (virtual block 4).
  ASSERT_EQ(cd.FindVrFiles("dvd_rtav/vr_mangr.ifo", &start, &size, nullptr, nullptr), 1);
  EXPECT_EQ(start, int32_t(r.part_start + 30));
  EXPECT_EQ(size, 4096);
  // The folder reads the movie file's entry.
  ASSERT_EQ(cd.FindVrFiles("/DVD_RTAV", &start, &size, nullptr, nullptr), 1);
  EXPECT_EQ(start, int32_t(r.part_start + 40));
  EXPECT_EQ(cd.FindVrFiles("DVD_RTAV/VR_STILL.VRO", &start, &size, nullptr, nullptr), 0);
  EXPECT_EQ(cd.FindVrFiles("DVD_RTAV/VR_MANGR.BUP", &start, &size, nullptr, nullptr), 0);
  EXPECT_EQ(cd.FindVrFiles("VIDEO_TS", &start, &size, nullptr, nullptr), 0);

  // Too little room: the extents stay untouched, the capacity tells.
  LnShortAd two[2] = {{1, 2}, {3, 4}};
  cap = 2;
  start = size = 0;
  ASSERT_EQ(cd.FindVrFiles("DVD_RTAV/VR_MOVIE.VRO", &start, &size, two, &cap), 1);
  EXPECT_EQ(cap, 5u);
  EXPECT_EQ(two[0].length, 1u);
  EXPECT_EQ(two[1].position, 4u);
  EXPECT_EQ(start, int32_t(r.part_start + 40));
  EXPECT_EQ(size, int32_t(total));

  // The regular lookup falls back to it.
  ASSERT_EQ(cd.FindFile("/DVD_RTAV/VR_MOVIE.VRO", &start, &size), 1);
  EXPECT_EQ(start, int32_t(r.part_start + 40));
}

TEST(VrFiles, RefusedWithoutTwoTracksOrTheEntry) {
  REQUIRE_TOOL("mkudffs");
  const VrDisc r = MakeVrDisc();
  int32_t start = 0, size = 0;
  {
    dt::Drive d(r.image);
    RecorderTracks(d.sim);
    d.sim.tracks.resize(1);
    LnCdrom cd;
    EXPECT_EQ(cd.FindVrFiles("DVD_RTAV/VR_MOVIE.VRO", &start, &size, nullptr, nullptr), 0);
  }
  {
    // mkudffs's own disc has only two virtual blocks.
    dt::Drive d(dt::VatImage());
    RecorderTracks(d.sim);
    LnCdrom cd;
    EXPECT_EQ(cd.FindVrFiles("DVD_RTAV/VR_MOVIE.VRO", &start, &size, nullptr, nullptr), 0);
  }
  {
    dt::Drive d(r.image);
    RecorderTracks(d.sim);
    d.sim.faults.push_back({0xA8, 527, 527, -1});
    LnCdrom cd;
    EXPECT_EQ(cd.FindVrFiles("DVD_RTAV/VR_MOVIE.VRO", &start, &size, nullptr, nullptr), 0);
  }
}

} // namespace
