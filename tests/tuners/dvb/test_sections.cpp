// The scan's table parsers on hand-made sections: bounds, many audio
// streams, AC-3, pointer fields, and BIG5 names judged by iconv.
// judge: iconv
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "capture/kzb.h"
#include "dvbfixture.h"
#include "tuners/dvb/linuxtvctrl.h"

// Builds small MPEG transport streams byte by byte, lets the Linux DVB controller scan them as if
// they were broadcast, and checks the channel records that come out. Bodies are wrapped into
// sections with a CRC, cut into 188-byte packets, and written to a fixture file for the simulated
// device. Installing the callback leads to the scan, whose end arrives through the message
// function here, which records it for the waiting test. The channel list and the scan result are
// read only after that message.
extern "C" int PostMessageENG(void *, unsigned msg, unsigned wParam, intptr_t lParam) {
  dvbt::RecordMessage(msg, wParam, lParam);
  return 1;
}

namespace {
using Bytes = std::vector<uint8_t>;

// Bitwise CRC-32, most significant bit first, starting from all ones and with no final inversion.
// This is the form MPEG sections use, so running it over a section with its CRC appended gives 0.
uint32_t Crc32(const Bytes &b) {
  uint32_t c = 0xffffffff;
  for (uint8_t x : b) {
    c ^= uint32_t(x) << 24;
    for (int i = 0; i < 8; ++i) c = c & 0x80000000u ? (c << 1) ^ 0x04c11db7u : c << 1;
  }
  return c;
}

// table_id, extension, body -> a whole section with its CRC.
Bytes Section(uint8_t table, uint16_t ext, const Bytes &body) {
  Bytes s = {table, 0, 0, uint8_t(ext >> 8), uint8_t(ext), 0xc1, 0, 0};
  s.insert(s.end(), body.begin(), body.end());
  // The length field counts what follows it: the three bytes up to the field drop out and the four
  // CRC bytes come in. The PAT's 16-byte body makes s 24 bytes long, so len is 25 and the whole
  // section 28.
  const size_t len = s.size() - 3 + 4;
  s[1] = uint8_t(0xb0 | (len >> 8));
  s[2] = uint8_t(len);
  // The CRC covers the two length bytes, so they must be patched before this.
  const uint32_t crc = Crc32(s);
  for (int i = 3; i >= 0; --i) s.push_back(uint8_t(crc >> (8 * i)));
  return s;
}

// The counter is the caller's, one for each PID, so continuity carries on from one section to the
// next. A nonzero pointer puts that many filler bytes before the section.
void Packetize(Bytes &ts, uint16_t pid, const Bytes &section, uint8_t &cc, uint8_t pointer = 0) {
  Bytes payload = {pointer};
  payload.insert(payload.end(), pointer, 0xff);
  payload.insert(payload.end(), section.begin(), section.end());
  for (size_t p = 0; p < payload.size(); p += 184) {
    uint8_t k[188];
    // Bytes after the section's end stay 0xff, which is stuffing and cannot be taken for another
    // table.
    std::memset(k, 0xff, sizeof k);
    k[0] = 0x47;
    // The payload start flag belongs on the first packet alone, since only that one begins with a
    // pointer byte.
    k[1] = uint8_t((p == 0 ? 0x40 : 0) | (pid >> 8));
    k[2] = uint8_t(pid);
    // Four bits of counter with payload only. The uint8_t wraps at 256, a multiple of 16, so the
    // sequence does not jump there.
    k[3] = uint8_t(0x10 | (cc++ & 15));
    std::memcpy(k + 4, &payload[p], std::min<size_t>(184, payload.size() - p));
    ts.insert(ts.end(), k, k + 188);
  }
}

// One PMT stream entry: five header bytes, then the descriptors. Byte 4 is the low part of the
// descriptor length and must be patched if descriptors are added later.
Bytes Es(uint8_t type, uint16_t pid, const Bytes &desc) {
  Bytes e = {type, uint8_t(0xe0 | (pid >> 8)), uint8_t(pid), uint8_t(0xf0 | (desc.size() >> 8)),
             uint8_t(desc.size())};
  e.insert(e.end(), desc.begin(), desc.end());
  return e;
}

Bytes Lang(const char *l) { return {0x0a, 4, uint8_t(l[0]), uint8_t(l[1]), uint8_t(l[2]), 0}; }

// BIG5 for "中文台" (zhong wen tai).
const Bytes kBig5 = {0xa4, 0xa4, 0xa4, 0xe5, 0xa5, 0x78};

Bytes MakeStream() {
  Bytes pat = {0x00, 0x00, 0xe0, 0x10,        // network PID
               0x00, 0x01, 0xff, 0xff,        // PMT PID 0x1fff: skipped
               0x00, 0x07, 0xe1, 0x00,        // program 7 on 0x100
               0x00, 0x08, 0xe1, 0x01};       // program 8 on 0x101
  Bytes pmt = {0xe2, 0x00, 0xf0, 0x00};       // PCR 0x200, no program info
  Bytes es = Es(2, 0x200, {});
  pmt.insert(pmt.end(), es.begin(), es.end());
  // AC-3 the DVB way: private data with its descriptor.
  es = Es(6, 0x201, Bytes{0x6a, 1, 0x00});
  Bytes l = Lang("spa");
  // The language goes in front of the three-byte AC-3 descriptor. The loop grows from 3 to 9
  // bytes, so the length byte is set again: 14 - 5 = 9.
  es.insert(es.end() - 3, l.begin(), l.end());
  es[4] = uint8_t(es.size() - 5);
  pmt.insert(pmt.end(), es.begin(), es.end());
  // A subtitle stream and 33 more audio streams: 32 entries in all.
  es = Es(6, 0x2ff, Bytes{0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1});
  pmt.insert(pmt.end(), es.begin(), es.end());
  // With the AC-3 stream this offers 34 audio streams, two more than the record keeps. Entry 31 is
  // therefore i = 30, PID 0x31e, and 0x31f and 0x320 are dropped.
  for (int i = 0; i < 33; ++i) {
    es = Es(i % 2 ? 4 : 3, uint16_t(0x300 + i), Lang(i == 0 ? "eng" : "deu"));
    pmt.insert(pmt.end(), es.begin(), es.end());
  }
  Bytes name = {0x14};
  name.insert(name.end(), kBig5.begin(), kBig5.end());
  const Bytes prov = {0x05, 'A', 'B', 'C'};
  // The 3 stands for the service type and the two length bytes: 3 + 4 + 7 = 14.
  Bytes sd = {0x48, uint8_t(3 + prov.size() + name.size()), 0x01, uint8_t(prov.size())};
  sd.insert(sd.end(), prov.begin(), prov.end());
  sd.push_back(uint8_t(name.size()));
  sd.insert(sd.end(), name.begin(), name.end());
  Bytes sdt = {0x00, 0x01, 0xff,                                   // original network id
               0x00, 0x07, 0xfc, uint8_t(0x80 | 0x10), uint8_t(sd.size())}; // running, scrambled
  sdt.insert(sdt.end(), sd.begin(), sd.end());
  // Service 8: a UCS-2 name and an ISO 8859-1 provider.
  const Bytes ucs = {0x11, 0x00, 'U', 0x4e, 0x2d};
  const Bytes latin = {0x10, 0x00, 0x01, 'C', 'a', 'f', 0xe9};
  Bytes sd8 = {0x48, uint8_t(3 + latin.size() + ucs.size()), 0x01, uint8_t(latin.size())};
  sd8.insert(sd8.end(), latin.begin(), latin.end());
  sd8.push_back(uint8_t(ucs.size()));
  sd8.insert(sd8.end(), ucs.begin(), ucs.end());
  const Bytes s8 = {0x00, 0x08, 0xfc, 0x80, uint8_t(sd8.size())};
  sdt.insert(sdt.end(), s8.begin(), s8.end());
  sdt.insert(sdt.end(), sd8.begin(), sd8.end());
  // A service whose descriptor loop claims more than the section holds.
  const Bytes bad = {0x00, 0x09, 0xfc, 0x8f, 0xff};
  sdt.insert(sdt.end(), bad.begin(), bad.end());
  // PCR and video both on 0x210 and no audio: a service with video alone must still be listed.
  const Bytes pmt8 = {0xe2, 0x10, 0xf0, 0x00, 0x02, 0xe2, 0x10, 0xf0, 0x00};
  Bytes ts;
  uint8_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  for (int rep = 0; rep < 20; ++rep) {
    Packetize(ts, 0, Section(0, 1, pat), c0);
    Packetize(ts, 0x100, Section(2, 7, pmt), c1);
    Packetize(ts, 0x101, Section(2, 8, pmt8), c3);
    Packetize(ts, 0x11, Section(0x42, 1, sdt), c2);
  }
  return ts;
}

class Sections : public ::testing::Test {
protected:
  void SetUp() override {
    dvbsim::Reset();
    DvbSetTimeScale(50);
    // The message list is shared with the recording callback, hence the lock. A scan message left
    // from an earlier test could end the next wait too soon.
    std::lock_guard<std::mutex> g(dvbt::TheHost().m);
    dvbt::TheHost().messages.clear();
  }
  void TearDown() override {
    DvbSetTimeScale(1);
    dvbsim::SetFixtureDir("");
  }
  tu::ScopedRegistryHome reg_;
  dvbt::ChannelFolder folder_;
  tu::TempDir fx_;
  dvbsim::Installed sim_;
};

TEST_F(Sections, HandMadeTablesAndBig5Names) {
  REQUIRE_TOOL("iconv");
  const Bytes ts = MakeStream();
  ASSERT_TRUE(tu::WriteFile(fx_.file("545000.ts"), ts.data(), ts.size()));
  dvbsim::SetFixtureDir(fx_.path());
  DriverID card{};
  card.Mode = 3;
  CDVBTunerLinuxTVCtrl c(&card);
  ASSERT_EQ(c.InstallCallBackFunction(nullptr, nullptr, 0), 0);
  ASSERT_TRUE(dvbt::TheHost().WaitFor(TUNER_MSG_DVB_SCAN, 0, 60));
  EXPECT_EQ(c.StopScan(), 0);
  const std::vector<DVBChannelRecord> l = c.ChannelListCopy();
  // Stops the test before l[0] and l[1] are indexed. Service 9 is in the SDT but not in the PAT.
  ASSERT_EQ(l.size(), 2u);
  const DVBChannelRecord &r = l[0];
  EXPECT_EQ(r.ProgramNumber, 7u);
  EXPECT_EQ(r.PMTPID, 0x100u);
  EXPECT_EQ(r.PCRPID, 0x200);
  EXPECT_EQ(r.VideoPID, 0x200u);
  ASSERT_EQ(r.AudioCount, 32u);
  EXPECT_EQ(r.AudioPID[0], 0x201u);
  // Sent as stream type 6; the 0x6a descriptor is what makes it 0x81 in the record.
  EXPECT_EQ(r.AudioType[0], 0x81u);
  EXPECT_STREQ(r.AudioLanguage[0], "spa");
  EXPECT_EQ(r.AudioPID[1], 0x300u);
  EXPECT_EQ(r.AudioType[1], 3u);
  EXPECT_STREQ(r.AudioLanguage[1], "eng");
  EXPECT_EQ(r.AudioType[2], 4u);
  EXPECT_EQ(r.AudioPID[31], 0x31eu);
  EXPECT_EQ(r.FreeCA, 1u);
  EXPECT_STREQ(r.ProviderName, "ABC"); // 8-bit, without its table byte
  // The name is BIG5 converted to UTF-16BE; iconv says what that is.
  tu::TempDir d;
  ASSERT_TRUE(tu::WriteFile(d.file("n"), kBig5.data(), kBig5.size()));
  std::string out;
  ASSERT_EQ(tu::Run("iconv -f BIG5 -t UTF-16BE " + tu::Q(d.file("n")) + " > " + tu::Q(d.file("u")), &out), 0);
  const std::vector<uint8_t> want = tu::ReadFile(d.file("u"));
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(Bytes(r.ServiceName, r.ServiceName + 6), Bytes(want.begin(), want.end()));
  // UTF-16 text ends with two zero bytes, so both are checked.
  EXPECT_EQ(r.ServiceName[6], 0);
  EXPECT_EQ(r.ServiceName[7], 0);
  // UCS-2 stays as it is; ISO 8859-1 is converted from that part, as iconv
  // converts it.
  const DVBChannelRecord &r8 = l[1];
  EXPECT_EQ(r8.ProgramNumber, 8u);
  // The parentheses around the braced list keep the macro from splitting it at its commas.
  EXPECT_EQ(Bytes(r8.ServiceName, r8.ServiceName + 6), (Bytes{0x00, 'U', 0x4e, 0x2d, 0, 0}));
  const Bytes cafe = {'C', 'a', 'f', 0xe9};
  ASSERT_TRUE(tu::WriteFile(d.file("l"), cafe.data(), cafe.size()));
  ASSERT_EQ(tu::Run("iconv -f ISO-8859-1 -t UTF-16BE " + tu::Q(d.file("l")) + " > " + tu::Q(d.file("lu")), &out), 0);
  const std::vector<uint8_t> lw = tu::ReadFile(d.file("lu"));
  ASSERT_EQ(lw.size(), 8u);
  EXPECT_EQ(Bytes(r8.ProviderName, r8.ProviderName + 8), Bytes(lw.begin(), lw.end()));
  EXPECT_EQ(r8.ProviderName[8], 0);
  EXPECT_EQ(r8.FreeCA, 0u);
}

TEST_F(Sections, PatWithPointerFieldFailsTheMultiplex) {
  Bytes ts;
  uint8_t cc = 0;
  // Each section is 16 bytes, so with the pointer byte and three fillers it fits in one packet.
  // The stream carries PATs and nothing else.
  for (int rep = 0; rep < 20; ++rep) Packetize(ts, 0, Section(0, 1, {0x00, 0x07, 0xe1, 0x00}), cc, 3);
  ASSERT_TRUE(tu::WriteFile(fx_.file("545000.ts"), ts.data(), ts.size()));
  dvbsim::SetFixtureDir(fx_.path());
  DriverID card{};
  card.Mode = 3;
  CDVBTunerLinuxTVCtrl c(&card);
  ASSERT_EQ(c.InstallCallBackFunction(nullptr, nullptr, 0), 0);
  ASSERT_TRUE(dvbt::TheHost().WaitFor(TUNER_MSG_DVB_SCAN, 0, 60));
  EXPECT_TRUE(c.ChannelListCopy().empty());
  // StopScan also reports how the scan ended: 0 when services were found, this code here. The cast
  // gives the literal the signed type of the result.
  EXPECT_EQ(c.StopScan(), int(0x80000008u));
  // No service of either kind: no list files.
  EXPECT_TRUE(tu::ReadFile(folder_.file("DTVCHANNELLIST.DAT")).empty());
  // An empty read alone would not tell a missing file from an empty one.
  EXPECT_NE(access(folder_.file("DTVCHANNELLIST.DAT").c_str(), F_OK), 0);
}
} // namespace
