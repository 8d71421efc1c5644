// judge: xorriso udfinfo
// Damaged discs: the readers meet images whose file-system sectors carry
// random damage, deterministically, and answer "not found" or a value,
// never a read outside their buffers (this runs under the sanitizers too).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "disc/lncdrom.h"
#include "disc/lnvatreader.h"
#include "tests/disc/disc_fixtures.h"

namespace {

struct Damage {
  const char *name;
  std::string (*image)();
  int rounds;
};

class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, ReadersStayInBounds) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("genisoimage");
  REQUIRE_TOOL("mkudffs");
  const Damage &c = GetParam();
  const std::string image = c.image();
  dt::Drive d(image);
  d.sim.tracks = {{0, 16}, {16, d.sim.blocks() - 16}};
  // The sectors worth damaging: the file-system structures, not file data.
  uint32_t first_data = d.sim.blocks();
  for (const auto &f : dt::ReportLba(image))
    if (f.second.start > 0) first_data = std::min<uint32_t>(first_data, uint32_t(f.second.start));
  std::vector<uint32_t> meta;
  for (uint32_t k = 16; k < d.sim.blocks() && k < first_data; k++) {
    const std::vector<uint8_t> s = d.sim.Get(k);
    for (uint8_t b : s)
      if (b) {
        meta.push_back(k);
        break;
      }
  }
  if (first_data < d.sim.blocks()) meta.push_back(d.sim.blocks() - 1);
  ASSERT_FALSE(meta.empty());
  std::mt19937 rng(12345);
  const uint8_t specials[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0xFE};
  int found = 0;
  for (int round = 0; round < c.rounds; round++) {
    d.sim.ClearPuts();
    const int sectors = 1 + int(rng() % 3);
    for (int k = 0; k < sectors; k++) {
      const uint32_t lba = meta[rng() % meta.size()];
      std::vector<uint8_t> s = d.sim.Get(lba);
      const int bytes = 1 + int(rng() % 8);
      for (int b = 0; b < bytes; b++) {
        // Mostly the first few hundred bytes, where the fields are.
        const size_t at = rng() % 4 ? rng() % 512 : rng() % 2048;
        s[at] = rng() % 2 ? specials[rng() % sizeof specials] : uint8_t(rng());
      }
      d.sim.Put(lba, s);
    }
    LnCdrom cd;
    int32_t st = 0, sz = 0;
    for (const char *p : {"/VIDEO_TS/VIDEO_TS.IFO", "/SUB/DEEP/A.TXT", "/SUB/DEEP/", "/README.TXT",
                          "/DVD_RTAV/VR_MOVIE.VRO", "/dvd_rtav/vr_mangr.ifo"})
      found += cd.FindFile(p, &st, &sz);
    cd.GetUdfExtent("/VIDEO_TS/VTS_01_1.VOB", &st, &sz);
    uint32_t bytes = 0;
    if (cd.GetUdfAllocationSize("/VIDEO_TS/VTS_01_1.VOB", &bytes, nullptr) && bytes && bytes < (1u << 20)) {
      std::vector<LnShortAd> ads(bytes / 8 + 1);
      cd.GetUdfAllocation("/VIDEO_TS/VTS_01_1.VOB", ads.data());
    }
    char name[200], date[17];
    uint32_t counter = 0;
    found += cd.GetVolumeInfo(nullptr, name, sizeof name, &counter, nullptr, nullptr, date, sizeof date);
    LnShortAd ext[4];
    uint32_t cap = 4;
    cd.FindVrFiles("DVD_RTAV/VR_MOVIE.VRO", &st, &sz, ext, &cap);
    const std::vector<uint8_t> last = d.sim.Get(d.sim.blocks() - 1);
    LnVatReader vat;
    vat.ParseFileEntry(last.data(), last.size());
  }
  // The damage leaves most lookups intact: the test reached the readers'
  // deeper paths, not only their first refusal.
  EXPECT_GT(found, 0);
}

INSTANTIATE_TEST_SUITE_P(Disc, Damaged,
                         ::testing::Values(Damage{"Iso", dt::IsoImage, 1000}, Damage{"Bridge", dt::BridgeImage, 1000},
                                           Damage{"Sparable", dt::SparableImage, 500},
                                           Damage{"Vat", dt::VatImage, 500}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
