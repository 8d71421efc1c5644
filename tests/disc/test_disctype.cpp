// judge: dvdauthor xorriso genisoimage
// Disc types over images of every kind: a DVD-Video made by dvdauthor, a
// DVD-VR tree, Video CD and Super Video CD trees, data discs, audio CDs,
// blank and unfinalised recordable DVDs, and a drive that never gets ready.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <linux/cdrom.h>
#include <string>

#include "disc/lncdrom.h"
#include "tests/disc/disc_fixtures.h"

namespace {

// files is a piece of shell that runs inside the new tree directory. The && chain keeps it from
// running anywhere else when mkdir or cd fails. With -udf the image carries both ISO 9660 and UDF
// structures over the same files.
std::string TreeImage(const std::string &name, const std::string &files) {
  const std::string t = dt::Dir().file(name + ".tree");
  dt::Sh("mkdir -p " + tu::Q(t) + " && cd " + tu::Q(t) + " && " + files);
  return dt::Make(name + ".iso", "genisoimage -quiet -udf -o OUT " + tu::Q(t));
}
// The stream is random bytes, so the type must be recognised from the names in the tree and not
// from valid video data.
std::string VcdImage() { return TreeImage("vcd", "mkdir -p MPEGAV && head -c 9000 /dev/urandom > MPEGAV/AVSEQ01.DAT"); }
std::string SvcdImage() { return TreeImage("svcd", "mkdir -p SVCD MPEG2 && echo x > SVCD/INFO.SVD"); }
std::string DataImage() { return TreeImage("data", "echo x > README.TXT && mkdir -p DOCS && echo y > DOCS/A.TXT"); }
std::string VrImage() {
  return TreeImage("vrtree", "mkdir -p DVD_RTAV && head -c 4000 /dev/urandom > DVD_RTAV/VR_MANGR.IFO && "
                             "head -c 9000 /dev/urandom > DVD_RTAV/VR_MOVIE.VRO");
}
std::string XorrisoDvd() {
  // Called for its side effect: it leaves the authored tree in the "dvd" directory, which the
  // xorriso command then maps. It has to run first, and its own image is not used.
  const std::string dvd = dt::DvdVideoImage();
  (void)dvd;
  return dt::Make("dvdx.iso", "xorriso -outdev OUT -map " + tu::Q(dt::Dir().file("dvd")) + " / >/dev/null 2>&1");
}
// 800 blank blocks with the DVD-Video signature where an unfinalised DVD-RW
// keeps it (block 0x2C0), or several tracks' worth for a DVD-R.
std::string Signed(const std::string &name, uint32_t blocks, uint32_t at) {
  const std::string p = dt::Dir().file(name);
  std::vector<uint8_t> img(size_t(blocks) * 2048, 0);
  // Copies the twelve characters without the NUL. The position is a block number and must lie
  // below blocks: 0x2C0 is block 704, byte 1441792.
  memcpy(&img[size_t(at) * 2048], "DVDV-TMPVMGI", 12);
  tu::WriteFile(p, img.data(), img.size());
  return p;
}
std::string RsatImage() {
  const std::string p = dt::Dir().file("rsat.img");
  std::vector<uint8_t> img(size_t(1200) * 2048, 0);
  // The table mark lies at block 968, 32 blocks before 1000. A second track with its next writable
  // block at 1000 therefore leads to it, while 1100 leads to block 1068, which is all zeros.
  memcpy(&img[size_t(1000 - 32) * 2048], "RSAT", 4);
  tu::WriteFile(p, img.data(), img.size());
  return p;
}

struct TypeCase {
  const char *name;
  // A function and not a path, so the image is made while the test runs, after the checks for the
  // tools, and not when the table is set up.
  std::function<std::string()> image;
  uint16_t profile;
  uint8_t mmc_status; // 0 blank, 1 incomplete, 2 complete
  int disc_status;    // CDS_*
  std::vector<tu::MmcTrack> tracks;
  int expected;
  int drive_ready_after = 0; // CDROM_DRIVE_STATUS answers before CDS_DISC_OK
};

class DiscTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DiscTypes, Code) {
  REQUIRE_TOOL("dvdauthor");
  REQUIRE_TOOL("genisoimage");
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("ffmpeg");
  const TypeCase &c = GetParam();
  dt::Drive d(c.image());
  d.sim.profile = c.profile;
  d.sim.mmc_disc_status = c.mmc_status;
  d.sim.disc_status = c.disc_status;
  d.sim.tracks = c.tracks;
  // The rewritable profiles: both DVD-RW modes, CD-RW and DVD+RW.
  d.sim.erasable = c.profile == 0x13 || c.profile == 0x14 || c.profile == 0x0A || c.profile == 0x1A;
  for (int k = 0; k < c.drive_ready_after; k++) d.sim.drive_status_script.push_back(CDS_DRIVE_NOT_READY);
  LnCdrom cd;
  ASSERT_EQ(cd.GetMode(), 1);
  EXPECT_EQ(cd.GetDiscType("/"), c.expected);
  // The object asks until the drive is ready but no more than five times. Two refusals give 3
  // requests and a disc; five refusals use up all 5 and end in DISC_TYPE_NO_DISC, although a sixth
  // would have succeeded.
  if (c.drive_ready_after) EXPECT_EQ(d.sim.drive_status_requests, std::min(c.drive_ready_after + 1, 5));
  // IsPlayableDisc has to agree with GetDiscType: 1 for these four codes, 0 for all others.
  const bool playable = c.expected == 0 || c.expected == 1 || c.expected == 2 || c.expected == 6;
  d.sim.drive_status_script.clear();
  if (!c.drive_ready_after) EXPECT_EQ(cd.IsPlayableDisc("/", 0), playable ? 1 : 0);
}

