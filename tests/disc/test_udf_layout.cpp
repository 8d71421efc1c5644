// UDF structures that the made images do not hold: names in 16-bit
// characters, extended file entries, allocation descriptors continued in an
// allocation extent, long descriptors, deleted entries, and embedded files,
// on a small disc built here byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disc/lncdrom.h"
#include "tests/disc/disc_fixtures.h"

namespace {

constexpr uint32_t kPart = 64;

struct Disc {
  std::vector<uint8_t> img = std::vector<uint8_t>(300 * 2048, 0);
  uint8_t *At(uint32_t lba) { return &img[size_t(lba) * 2048]; }
  uint8_t *Lb(uint32_t lbn) { return At(kPart + lbn); }
};

void Tag(uint8_t *p, uint32_t id) { dt::PutLe16(p, id); }

size_t Fid(uint8_t *p, const std::string &name, bool wide, uint8_t flags, uint32_t icb_lbn) {
  Tag(p, 257);
  p[18] = flags;
  dt::PutLe32(p + 20, 2048);
  dt::PutLe32(p + 24, icb_lbn);
  size_t l = 0;
  uint8_t *id = p + 38;
  if (!name.empty()) {
    id[0] = wide ? 16 : 8;
    l = 1;
    for (char c : name) {
      if (wide) id[l++] = 0;
      id[l++] = uint8_t(c);
    }
  }
  p[19] = uint8_t(l);
  return (38 + l + 3) & ~size_t(3);
}

Disc Build() {
  Disc d;
  memcpy(d.At(16) + 1, "BEA01", 5);
  memcpy(d.At(17) + 1, "NSR02", 5);
  uint8_t *a = d.At(256);
  Tag(a, 2);
  dt::PutLe32(a + 16, 16 * 2048);
  dt::PutLe32(a + 20, 32);
  Tag(d.At(32), 5);
  dt::PutLe32(d.At(32) + 188, kPart);
  Tag(d.At(33), 6);
  dt::PutLe32(d.At(33) + 248, 2048);
  dt::PutLe32(d.At(33) + 252, 0);
  d.At(33)[440] = 1;
  Tag(d.At(34), 8);
  // File set: the root at logical block 1.
  Tag(d.Lb(0), 256);
  dt::PutLe32(d.Lb(0) + 400, 2048);
  dt::PutLe32(d.Lb(0) + 404, 1);
  // Root: a file entry with one short descriptor for its identifiers at 2.
  uint8_t *root = d.Lb(1);
  Tag(root, 261);
  root[27] = 4;
  uint8_t *dir = d.Lb(2);
  size_t o = 0;
  o += Fid(dir + o, "", false, 0x0A, 1);                 // parent
  o += Fid(dir + o, "GONE.VOB", false, 0x04, 9);         // deleted
  o += Fid(dir + o, "Movie.vob", true, 0, 3);            // 16-bit characters
  o += Fid(dir + o, "Clip", false, 0, 5);                // long descriptors
  o += Fid(dir + o, "Tiny", false, 0, 6);                // data inside its entry
  o += Fid(dir + o, "SubDir", false, 0x02, 7);           // a folder
  dt::PutLe32(root + 56, uint32_t(o));
  dt::PutLe32(root + 172, 8);
  dt::PutLe32(root + 176, uint32_t(o));
  dt::PutLe32(root + 180, 2);
  // Movie.vob: an extended file entry, three descriptors the last of which
  // continues at block 4 with two more.
  uint8_t *fe = d.Lb(3);
  Tag(fe, 266);
  fe[27] = 5;
  dt::PutLe32(fe + 56, 5 * 2048 * 10 - 100);
  dt::PutLe32(fe + 212, 24);
  const uint32_t ads[3][2] = {{10 * 2048, 100}, {10 * 2048, 120}, {(3u << 30) | 2048, 4}};
  for (int k = 0; k < 3; k++) {
    dt::PutLe32(fe + 216 + 8 * k, ads[k][0]);
    dt::PutLe32(fe + 216 + 8 * k + 4, ads[k][1]);
  }
  uint8_t *ext = d.Lb(4);
  Tag(ext, 258);
  dt::PutLe32(ext + 20, 24);
  const uint32_t more[3][2] = {{10 * 2048, 140}, {10 * 2048 - 100, 160}, {0, 0}};
  for (int k = 0; k < 3; k++) {
    dt::PutLe32(ext + 24 + 8 * k, more[k][0]);
    dt::PutLe32(ext + 24 + 8 * k + 4, more[k][1]);
  }
  // Clip: long descriptors (16 bytes each).
  uint8_t *clip = d.Lb(5);
  Tag(clip, 261);
  clip[27] = 5;
  dt::PutLe16(clip + 34, 1);
  dt::PutLe32(clip + 56, 3000);
  dt::PutLe32(clip + 172, 32);
  dt::PutLe32(clip + 176, 2048);
  dt::PutLe32(clip + 180, 200);
  dt::PutLe32(clip + 192, 952);
  dt::PutLe32(clip + 196, 210);
  // Tiny: 5 bytes inside its entry.
  uint8_t *tiny = d.Lb(6);
  Tag(tiny, 261);
  tiny[27] = 5;
  dt::PutLe16(tiny + 34, 3);
  dt::PutLe32(tiny + 56, 5);
  dt::PutLe32(tiny + 172, 5);
  memcpy(tiny + 176, "hello", 5);
  // SubDir: an embedded folder holding its parent only.
  uint8_t *sub = d.Lb(7);
  Tag(sub, 261);
  sub[27] = 4;
  dt::PutLe16(sub + 34, 3);
  const size_t n = Fid(sub + 176, "", false, 0x0A, 1);
  dt::PutLe32(sub + 56, uint32_t(n));
  dt::PutLe32(sub + 172, uint32_t(n));
  return d;
}

struct Served {
  explicit Served(const Disc &disc) : sim(disc.img.data(), disc.img.size()), install(sim) {}
  tu::ScopedRegistryHome home;
  tu::ScopedEnv nofolder{"CDROMFOLDER", nullptr};
  tu::MmcDrive sim;
  tu::MmcDriveInstall install;
  tu::ScopedEnv env{"CDROMDEVICE", "/dev/sim-sr0"};
};

TEST(UdfLayout, WideNamesExtendedEntriesAndContinuedDescriptors) {
  const Disc disc = Build();
  Served s(disc);
  LnCdrom cd;
  ASSERT_EQ(cd.GetMode(), 1);
  int32_t start = 0, size = 0;
  ASSERT_EQ(cd.FindFile("/MOVIE.VOB", &start, &size), 1);
  EXPECT_EQ(start, int32_t(kPart + 100));
  EXPECT_EQ(size, 5 * 2048 * 10 - 100);
  uint32_t bytes = 0;
  uint8_t type = 0;
  ASSERT_EQ(cd.GetUdfAllocationSize("/movie.vob", &bytes, &type), 1);
  EXPECT_EQ(bytes, 4u * 8);
  EXPECT_EQ(type, 5);
  LnShortAd ads[5] = {};
  ASSERT_EQ(cd.GetUdfAllocation("/movie.vob", ads), 1);
  EXPECT_EQ(ads[1].position, 120u);
  EXPECT_EQ(ads[2].position, 140u);
  EXPECT_EQ(ads[3].position, 160u);
  EXPECT_EQ(ads[3].length, 10u * 2048 - 100);
  EXPECT_EQ(ads[4].length, 0u); // nothing written past the four

  ASSERT_EQ(cd.FindFile("/Clip", &start, &size), 1);
  EXPECT_EQ(start, int32_t(kPart + 200));
  EXPECT_EQ(size, 3000);
  ASSERT_EQ(cd.GetUdfAllocationSize("/Clip", &bytes, nullptr), 1);
  ASSERT_EQ(bytes, 16u);
  ASSERT_EQ(cd.GetUdfAllocation("/Clip", ads), 1);
  EXPECT_EQ(ads[1].position, 210u);

  ASSERT_EQ(cd.FindFile("/TINY", &start, &size), 1);
  EXPECT_EQ(start, int32_t(kPart + 6));
  EXPECT_EQ(size, 5);

  EXPECT_EQ(cd.FolderExists("/SubDir"), 1);
  EXPECT_EQ(cd.FindFile("/SubDir/x", &start, &size), 0);
  EXPECT_EQ(cd.FindFile("/GONE.VOB", &start, &size), 0);
  EXPECT_EQ(cd.FindFile("/MOVIE", &start, &size), 0);
  EXPECT_EQ(cd.FindFile("/MOVIE.VOBX", &start, &size), 0);
}

TEST(UdfLayout, BrokenIdentifiersEndTheLookup) {
  Disc disc = Build();
  // An identifier length that runs past the folder's data.
  disc.Lb(2)[40 + 19] = 250;
  Served s(disc);
  LnCdrom cd;
  int32_t start = 0, size = 0;
  EXPECT_EQ(cd.FindFile("/MOVIE.VOB", &start, &size), 0);
}

TEST(UdfLayout, DescriptorChainThatLoopsEnds) {
  Disc disc = Build();
  // The continuation names itself.
  dt::PutLe32(disc.Lb(4) + 24 + 16, (3u << 30) | 2048);
  dt::PutLe32(disc.Lb(4) + 24 + 20, 4);
  Served s(disc);
  LnCdrom cd;
  uint32_t bytes = 0;
  ASSERT_EQ(cd.GetUdfAllocationSize("/MOVIE.VOB", &bytes, nullptr), 1);
  EXPECT_LE(bytes, 8u * 2 * 64 + 16);
  std::vector<LnShortAd> ads(bytes / 8);
  EXPECT_EQ(cd.GetUdfAllocation("/MOVIE.VOB", ads.data()), 1);
}

} // namespace
