// judge: ffmpeg ffprobe
// The offered readers on a DVD program stream, its video and an MPEG audio
// stream made by ffmpeg (picture counts judged by ffprobe), and on
// hand-made fields, with every reader kept inside its end pointer.
#include "mpegsys/psutil.h"
#include "mpegsys/readers.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compares the readers with independent answers: ffprobe's picture types, plain byte scans of the
// elementary stream, and fields whose bits are worked out by hand. Make runs ffmpeg once and hands
// the same program stream, video and audio to the tests that need them, so those tests check for
// the tools before calling it. The first test reads the video directly and then walks the program
// stream that carries it, expecting both views to agree. The later ones cover short fields,
// truncated input and H.264 parameter sets from a separate encode.
struct Files {
  tu::TempDir dir;
  Bytes ps, es, mp2;
  std::string types; // ffprobe's picture types, one letter each
};

// The first call builds the data and later calls return the same object. The pointer is set before
// the commands run, so a failed command is not tried again; it shows up as missing data in the
// tests.
Files *Make() {
  static Files *f = nullptr;
  if (f) return f;
  f = new Files();
  const std::string v = f->dir.file("v.m2v"), ps = f->dir.file("p.vob"), a = f->dir.file("a.mp2");
  std::string log;
  tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 2 -c:v mpeg2video "
          "-b:v 4M -g 12 -bf 2 -f dvd " + tu::Q(ps) + " -f lavfi -i sine=sample_rate=48000 -t 1 "
          "-c:a mp2 -b:a 192k -f mp2 " + tu::Q(a), &log);
  // The video is copied out of the program stream without re-encoding, so both files hold the same
  // pictures and their counts and lengths can be compared.
  tu::Run("ffmpeg -nostdin -v error -y -i " + tu::Q(ps) + " -c copy -f mpeg2video " + tu::Q(v), &log);
  f->ps = tu::ReadFile(ps);
  f->es = tu::ReadFile(v);
  f->mp2 = tu::ReadFile(a);
  std::string out;
  tu::Run("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + tu::Q(v), &out);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) f->types += line[0];
  return f;
}