const int kData = CDS_DATA_1;
// By default the second track runs from 16 to 1200, the length of the image from RsatImage. The
// cases vary its next writable block, which decides where an unfinished recording is looked for.
std::vector<tu::MmcTrack> Two(uint32_t nwa, uint32_t t2start = 16, uint32_t t2size = 1184) {
  tu::MmcTrack a, b;
  a.start = 0;
  a.size = 16;
  b.start = t2start;
  b.size = t2size;
  b.next_writable = nwa;
  return {a, b};
}
// Four tracks of 200 fill the 800 blocks of a Signed image. The third starts at 400, where one
// case puts the signature; 700 is no track start, so the other case is plain data.
std::vector<tu::MmcTrack> Four() {
  std::vector<tu::MmcTrack> t(4);
  for (int k = 0; k < 4; k++) {
    t[k].start = uint32_t(k) * 200;
    t[k].size = 200;
  }
  return t;
}

// Most recognised layouts have a near miss beside them that must come out as data: the next
// writable block at 0x2000 instead of 0x3000, the signature at block 700 instead of 400 or at 0x10
// instead of 0x2C0 or 0x300, the RSAT mark away from where the tracks point. When changing a rule,
// keep both halves of such a pair.
INSTANTIATE_TEST_SUITE_P(
    Disc, DiscTypes,
    ::testing::Values(
        TypeCase{"DvdVideoPressed", dt::DvdVideoImage, 0x10, 2, kData, {}, DISC_TYPE_DVD},
        TypeCase{"DvdVideoIsoOnly", XorrisoDvd, 0x10, 2, kData, {}, DISC_TYPE_DVD},
        TypeCase{"DvdVideoOnFinalisedDvdR", dt::DvdVideoImage, 0x11, 2, kData, {}, DISC_TYPE_DVD},
        TypeCase{"DvdVr", VrImage, 0x12, 2, kData, {}, DISC_TYPE_VR},
        TypeCase{"VideoCd", VcdImage, 0x08, 2, kData, {}, DISC_TYPE_VCD},
        TypeCase{"SuperVideoCd", SvcdImage, 0x09, 2, kData, {}, DISC_TYPE_VCD},
        TypeCase{"VideoCdMixedMode", VcdImage, 0x08, 2, CDS_MIXED, {}, DISC_TYPE_VCD},
        TypeCase{"AudioCd", DataImage, 0x08, 2, CDS_AUDIO, {}, DISC_TYPE_CDDA},
        TypeCase{"DataCd", DataImage, 0x08, 2, kData, {}, DISC_TYPE_DATA},
        TypeCase{"DataDvd", DataImage, 0x10, 2, kData, {}, DISC_TYPE_DATA},
        TypeCase{"IsoDataNoInfo", dt::IsoImage, 0x10, 2, CDS_NO_INFO, {}, DISC_TYPE_DVD},
        TypeCase{"XaDisc", DataImage, 0x08, 2, CDS_XA_2_1, {}, DISC_TYPE_UNKNOWN},
        TypeCase{"BlankDvdR", DataImage, 0x11, 0, CDS_NO_INFO, {}, DISC_TYPE_BLANK},
        TypeCase{"OpenDvdRTwoTracksAt3000", DataImage, 0x11, 1, CDS_NO_INFO, Two(0x3000), DISC_TYPE_DVD_UNFINALIZE},
        TypeCase{"OpenDvdRTwoTracksElsewhere", DataImage, 0x11, 1, CDS_NO_INFO, Two(0x2000), DISC_TYPE_DATA},
        TypeCase{"OpenDvdRFourTracks", [] { return Signed("dvdr4.img", 800, 400); }, 0x11, 1, kData, Four(),
                 DISC_TYPE_DVD_UNFINALIZE},
        TypeCase{"OpenDvdRFourTracksUnsigned", [] { return Signed("dvdr4u.img", 800, 700); }, 0x11, 1, kData,
                 Four(), DISC_TYPE_DATA},
        TypeCase{"OpenDvdRwAt768", [] { return Signed("rw768.img", 800, 0x300); }, 0x14, 1, kData, {},
                 DISC_TYPE_DVD_UNFINALIZE},
        TypeCase{"OpenDvdRwAt704", [] { return Signed("rw704.img", 800, 0x2C0); }, 0x13, 1, kData, {},
                 DISC_TYPE_DVD_UNFINALIZE},
        TypeCase{"OpenDvdRwUnsigned", [] { return Signed("rwnone.img", 800, 0x10); }, 0x14, 1, kData, {},
                 DISC_TYPE_DATA},
        TypeCase{"OpenDvdPlusRWithRsat", RsatImage, 0x1B, 1, kData, Two(1000), DISC_TYPE_DVD_UNFINALIZE_DVDPR},
        TypeCase{"OpenDvdPlusRWithoutRsat", RsatImage, 0x1B, 1, kData, Two(1100), DISC_TYPE_DATA},
        TypeCase{"DriveReadyOnThirdTry", dt::DvdVideoImage, 0x10, 2, kData, {}, DISC_TYPE_DVD, 2},
        TypeCase{"DriveReadyOnSixthTry", dt::DvdVideoImage, 0x10, 2, kData, {}, DISC_TYPE_NO_DISC, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DiscTypes, NoDiscAtAll) {
  tu::ScopedRegistryHome home;
  tu::ScopedEnv nofolder("CDROMFOLDER", nullptr);
  tu::MmcDrive sim;
  sim.drive_status = CDS_NO_DISC;
  tu::MmcDriveInstall install(sim);
  // The constructor reads the environment, so both variables must be set before the object is
  // made.
  tu::ScopedEnv dev("CDROMDEVICE", sim.path.c_str());
  LnCdrom cd;
  EXPECT_EQ(cd.GetDiscType("D"), DISC_TYPE_NO_DISC);
  // Counted before IsPlayableDisc runs, so that requests it may add do not enter the number.
  EXPECT_EQ(sim.drive_status_requests, 5);
  EXPECT_EQ(cd.IsPlayableDisc("D", 1), 0);
}

TEST(DiscTypes, PressedDvdNeverReadsTheSignatureBlocks) {
  REQUIRE_TOOL("dvdauthor");
  dt::Drive d(dt::DvdVideoImage());
  LnCdrom cd;
  // Any READ(12) touching blocks 704 to 783 would fail and stay in the log as not ok. The loop
  // below finds none, so none was sent; the right disc type alone would not prove that.
  d.sim.faults.push_back({0xA8, 0x2C0, 0x30F, -1});
  EXPECT_EQ(cd.GetDiscType("/"), DISC_TYPE_DVD);
  for (const auto &m : d.sim.log) EXPECT_FALSE(m.cdb[0] == 0xA8 && !m.ok);
}

TEST(DiscTypes, DvdRWithTwoTracksAt3000ReadsNoSector) {
  REQUIRE_TOOL("genisoimage");
  dt::Drive d(DataImage());
  d.sim.profile = 0x11;
  d.sim.mmc_disc_status = 1;
  d.sim.tracks = Two(0x3000);
  LnCdrom cd;
  // The status call must come first, since the identification it makes is needed by the next one.
  // The read counter is cleared after it, so only reads of IsUnfinalizedDvdVideo count.
  ASSERT_EQ(cd.GetDriveStatus('/'), 1);
  d.sim.reads = 0;
  // The second track's next writable block at 0x3000 settles the answer alone; this image carries
  // no signature that could have done so.
  EXPECT_EQ(cd.IsUnfinalizedDvdVideo('/'), 0x20);
  EXPECT_EQ(d.sim.reads, 0);
}

TEST(DiscTypes, RsatTableIsCopiedOut) {
  dt::Drive d(RsatImage());
  d.sim.profile = 0x1B;
  d.sim.mmc_disc_status = 1;
  d.sim.tracks = Two(1000);
  LnCdrom cd;
  std::vector<uint8_t> t(32768, 0);
  // Before GetDriveStatus has identified the drive the answer is 0xFC, distinct from both 0 and 1.
  EXPECT_EQ(cd.FindRsat('/', t.data()), 0xFC); // no identification yet
  ASSERT_EQ(cd.GetDriveStatus('/'), 1);
  EXPECT_EQ(cd.FindRsat('/', t.data()), 1);
  EXPECT_TRUE(LnCdrom::IsRsat(t.data()));
  d.sim.tracks.push_back({});
  EXPECT_EQ(cd.FindRsat('/', nullptr), 1); // not two tracks: nothing to search
  // A profile other than DVD+R gives 0, even with the same track list.
  d.sim.profile = 0x11;
  EXPECT_EQ(cd.FindRsat('/', nullptr), 0);
}

TEST(DiscKind, ProfilesAndTheDiscStatus) {
  dt::Drive d(DataImage());
  LnCdrom cd;
  const std::pair<uint16_t, uint32_t> table[] = {{0x08, 0x1}, {0x09, 0x2}, {0x0A, 0x4}, {0x10, 0x8},
                                                 {0x11, 0x10}, {0x12, 0x80}, {0x13, 0x20}, {0x14, 0x20},
                                                 {0x1A, 0x40}, {0x1B, 0x100}};
  for (auto [profile, bit] : table) {
    d.sim.profile = profile;
    // The start value 9 is none of the three statuses, so the 2 checked below must have been
    // written by the call.
    uint32_t kind = 0, status = 9;
    ASSERT_EQ(cd.GetDiscKind(&kind, &status), 1);
    EXPECT_EQ(kind, bit) << profile;
    EXPECT_EQ(status, 2u);
  }
  d.sim.profile = 0x41; // BD-R: no bit; the disc status decides
  uint32_t kind = 0, status = 0;
  d.sim.mmc_disc_status = 0;
  ASSERT_EQ(cd.GetDiscKind(&kind, &status), 1);
  EXPECT_EQ(kind, 2u);
  d.sim.mmc_disc_status = 1;
  d.sim.erasable = true;
  ASSERT_EQ(cd.GetDiscKind(&kind, &status), 1);
  // Not blank, but erasable: the same profile now gives 4 where the blank disc gave 2.
  EXPECT_EQ(kind, 4u);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(cd.GetDiscKind(nullptr, &status), 0);
}

// The parameters are whether video_ts exists, whether dvd_rtav exists, and the disc type expected.
class FolderMode : public ::testing::TestWithParam<std::tuple<bool, bool, int>> {};

TEST_P(FolderMode, LocalFolders) {
  tu::ScopedRegistryHome home;
  tu::TempDir folder;
  // Created in small letters, so the search for the folder has to ignore case.
  if (std::get<0>(GetParam())) dt::Sh("mkdir " + tu::Q(folder.file("video_ts")));
  if (std::get<1>(GetParam())) dt::Sh("mkdir " + tu::Q(folder.file("dvd_rtav")));
  // Present in all cases: a comparison of the first letters only would take it for VIDEO_TS and
  // spoil the case that has neither folder.
  dt::Sh("mkdir " + tu::Q(folder.file("VIDEO_TS_NOT")));
  tu::ScopedEnv f("CDROMFOLDER", folder.path().c_str());
  LnCdrom cd;
  ASSERT_EQ(cd.GetMode(), 2);
  EXPECT_EQ(cd.GetDiscType(nullptr), std::get<2>(GetParam()));
  EXPECT_EQ(cd.IsPlayableDisc("", 0), std::get<2>(GetParam()) == DISC_TYPE_UNKNOWN ? 0 : 1);
}

// With both folders present the DVD-Video one wins.
INSTANTIATE_TEST_SUITE_P(Disc, FolderMode,
                         ::testing::Values(std::make_tuple(true, false, int(DISC_TYPE_FOLDER_DVD)),
                                           std::make_tuple(false, true, int(DISC_TYPE_FOLDER_VR)),
                                           std::make_tuple(true, true, int(DISC_TYPE_FOLDER_DVD)),
                                           std::make_tuple(false, false, int(DISC_TYPE_UNKNOWN))));

} // namespace
