// Command blocks of both transports, byte for byte, as the simulated drive
// receives them, and the status checks of the SCSI generic request.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <string>
#include <vector>

#include "disc/lnatapi.h"
#include "disc/lncdrom.h"
#include "tests/disc/disc_fixtures.h"

namespace {

// The n bytes come out as two-digit capitals with single spaces between them and none at the ends,
// so an expected block can be written as a plain literal and a mismatch prints readably. The
// 4-byte buffer is exactly a space, two digits and the NUL.
std::string Hex(const uint8_t *p, size_t n = 12) {
  std::string s;
  char b[4];
  for (size_t k = 0; k < n; k++) {
    snprintf(b, sizeof b, k ? " %02X" : "%02X", p[k]);
    s += b;
  }
  return s;
}

// A drive image of 64 blocks whose block k holds k in every byte.
std::string SmallImage() {
  // Built once per process and shared by the later calls, so a test that wrote to the file would
  // change what the others read.
  static std::string path;
  if (!path.empty()) return path;
  path = dt::Dir().file("small.img");
  std::vector<uint8_t> d(64 * 2048);
  // k / 2048 is the block number and reaches 63 at most, so it fits the byte without wrapping:
  // byte 10240 opens block 5 and holds 5.
  for (size_t k = 0; k < d.size(); k++) d[k] = uint8_t(k / 2048);
  tu::WriteFile(path, d.data(), d.size());
  return path;
}

// run is a plain function pointer, so the lambdas in the table must not capture; whatever they
// need beyond the object and the buffer has to live at namespace scope, as kRaw does. dxfer and
// length describe the SG_IO request around the block and not bytes of the block itself.
struct AtapiCase {
  const char *name;
  void (*run)(LnAtapi &, uint8_t *buf);
  const char *cdb;
  int dxfer;
  uint32_t length;
};

class AtapiBlocks : public ::testing::TestWithParam<AtapiCase> {};

TEST_P(AtapiBlocks, BytesAndRequestFields) {
  const AtapiCase &c = GetParam();
  // The order of these objects matters: the drive has to exist before it is installed, the
  // installation before Open looks for its path, and destruction runs in reverse, so the
  // installation ends while the drive still exists.
  tu::MmcDrive sim(SmallImage());
  tu::MmcDriveInstall install(sim);
  LnScsiGeneric sg;
  ASSERT_GE(sg.Open(sim.path.c_str()), 1);
  std::vector<uint8_t> buf(8192);
  c.run(sg, buf.data());
  // A count of exactly one shows that neither Open nor the call under test sent anything else, and
  // makes log[0] the command in question.
  ASSERT_EQ(sim.log.size(), 1u);
  const tu::MmcCommand &m = sim.log[0];
  EXPECT_EQ(Hex(m.cdb), c.cdb);
  EXPECT_TRUE(m.sg);
  EXPECT_EQ(m.interface_id, 'S');
  EXPECT_EQ(m.dxfer_direction, c.dxfer);
  EXPECT_EQ(m.length, c.length);
  EXPECT_EQ(m.cmd_len, 12u);
  // mx_sb_len is a single byte in the sg header, and 255 is the most it can hold.
  EXPECT_EQ(m.mx_sb_len, 255u);
  EXPECT_TRUE(m.sbp_set);
  // The sg header counts its timeout in milliseconds, so this is ten seconds.
  EXPECT_EQ(m.timeout, 10000u);
  EXPECT_EQ(m.flags, unsigned(SG_FLAG_DIRECT_IO));
  EXPECT_EQ(m.iovec_count, 0u);
  // The record the object keeps is the one that went out.
  EXPECT_EQ(sg.Request().cmdp, sg.CommandBlock());
  // These two compare addresses, not contents: the request must point at the object's own command
  // block and sense buffer, which is why callers can read Sense() after a command.
  EXPECT_EQ(sg.Request().sbp, sg.Sense());
}

// After the opcode the bytes simply count up, all different, so a dropped, swapped or repeated
// byte shows in the comparison.
const uint8_t kRaw[12] = {0xBE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Multi-byte fields go out with the high byte first. Read12 of 2 blocks from 1000 puts 00 00 03 E8
// in bytes 2 to 5 and 00 00 00 02 in bytes 6 to 9, and the request length is 2 x 2048 = 4096.
// ReadDvdStructure carries 2052 as 08 04 in bytes 8 and 9. Cases without data must give
// SG_DXFER_NONE together with length 0. The case name becomes part of the test name, so it must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Disc, AtapiBlocks,
    ::testing::Values(
        AtapiCase{"Inquiry", [](LnAtapi &a, uint8_t *b) { a.Inquiry(b, 0x124); },
                  "12 00 00 00 24 00 00 00 00 00 00 00", SG_DXFER_FROM_DEV, 0x124},
        AtapiCase{"Read12", [](LnAtapi &a, uint8_t *b) { a.Read12(b, 1000, 2); },
                  "A8 00 00 00 03 E8 00 00 00 02 00 00", SG_DXFER_FROM_DEV, 4096},
        AtapiCase{"ReadDvdStructure", [](LnAtapi &a, uint8_t *b) { a.ReadDvdStructure(b, 2052); },
                  "AD 00 00 00 00 00 00 00 08 04 00 00", SG_DXFER_FROM_DEV, 2052},
        AtapiCase{"PreventAllow", [](LnAtapi &a, uint8_t *) { a.PreventAllow(); },
                  "1E 00 00 00 00 00 00 00 00 00 00 00", SG_DXFER_NONE, 0},
        AtapiCase{"StartStopUnit", [](LnAtapi &a, uint8_t *) { a.StartStopUnit(2); },
                  "1B 01 00 00 02 00 00 00 00 00 00 00", SG_DXFER_NONE, 0},
        AtapiCase{"LoadUnload", [](LnAtapi &a, uint8_t *) { a.LoadUnload(3); },
                  "A6 00 00 00 03 00 00 00 00 00 00 00", SG_DXFER_NONE, 0},
        AtapiCase{"TestUnitReady", [](LnAtapi &a, uint8_t *) { a.TestUnitReady(); },
                  "00 00 00 00 00 00 00 00 00 00 00 00", SG_DXFER_NONE, 0},
        AtapiCase{"ModeSense", [](LnAtapi &a, uint8_t *b) { a.ModeSense(b, 64); },
                  "5A 08 2A 00 00 00 00 00 40 00 00 00", SG_DXFER_FROM_DEV, 64},
        AtapiCase{"SetCdSpeed", [](LnAtapi &a, uint8_t *b) { a.SetCdSpeed(0x1234, b, 0); },
                  "BB 00 12 34 00 00 00 00 00 00 00 00", SG_DXFER_FROM_DEV, 0},
        AtapiCase{"RawCommand", [](LnAtapi &a, uint8_t *b) { a.RawCommand(kRaw, b, 100); },
                  "BE 01 02 03 04 05 06 07 08 09 0A 0B", SG_DXFER_TO_DEV, 100},
        AtapiCase{"GetConfiguration", [](LnAtapi &a, uint8_t *b) { a.GetConfiguration(b, 0x208); },
                  "46 00 00 00 00 00 00 02 08 00 00 00", SG_DXFER_FROM_DEV, 0x208},
        AtapiCase{"ReadDvdStructureLength", [](LnAtapi &a, uint8_t *b) { a.ReadDvdStructureLength(b, 0x80C); },
                  "AD 00 00 00 00 00 00 00 08 0C 00 00", SG_DXFER_FROM_DEV, 0x80C},
        AtapiCase{"ReadDiscInformation", [](LnAtapi &a, uint8_t *b) { a.ReadDiscInformation(b, 12); },
                  "51 00 00 00 00 00 00 00 0C 00 00 00", SG_DXFER_FROM_DEV, 12}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ScsiGeneric, ReadsTheImageAndChecksTheDriveStatus) {
  tu::MmcDrive sim(SmallImage());
  tu::MmcDriveInstall install(sim);
  LnScsiGeneric sg;
  ASSERT_GE(sg.Open(sim.path.c_str()), 1);
  // The filler 0xEE is above 63, so it cannot be mistaken for a byte of the image.
  std::vector<uint8_t> buf(4096, 0xEE);
  sg.Read12(buf.data(), 5, 2);
  EXPECT_EQ(buf[0], 5);
  // The last byte of the second block: together with buf[0] it shows that both blocks arrived, in
  // order and in full.
  EXPECT_EQ(buf[4095], 6);
  EXPECT_EQ(sg.TestUnitReady(), CDS_DISC_OK);

  // SG_IO itself succeeds on a check condition; the status words tell.
  sim.faults.push_back({0x00, 0, 0, -1, 2, 0x04, 0x01});
  EXPECT_EQ(sg.TestUnitReady(), CDS_DRIVE_NOT_READY);
  // masked_status is the SCSI status shifted right by one bit, so check condition, 0x02, reads as
  // 0x01 here.
  EXPECT_EQ(sg.Request().masked_status, 0x01);
  // In fixed-format sense data byte 2 carries the sense key, where 2 means not ready, and byte 12
  // the additional sense code. Both must match the values given in the fault.
  EXPECT_EQ(sg.Sense()[2], 2);
  EXPECT_EQ(sg.Sense()[12], 0x04);
  // Send builds no command of its own: the all-zero block left by TestUnitReady goes out again,
  // still meets the fault for opcode 0x00, and the check condition becomes -1.
  EXPECT_EQ(sg.Send(ATAPI_DIR_NONE, nullptr, 0), -1);
  sim.faults.clear();
  // The same call with the fault gone gives 0, so the -1 above came from the drive's status and
  // not from the arguments.
  EXPECT_EQ(sg.Send(ATAPI_DIR_NONE, nullptr, 0), 0);
  sim.sg_fail_ioctl = true;
  // Now the ioctl itself fails, a different path from a bad status. Only the sign is fixed for it,
  // while TestUnitReady turns both kinds of failure into the same answer.
  EXPECT_LT(sg.Send(ATAPI_DIR_NONE, nullptr, 0), 0);
  EXPECT_EQ(sg.TestUnitReady(), CDS_DRIVE_NOT_READY);
}

// The object is never opened, although a working drive is installed. An empty log therefore means
// that the calls stopped before the transport.
TEST(ScsiGeneric, WithoutDescriptorNothingIsSent) {
  tu::MmcDrive sim(SmallImage());
  tu::MmcDriveInstall install(sim);
  LnScsiGeneric sg;
  uint8_t buf[4096];
  EXPECT_EQ(sg.GetFd(), -1);
  EXPECT_EQ(sg.Send(ATAPI_DIR_IN, buf, sizeof buf), -1);
  EXPECT_EQ(sg.TestUnitReady(), CDS_DRIVE_NOT_READY);
  // Nothing is checked on the results of these two calls; the empty log below is what shows that
  // they sent nothing.
  sg.Read12(buf, 0, 2);
  sg.Inquiry(buf, 96);
  EXPECT_TRUE(sim.log.empty());
  EXPECT_EQ(sg.Reserved1(), 0);
  EXPECT_EQ(sg.Reserved6(), 1);
}

// --- packet commands of the drive object ----------------------------------

struct PacketCase {
  const char *name;
  // The result is an int for all cases, so lambdas cast letters and the blocking factor. The
  // buffer goes unused where the method takes none.
  int (*run)(LnCdrom &, uint8_t *buf);
  const char *cdb;
  int direction;
  // Bytes of the transfer, which may differ from the length inside the block: GetConfiguration
  // asks for 0x80 there but transfers 512.
  uint32_t length;
  // Success has no common value: it is 1 for most methods, the byte count for ReadCdSectors and
  // ReadSubchannel, 0 for ReadRawCdSectors and the letter for Inquiry.
  int result;
};

class PacketBlocks : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketBlocks, BytesAndResult) {
  const PacketCase &c = GetParam();
  dt::Drive d(SmallImage());
  d.sim.profile = 0x10;
  LnCdrom cd;
  // Without a device in use the object would be in mode 2 and the checks below would have no
  // command to look at.
  ASSERT_EQ(cd.GetMode(), 1);
  ASSERT_EQ(cd.Inquiry('D'), 'D'); // caches the letter for the commands that need it
  // Drops what construction and the caching INQUIRY sent, so the log holds only the commands of
  // the case.
  d.sim.log.clear();
  // Room for the largest read in the table, three raw sectors of 2368 bytes, 7104 in all.
  std::vector<uint8_t> buf(3 * 2368);
  EXPECT_EQ(c.run(cd, buf.data()), c.result);
  ASSERT_FALSE(d.sim.log.empty());
  // Only the last command is compared, because a method may send others before it; StartStopUnit,
  // for one, sends an allow command ahead of its own.
  const tu::MmcCommand &m = d.sim.log.back();
  EXPECT_EQ(Hex(m.cdb), c.cdb);
  EXPECT_FALSE(m.sg);
  EXPECT_EQ(m.direction, c.direction);
  EXPECT_EQ(m.length, c.length);
}

// ReadCdSectors transfers full 2352-byte sectors even when asked for 2048, so two of them give
// 4704. ReadRawCdSectors adds 16 bytes to each: 3 x 2368 = 7104. The last argument of
// ReadSectorsRaw sets 0x80 in byte 10. LockTray(0) prevents removal and LockTray(1) allows it, the
// reverse of the bit in byte 4 of the command.
INSTANTIATE_TEST_SUITE_P(
    Disc, PacketBlocks,
    ::testing::Values(
        PacketCase{"Inquiry", [](LnCdrom &c, uint8_t *) { c.GetDriveStatus('e'); return int(c.Inquiry('e')); },
                   "12 00 00 00 60 00 00 00 00 00 00 00", CGC_DATA_READ, 96, 'e'},
        PacketCase{"ReadsDvd", [](LnCdrom &c, uint8_t *) { return c.ReadsDvd(); },
                   "5A 08 2A 00 00 00 00 00 40 00 00 00", CGC_DATA_READ, 64, 1},
        PacketCase{"SetSpeed", [](LnCdrom &c, uint8_t *) { return c.SetSpeed(0x0A8C); },
                   "BB 00 0A 8C 00 00 00 00 00 00 00 00", CGC_DATA_WRITE, 0, 1},
        PacketCase{"ReadSectorsRaw", [](LnCdrom &c, uint8_t *b) { return c.ReadSectorsRaw(0x10, b, 2, 0); },
                   "A8 00 00 00 00 10 00 00 00 02 00 00", CGC_DATA_READ, 4096, 1},
        PacketCase{"ReadSectorsRawStreaming", [](LnCdrom &c, uint8_t *b) { return c.ReadSectorsRaw(0x10, b, 1, 1); },
                   "A8 00 00 00 00 10 00 00 00 01 80 00", CGC_DATA_READ, 2048, 1},
        PacketCase{"ReadCdSectors2048Reads2352", [](LnCdrom &c, uint8_t *b) { return c.ReadCdSectors(2048, 3, b, 2); },
                   "BE 00 00 00 00 03 00 00 02 F8 00 00", CGC_DATA_READ, 4704, 4704},
        PacketCase{"ReadRawCdSectors", [](LnCdrom &c, uint8_t *b) { return c.ReadRawCdSectors(3, b, 3); },
                   "BE 00 00 00 00 03 00 00 03 F8 02 00", CGC_DATA_READ, 7104, 0},
        PacketCase{"ReadSubchannel", [](LnCdrom &c, uint8_t *b) { return c.ReadSubchannel(b); },
                   "42 00 40 01 00 00 00 00 10 00 00 00", CGC_DATA_READ, 16, 16},
        PacketCase{"StartStopUnit", [](LnCdrom &c, uint8_t *) { return c.StartStopUnit(2); },
                   "1B 01 00 00 02 00 00 00 00 00 00 00", CGC_DATA_NONE, 0, 1},
        PacketCase{"LoadUnload", [](LnCdrom &c, uint8_t *) { return c.LoadUnload(3); },
                   "A6 00 00 00 03 00 00 00 00 00 00 00", CGC_DATA_NONE, 0, 1},
        PacketCase{"LockTrayPrevents", [](LnCdrom &c, uint8_t *) { return c.LockTray(0); },
                   "1E 00 00 00 01 00 00 00 00 00 00 00", CGC_DATA_NONE, 0, 1},
        PacketCase{"LockTrayAllows", [](LnCdrom &c, uint8_t *) { return c.LockTray(1); },
                   "1E 00 00 00 00 00 00 00 00 00 00 00", CGC_DATA_NONE, 0, 1},
        PacketCase{"SetStreaming", [](LnCdrom &c, uint8_t *) { return c.SetStreaming(0, 0x1000, 0x12345); },
                   "B6 00 00 00 00 00 00 00 00 00 1C 00", CGC_DATA_WRITE, 28, 1},
        PacketCase{"ReadPhysicalFormat", [](LnCdrom &c, uint8_t *) { return c.ReadPhysicalFormat(); },
                   "AD 00 00 00 00 00 00 00 08 04 00 00", CGC_DATA_READ, 2052, 1},
        PacketCase{"GetConfiguration", [](LnCdrom &c, uint8_t *b) { return c.GetConfiguration(0x10, 0x80, b); },
                   "46 02 00 10 00 00 00 00 80 00 00 00", CGC_DATA_READ, 512, 1},
        PacketCase{"ReadDiscInformation", [](LnCdrom &c, uint8_t *b) { return c.ReadDiscInformation(0x800, b); },
                   "51 00 00 00 00 00 00 08 00 00 00 00", CGC_DATA_READ, 512, 1},
        PacketCase{"ReadTrackInformation", [](LnCdrom &c, uint8_t *b) { return c.ReadTrackInformation(1, 0x800, b); },
                   "52 01 00 00 00 01 00 08 00 00 00 00", CGC_DATA_READ, 512, 1},
        PacketCase{"GetBlockingFactor", [](LnCdrom &c, uint8_t *) { return int(c.GetBlockingFactor()); },
                   "46 02 00 10 00 00 00 00 80 00 00 00", CGC_DATA_READ, 512, 16}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PacketCommands, StartStopSendsAllowThenStart) {
  dt::Drive d(SmallImage());
  LnCdrom cd;
  d.sim.log.clear();
  EXPECT_EQ(cd.StartStopUnit(1), 1);
  ASSERT_EQ(d.sim.log.size(), 2u);
  EXPECT_EQ(Hex(d.sim.log[0].cdb), "1E 00 00 00 00 00 00 00 00 00 00 00");
  // The fault names opcode 0x1B alone, so the allow command still succeeds and the 0 must come
  // from the start command.
  d.sim.faults.push_back({0x1B});
  EXPECT_EQ(cd.StartStopUnit(1), 0);
  // Eject: StartStopUnit(2); close: StartStopUnit(3), LoadUnload(3), StartStopUnit(1).
  d.sim.faults.clear();
  EXPECT_EQ(cd.Eject('D', 1), 1);
  EXPECT_EQ(d.sim.tray, 2);
  EXPECT_EQ(cd.Eject('D', 0), 1);
  EXPECT_EQ(d.sim.tray, 1);
}

TEST(PacketCommands, SetStreamingDescriptorAndItsRealResult) {
  dt::Drive d(SmallImage());
  LnCdrom cd;
  d.sim.log.clear();
  EXPECT_EQ(cd.SetStreaming(0x100, 0x2000, 0), 1);
  ASSERT_EQ(d.sim.log.size(), 1u);
  const std::vector<uint8_t> &o = d.sim.log[0].out;
  ASSERT_EQ(o.size(), 28u);
  // Start block 0x100 is in bytes 4 to 7 and end block 0x2000 in bytes 8 to 11. Then come two
  // pairs of size and time, here 0 and 1000 (03 E8) each. Byte 0 is 04 because the third argument
  // is 0; a nonzero one leaves it 00, as the next call shows.
  EXPECT_EQ(Hex(o.data(), 28), "04 00 00 00 00 00 01 00 00 00 20 00 00 00 00 00 00 00 03 E8 "
                               "00 00 00 00 00 00 03 E8");
  EXPECT_EQ(cd.SetStreaming(0, 1, 0x12345), 1);
  EXPECT_EQ(Hex(d.sim.log[1].out.data(), 16), "00 00 00 00 00 00 00 00 00 00 00 01 00 00 23 45");
  // Applies to every block address and every attempt, with the sense of an illegal request.
  d.sim.faults.push_back({0xB6, 0, 0xFFFFFFFFu, -1, 5, 0x24, 0});
  EXPECT_EQ(cd.SetStreaming(0, 1, 16), 0);
}

TEST(PacketCommands, CdSectorsNeedTheCachedLetter) {
  dt::Drive d(SmallImage());
  LnCdrom cd;
  uint8_t buf[2352 * 2];
  uint8_t q[16];
  // No Inquiry has succeeded yet, so no letter is cached and both methods give -1, although the
  // drive itself would answer.
  EXPECT_EQ(cd.ReadCdSectors(2352, 0, buf, 1), -1);
  EXPECT_EQ(cd.ReadSubchannel(q), -1);
  ASSERT_EQ(cd.Inquiry('x'), 'x');
  EXPECT_EQ(cd.ReadCdSectors(2352, 7, buf, 2), 4704);
  EXPECT_EQ(buf[16], 7);          // user data after the 16-byte header
  EXPECT_EQ(buf[2352 + 16], 8);
  d.sim.faults.push_back({0xBE});
  EXPECT_EQ(cd.ReadCdSectors(2352, 7, buf, 1), -1);
  // Both methods read with opcode 0xBE, so the single fault above stops this one too.
  EXPECT_EQ(cd.ReadRawCdSectors(7, buf, 1), -1);
}

TEST(PacketCommands, InquiryIdentifiesByTransportVersionOrDvdReading) {
  dt::Drive d(SmallImage());
  LnCdrom cd;
  d.sim.inquiry_byte3 = 0x02;
  d.sim.reads_dvd = false;
  // With byte 3 at 0x02 the outcome hangs on whether the drive reads DVDs: 0 when it does not, the
  // letter when it does.
  EXPECT_EQ(cd.Inquiry('a'), 0);
  d.sim.reads_dvd = true;
  EXPECT_EQ(cd.Inquiry('A'), 'A');
  d.sim.log.clear();
  EXPECT_EQ(cd.Inquiry('a'), 'A'); // cached, compared in capitals: nothing sent
  EXPECT_TRUE(d.sim.log.empty());
}

TEST(TrackList, ThreeHundredTracksAndItsCapacity) {
  dt::Drive d(SmallImage());
  // 300 is more than one byte can count, so a track number cut to 8 bits would show.
  for (uint32_t t = 0; t < 300; t++) {
    tu::MmcTrack k;
    k.start = t * 100;
    k.size = 100;
    k.next_writable = t == 299 ? 0x3000 : 0;
    // Indexes 0 to 149 fall in session 1 and 150 to 299 in session 2.
    k.session = 1 + t / 150;
    k.packet = t == 1;
    k.packet_size = t == 1 ? 16 : 0;
    d.sim.tracks.push_back(k);
  }
  LnCdrom cd;
  std::vector<LnTrackRecord> recs(300);
  uint32_t count = 0;
  ASSERT_EQ(cd.ReadTrackList(&count, recs.data(), 300), 1);
  EXPECT_EQ(count, 300u);
  // Records count from 0 and tracks from 1, so index 299 holds track 300, which starts at 299 x
  // 100 = 29900.
  EXPECT_EQ(recs[299].track, 300u);
  EXPECT_EQ(recs[299].start, 29900u);
  EXPECT_EQ(recs[299].size, 100u);
  EXPECT_EQ(recs[299].next_writable, 0x3000u);
  EXPECT_EQ(recs[299].session, 2u);
  EXPECT_EQ(recs[1].packet, 1u);
  EXPECT_EQ(recs[1].packet_size, 16u);
  // Room for fewer records: nothing written past it, the count says how many.
  std::vector<LnTrackRecord> few(10);
  // Reset so that the 300 below can only come from the failing call.
  count = 0;
  EXPECT_EQ(cd.ReadTrackList(&count, few.data(), 10), 0);
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(cd.ReadTrackList(nullptr, few.data(), 10), 0);
}

TEST(Toc, EntriesInMsfAndTheCapacity) {
  dt::Drive d(SmallImage());
  d.sim.tracks = {{0, 1000}, {1000, 20000}};
  d.sim.tracks[1].data = false;
  LnCdrom cd;
  // Four header bytes and three entries of 8, one for each track and one for the lead-out, make
  // 28.
  std::vector<uint8_t> toc(28, 0xEE);
  EXPECT_EQ(cd.ReadToc('D', toc.data(), 27), 0); // 8 x 2 + 12 bytes needed
  ASSERT_EQ(cd.ReadToc('D', toc.data(), toc.size()), 1);
  uint16_t len;
  memcpy(&len, toc.data(), 2);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(toc[2], 1);
  EXPECT_EQ(toc[3], 2);
  // Byte 1 of an entry is 14 for a data track and 10 for an audio track, byte 2 is the track
  // number, and bytes 4 to 7 are the block address with the high byte first: 1000 is 03 E8, 21000
  // is 52 08.
  EXPECT_EQ(Hex(&toc[4], 8), "00 14 01 00 00 00 00 00");
  EXPECT_EQ(Hex(&toc[12], 8), "00 10 02 00 00 00 03 E8");
  EXPECT_EQ(Hex(&toc[20], 8), "00 10 03 00 00 00 52 08"); // lead-out at 21000
}

TEST(Rsat, RemapsPacketsOfReadsRaw) {
  dt::Drive d(SmallImage());
  LnCdrom cd;
  std::vector<uint8_t> t(32768);
  LnCdrom::DefaultRsat(t.data());
  EXPECT_TRUE(LnCdrom::IsRsat(t.data()));
  EXPECT_EQ(t[6], 0xFF);
  EXPECT_EQ(t[19], 0x80);
  // Packet 1 (blocks 16-31) now lies at block 40.
  t[2048 + 4] = 0x80;
  // Entries are four bytes each and start at offset 2048, so entry 1 takes bytes 2052 to 2055 and
  // its low byte is the last one.
  t[2048 + 7] = 40;
  cd.SetRsatTable(t.data());
  uint8_t b[2048];
  ASSERT_EQ(cd.ReadSectorsRaw(19, b, 1, 0), 1);
  // Block 19 is the fourth of packet 1, offset 19 - 16 = 3, so it is read from 40 + 3 = 43.
  EXPECT_EQ(b[0], 43);
  ASSERT_EQ(cd.ReadSectorsRaw(33, b, 1, 0), 1);
  // Block 33 belongs to packet 2, whose default entry is untouched and leads to the block itself.
  EXPECT_EQ(b[0], 33);
  // A null table ends the remapping, and block 19 is read from its own place again.
  cd.SetRsatTable(nullptr);
  ASSERT_EQ(cd.ReadSectorsRaw(19, b, 1, 0), 1);
  EXPECT_EQ(b[0], 19);
}

} // namespace