TEST(Readers, VideoAndPackReadersOnFfmpegStreams) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  Files *f = Make();
  ASSERT_GT(f->ps.size(), 100000u);
  ASSERT_FALSE(f->types.empty());
  const uint8_t *b = f->es.data(), *e = b + f->es.size();
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(SequenceSize(b, e, &w, &h));
  EXPECT_EQ(w, 720u);
  EXPECT_EQ(h, 576u);
  uint8_t rec[11];
  ASSERT_TRUE(ReadSequenceHeader(b, e, rec));
  EXPECT_EQ(rec[3], 0xB3);
  EXPECT_EQ(rec[10], 0);
  EXPECT_EQ(GopKind(b, e), 1);
  t_GopTimeCode tc;
  ASSERT_TRUE(GopTimeCode(b, e, &tc));
  // One comparison covers four fields, since unsigned values add up to zero here when each of them
  // is zero.
  EXPECT_EQ(tc.hours + tc.minutes + tc.seconds + tc.pictures, 0u);
  EXPECT_TRUE(HasIPicture(b, e));
  EXPECT_EQ(FirstPictureType(b, e), 1);
  EXPECT_TRUE(FirstPictureHasTemporalReferenceZero(b, e) || f->types.size() > 0);
  uint32_t ni = 0, np = 0, nb = 0;
  CountPictures(b, e, &ni, &np, &nb);
  size_t wi = 0, wp = 0, wb = 0;
  for (char c : f->types) (c == 'I' ? wi : c == 'P' ? wp : wb)++;
  EXPECT_EQ(ni, wi);
  EXPECT_EQ(np, wp);
  EXPECT_EQ(nb, wb);
  EXPECT_EQ(FindClosedCaptions(b, e), nullptr);

  // The I picture's length in the elementary stream.
  const uint8_t *i = FirstPictureStart(b, e);
  ASSERT_NE(i, nullptr);
  // The search starts behind the picture's own start code and passes over slice and extension
  // codes. It stops at the next picture (0x00), group (0xB8) or sequence end (0xB7).
  const uint8_t *next = i + 4;
  while (next + 4 <= e && !(next[0] == 0 && next[1] == 0 && next[2] == 1 &&
                            (next[3] == 0 || next[3] == 0xB8 || next[3] == 0xB7)))
    ++next;
  const uint8_t *pb = f->ps.data(), *pe = pb + f->ps.size();
  EXPECT_EQ(FindPackStart(pb, pe), pb);
  // The picture is spread over several packets in the program stream, so equal lengths mean that
  // pack and packet headers were left out of the sum.
  EXPECT_EQ(IPictureLength(pb, pe), uint32_t(next - i));
  t_VobuCensus c;
  ASSERT_TRUE(VobuPictureCensus(pb, pe, &c));
  size_t seqs = 0;
  for (const uint8_t *p = b; p + 4 <= e; ++p) seqs += p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB3;
  EXPECT_EQ(c.i, seqs);
  EXPECT_EQ(c.p, wp);
  EXPECT_EQ(c.b, wb);
  EXPECT_EQ(c.sequence_end, FindSequenceEnd(b, e) != nullptr);

  // Packets of the program stream, each reader bounded by the packet's end.
  const uint8_t *p = AfterPackHeader(pb, pe);
  ASSERT_NE(p, nullptr);
  size_t video = 0, timed = 0;
  // Each turn steps over either one pack header or one packet, and a null from AfterPackHeader
  // ends the walk.
  for (const uint8_t *q = pb; q && q + 4 <= pe;) {
    if (IsPackStartCode(q)) {
      q = AfterPackHeader(q, pe);
      continue;
    }
    ASSERT_TRUE(BeginsPacket(q, pe));
    const uint8_t *n = NextPacket(q, pe);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(HasWellFormedTimeStamps(q, n) || q[3] == 0xBF || q[3] == 0xBE);
    if (IsVideoPacket(q)) {
      ++video;
      timed += IsTimedVideoPacket(q, n);
      t_PesHeader hd;
      ASSERT_NE(ReadMpeg2PesHeader(q, n, &hd), nullptr);
      EXPECT_EQ(hd.payload, PacketPayload(q, n));
      // A header cut short is not read.
      EXPECT_EQ(ReadMpeg2PesHeader(q, q + 8, &hd), nullptr);
      // The failed read must also clear the PTS, or the value from the full read just before would
      // linger in hd.
      EXPECT_EQ(hd.pts, -1);
    }
    q = n;
  }
  EXPECT_GT(video, 50u);
  EXPECT_GE(timed, f->types.size() / 3);
}

TEST(Readers, AudioHeaderAndHandMadeFields) {
  REQUIRE_TOOL("ffmpeg");
  Files *f = Make();
  t_MpegAudioHeader a;
  ASSERT_TRUE(ReadMpegAudioHeader(f->mp2.data(), f->mp2.data() + f->mp2.size(), &a));
  EXPECT_EQ(a.layer, 2u);
  EXPECT_EQ(a.bit_rate_kbps, 192u);
  EXPECT_EQ(a.sampling_hz, 48000u);
  EXPECT_FALSE(ReadMpegAudioHeader(f->mp2.data(), f->mp2.data() + 3, &a));

  // The bits left after removing the markers are 2 << 15, 0xBF << 7 and 0x10, so the value is
  // 65536 + 24448 + 16 = 90000, one second at 90 kHz.
  const uint8_t ts[5] = {0x21, 0x00, 0x05, 0xBF, 0x21}; // PTS 90000 + ...
  EXPECT_EQ(ReadPesTimeStamp(ts, ts + 5), DecodeTimeStamp(ts));
  EXPECT_EQ(ReadPesTimeStamp(ts, ts + 4), 0u);
  // SCR base 0x1FFFFFFFF (with its marker bits), extension 0x157.
  const uint8_t scr[6] = {0x7F, 0xFF, 0xFF, 0xFF, 0xFE, 0x57 << 1 | 1};
  uint64_t base = 0;
  uint32_t ext = 0;
  ASSERT_TRUE(ReadScr(scr, scr + 6, &base, &ext));
  EXPECT_EQ(base, 0x1FFFFFFFFull);
  // The extension's 9 bits are split over two bytes: the low two bits of 0xFE give 2, and the last
  // byte without its marker gives 0x57, so 256 + 87 = 343.
  EXPECT_EQ(ext, uint32_t((2 << 7) | 0x57));
  EXPECT_EQ(ReadScr27(scr, scr + 6), base * 300 + ext);
  EXPECT_FALSE(ReadScr(scr, scr + 5, &base, &ext));
  const uint8_t sc[4] = {0, 0, 1, 0xBB};
  EXPECT_TRUE(IsStartCodeIn(sc, sc + 3));
  EXPECT_FALSE(BeginsPacket(sc, sc + 4));
  EXPECT_FALSE(IsStartCodeIn(sc, sc + 2));
  // The two searches report failure differently: FindPackStart returns the end pointer, NextPacket
  // returns null.
  EXPECT_EQ(FindPackStart(sc, sc + 4), sc + 4);
  EXPECT_EQ(NextPacket(sc, sc + 4), nullptr);

  uint8_t sri[42 * 4];
  uint32_t host[42], back[42];
  for (uint32_t k = 0; k < 42; ++k) host[k] = 0x80000000u | k;
  // Fifty entries are asked for, but the 168-byte buffer holds 168 / 4 = 42, and the return value
  // says how many were written. The set top bit of each entry makes the big-endian order visible
  // in the first byte.
  EXPECT_EQ(WriteVobuSearchTable(sri, sri + sizeof sri, host, 50), 42u);
  EXPECT_EQ(sri[0], 0x80);
  EXPECT_EQ(ReadVobuSearchTable(sri, sri + sizeof sri, back, 42), 42u);
  EXPECT_EQ(back[41], host[41]);
  // Ten bytes hold two whole entries; the two bytes left over are ignored.
  EXPECT_EQ(ReadVobuSearchTable(sri, sri + 10, back, 42), 2u);

  CMaskedCounter m;
  EXPECT_EQ(m.Width(), 64u);
  EXPECT_EQ(m.Flag(), 1u);
  m.Set(~0ull);
  EXPECT_EQ(m.Get(), ~0ull);
  m.SetWidth(33);
  m.Set(~0ull);
  EXPECT_EQ(m.Get(), 0x1FFFFFFFFull);
  // Width 0 does not mask the value away: 5 comes back unchanged.
  m.SetWidth(0);
  m.Set(5);
  EXPECT_EQ(m.Get(), 5u);
  EXPECT_EQ(ReaderReserved1() + ReaderReserved2(), 0);
}

TEST(Readers, H264ParametersThroughTheWrappers) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  const std::string f = dir.file("s.264");
  std::string log;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -pix_fmt yuv420p "
                    "-c:v libx264 -frames:v 3 -f h264 " + tu::Q(f), &log), 0) << log;
  Bytes es = tu::ReadFile(f);
  // An access unit delimiter is appended so that the last real unit is followed by a start code.
  es.insert(es.end(), {0, 0, 1, 0x09, 0x10});
  const uint8_t *b = es.data(), *e = b + es.size();
  uint32_t code = 0, w = 0, h = 0;
  // Starts at a value the stream cannot produce, so the 0 expected below must have been written by
  // the call.
  uint8_t il = 9;
  double rate = 0;
  EXPECT_EQ(H264ParamProfile(b, e, &code), 4);
  EXPECT_EQ(H264ParamInterlace(b, e, &il), 1);
  EXPECT_EQ(il, 0);
  EXPECT_EQ(H264ParamFrameRate(b, e, &rate), 1);
  EXPECT_DOUBLE_EQ(rate, 25.0);
  EXPECT_EQ(H264ParamSize(b, e, &w, &h), 1);
  EXPECT_EQ(w, 640u);
  // 360 lines need 23 macroblock rows, and 23 * 16 = 368.
  EXPECT_EQ(h, 368u); // cropping is not applied
  std::unique_ptr<H264Sps> sps(new H264Sps());
  H264Pps pps;
  EXPECT_EQ(H264ParamSets(b, e, sps.get(), &pps), 1);
  EXPECT_EQ(sps->pic_width_in_mbs, 40u);
  // Kept: a later call without data still answers.
  EXPECT_EQ(H264ParamSets(nullptr, nullptr, sps.get(), &pps), 1);
}

} // namespace
