// judge: ffmpeg ffprobe
// The transport-stream packet reassembler on ffmpeg's transport streams
// (whole PES packets equal to what ffmpeg extracts, the first program with
// video chosen, map sections spanning packets), and the demultiplexer's
// bound checks and time rules on hand-made packets.
#include "mpegsys/GEItdemux.h"
#include "mpegsys/GMItdemux.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A caller that follows the first video and the first audio PID reported to it. PID 0 can stand
// for "none yet" because it is reserved for the association table and cannot carry an elementary
// stream.
class Reassembler : public CGMItdemux {
public:
  int Reserved() override { return 0; }
  int32_t OnStreamType(uint8_t type, uint16_t pid) override {
    // Recorded before the filters below, so the tests can see repeated reports and types that
    // neither record follows.
    reported.push_back({type, pid});
    if ((type == 1 || type == 2) && video.pid == 0) video.pid = pid;
    if ((type == 3 || type == 4 || type == 0x81) && audio.pid == 0) audio.pid = pid;
    return 1;
  }
  std::vector<t_TsStream> reported;
  t_TsOutput video, audio;
};

// Walks PES packets back-to-back in one result and appends their payloads.
bool AppendPayloads(const uint8_t *p, size_t n, Bytes *es) {
  // Nine bytes is the fixed part of an MPEG-2 PES header, and the last of them gives the length of
  // the optional part. The buffer must hold exactly one packet, since everything behind the header
  // is taken as payload.
  if (n < 9 || p[0] || p[1] || p[2] != 1) return false;
  // With a PTS alone p[8] is 5 and the payload starts at 14; with PTS and DTS it is 10 and the
  // payload starts at 19. A header that ends exactly at n is accepted and adds nothing.
  const size_t h = 9 + p[8];
  if (h > n) return false;
  es->insert(es->end(), p + h, p + n);
  return true;
}

struct Outcome {
  Bytes video_es, audio_es, video_raw;
  int video_pes = 0, audio_pes = 0;
  bool bad = false;
};

// Runs a whole stream through both records and collects what comes out. The records point into vb
// and ab, which end with this call, so afterwards only the tables, counts and reports of the
// reassembler may be read.
void Drive(Reassembler *r, const Bytes &ts, uint32_t capacity, Outcome *out) {
  Bytes vb(capacity), ab(capacity);
  r->video.buffer = vb.data();
  r->video.capacity = capacity;
  r->audio.buffer = ab.data();
  r->audio.capacity = capacity;
  auto take = [&](t_TsOutput *o, int32_t n, bool video) {
    if (n <= 0) return;
    if (video) out->video_raw.insert(out->video_raw.end(), o->buffer, o->buffer + n);
    // A small buffer hands out parts, and a later part of a packet has no header to parse, so just
    // the raw bytes are kept. The tests use 1 << 20, which passes this limit, and 4096, which does
    // not.
    if (capacity < 1000000) return;
    if (!AppendPayloads(o->buffer, size_t(n), video ? &out->video_es : &out->audio_es)) out->bad = true;
    (video ? out->video_pes : out->audio_pes)++;
  };
  // The input must start on a packet border, as no search for the sync byte is done here. An
  // incomplete packet at the end is ignored.
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    // Both records see every packet, as a caller following two PIDs would.
    take(&r->video, r->ProcessPacket(ts.data() + i, &r->video), true);
    take(&r->audio, r->ProcessPacket(ts.data() + i, &r->audio), false);
  }
  // The last PES packets may have no following packet start to end them, so what is still gathered
  // is fetched here. Without this step the tail of both streams would be missing from the
  // comparison.
  take(&r->video, r->Flush(&r->video), true);
  take(&r->audio, r->Flush(&r->audio), false);
}

// Copies one stream into a raw file and returns its path, or an empty string when ffmpeg fails.
// The file is named by format alone, so a second call with the same format and directory
// overwrites the first, and the path is good only while dir exists.
std::string Extract(const std::string &ts, const std::string &sel, const std::string &fmt,
                    const tu::TempDir &dir) {
  const std::string f = dir.file("x." + fmt);
  std::string log;
  if (tu::Run("ffmpeg -nostdin -v error -y -i " + tu::Q(ts) + " -map 0:" + sel + " -c copy -f " +
                  fmt + " " + tu::Q(f),
              &log) != 0)
    return "";
  return f;
}

TEST(Reassembler, MultiProgramPicksTheFirstWithVideoAndPesPacketsComeOutWhole) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir dir;
  const std::string ts = dir.file("mp.ts");
  std::string log;
  // Program 1 is radio only; program 2 carries video and audio.
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=300:sample_rate=48000 "
                    "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                    "sine=frequency=500:sample_rate=48000 -t 4 -map 0:a -map 1:v -map 2:a "
                    "-c:v mpeg2video -b:v 5M -g 12 -bf 2 -c:a mp2 -b:a 192k "
                    "-program title=radio:st=0 -program title=tv:st=1:st=2 -f mpegts " +
                        tu::Q(ts),
                    &log),
            0)
      << log;
  const Bytes file = tu::ReadFile(ts);
  const std::string v = Extract(ts, "1", "mpeg2video", dir);
  ASSERT_FALSE(v.empty());
  const Bytes vref = tu::ReadFile(v);
  const std::string a = dir.file("a.mp2");
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -i " + tu::Q(ts) + " -map 0:2 -c copy -f mp2 " + tu::Q(a), &log), 0);
  const Bytes aref = tu::ReadFile(a);

  Reassembler r;
  Outcome run;
  Drive(&r, file, 1 << 20, &run);
  EXPECT_EQ(r.ProgramCount(), 2);
  // Program indexes count from 0, so index 1 is the second program, the one with video.
  EXPECT_EQ(r.CurrentProgram(), 1);
  ASSERT_TRUE(r.GetProgram(1)->chosen);
  EXPECT_FALSE(r.GetProgram(0)->chosen);
  EXPECT_EQ(r.GetProgram(1)->stream_count, 2);
  EXPECT_EQ(r.GetProgram(1)->audio_count, 1);
  // The chosen program's types, each once: MPEG-2 video and MPEG-1 audio.
  ASSERT_EQ(r.reported.size(), 2u);
  EXPECT_EQ(r.reported[0].type, 2);
  EXPECT_EQ(r.reported[1].type, 3);
  EXPECT_FALSE(run.bad);
  EXPECT_TRUE(run.video_es == vref) << run.video_es.size() << " vs " << vref.size();
  EXPECT_TRUE(run.audio_es == aref) << run.audio_es.size() << " vs " << aref.size();
  // Four seconds at 25 pictures per second make 100 pictures; the bound leaves some room below
  // that.
  EXPECT_GT(run.video_pes, 90);
  EXPECT_TRUE(r.GetProgram(1)->pcr_seen);
  EXPECT_GT(r.GetProgram(1)->last_pcr, r.GetProgram(1)->first_pcr);

  // A small buffer hands the same bytes out in parts.
  Reassembler small;
  Outcome parts;
  Drive(&small, file, 4096, &parts);
  EXPECT_TRUE(parts.video_raw == run.video_raw);
}

TEST(Reassembler, MapSpanningTwoPacketsIsAssembled) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  tu::TempDir dir;
  const std::string ts = dir.file("big.ts");
  const std::string mp2 = dir.file("s.mp2");
  std::string log;
  // The audio is encoded once and then copied into the 30 streams, which spares 30 encodings.
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000 -t 1 -c:a mp2 " + tu::Q(mp2), &log), 0);
  // 30 audio streams with language descriptors: the map is over 300 bytes.
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -i " +
                    tu::Q(mp2) + " -t 1 -map 0:v";
  // In the map an entry takes 5 bytes and its language descriptor 6 more, so 30 audio streams need
  // 330 bytes, more than the 184 a packet can carry.
  for (int k = 0; k < 30; ++k) cmd += " -map 1:a -metadata:s:a:" + std::to_string(k) + " language=eng";
  cmd += " -c:v mpeg2video -c:a copy -f mpegts " + tu::Q(ts);
  ASSERT_EQ(tu::Run(cmd, &log), 0) << log;
  std::string pids;
  tu::Run("ffprobe -v error -show_entries stream=id -of csv=p=0 " + tu::Q(ts), &pids);
  std::vector<int> want;
  std::istringstream in(pids);
  std::string line;
  // ffprobe can list a stream under its program and again by itself, so repeated PIDs are dropped.
  // The order of first appearance is kept because the map's entries are compared one by one.
  while (std::getline(in, line))
    if (!line.empty() && std::find(want.begin(), want.end(), std::stoi(line, nullptr, 16)) == want.end())
      want.push_back(std::stoi(line, nullptr, 16));
  ASSERT_EQ(want.size(), 31u);

  const Bytes file = tu::ReadFile(ts);
  // The map's first packet must not hold the whole section.
  bool spans = false;
  for (size_t i = 0; i + 188 <= file.size(); i += 188) {
    const uint8_t *p = &file[i];
    // Looks for the first packet on PID 0x1000, ffmpeg's default for the first map, that has the
    // payload start bit set.
    if (((p[1] & 0x1F) << 8 | p[2]) == 0x1000 && (p[1] & 0x40)) {
      // Of the 184 payload bytes one is the pointer field and three run up to the end of the
      // section length, which leaves 180. A longer section has to continue in another packet.
      spans = (((p[6] & 0x0F) << 8) | p[7]) > 180;
      break;
    }
  }
  ASSERT_TRUE(spans);
  Reassembler r;
  Outcome run;
  Drive(&r, file, 1 << 20, &run);
  CGMItdemux::Program *pr = r.GetProgram(0);
  ASSERT_EQ(pr->stream_count, 31);
  // Besides the PIDs this checks their order, which would break if the second packet's part were
  // joined at the wrong place.
  for (int k = 0; k < 31; ++k) EXPECT_EQ(pr->streams[k].pid, want[size_t(k)]) << k;
  EXPECT_EQ(pr->audio_count, 30);
  EXPECT_TRUE(pr->multi_audio);
  EXPECT_TRUE(pr->chosen);
  // The same version again is not read again: two types, reported once.
  EXPECT_EQ(r.reported.size(), 2u);
}

// ------------------------------------------------- hand-made packets

struct Ts {
  Bytes b;
  uint8_t cc[8192] = {};
  // Appends one 188-byte packet. With af at -1 the adaptation field is sized to fit the payload;
  // another value is written as its length as given, even an impossible one. Payload beyond the
  // room left is dropped, so callers split long data themselves.
  void Packet(uint16_t pid, bool start, const Bytes &payload, int af = -1) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    size_t room = 184;
    size_t pos = 4;
    int aflen = af;
    // A short payload is pushed to the end of the packet by an adaptation field. Nine bytes give a
    // length of 174, so the payload starts at 5 + 174 = 179 and fills the last nine bytes. With
    // 183 bytes the length is 0, and with 184 no field is needed.
    if (aflen < 0 && payload.size() < 184) aflen = int(183 - payload.size());
    if (aflen >= 0) {
      p[3] = 0x30;
      p[4] = uint8_t(aflen);
      // A field of length 0 consists of its length byte alone, so there is no flags byte to clear.
      if (aflen > 0) p[5] = 0;
      pos = 5 + size_t(aflen);
      // An oversized length such as 200 puts pos at 205, behind the packet. Room 0 then keeps the
      // copy loop from writing there.
      room = pos <= 188 ? 188 - pos : 0;
    } else {
      p[3] = 0x10;
    }
    // The counter field has four bits. The byte counter wraps at 256, a multiple of 16, so the low
    // bits run on without a break.
    p[3] |= cc[pid]++ & 0x0F;
    for (size_t i = 0; i < room && i < payload.size(); ++i) p[pos + i] = payload[i];
    b.insert(b.end(), p.begin(), p.end());
  }
  // Returns a section with the pointer byte in front, ready to be a payload. The byte 0xC1 means
  // version 0, currently valid.
  static Bytes Section(uint8_t table, uint16_t id, const Bytes &body) {
    Bytes s = {0x00, table, 0, 0, uint8_t(id >> 8), uint8_t(id), 0xC1, 0, 0};
    s.insert(s.end(), body.begin(), body.end());
    // The 4 taken off are the pointer byte, the table id and the two length bytes; the 4 added are
    // the CRC still to come. An association table with one program has s.size() 13 here, so its
    // length is 13.
    const size_t len = s.size() - 4 + 4; // after the length field, CRC included
    s[2] = uint8_t(0xB0 | (len >> 8));
    s[3] = uint8_t(len);
    s.insert(s.end(), {0, 0, 0, 0}); // CRC: not checked
    return s;
  }
  void Pat(uint16_t pmt, uint8_t version = 0) {
    Bytes s = Section(0, 1, {0, 1, uint8_t(0xE0 | (pmt >> 8)), uint8_t(pmt)});
    // The version sits in bits 1 to 5, so version 1 gives 0xC3. The index is 6 and not 5 because
    // of the pointer byte in front.
    s[6] = uint8_t(0xC1 | (version << 1));
    Packet(0, true, s);
  }
  void Pmt(uint16_t pmt, std::vector<std::pair<uint8_t, uint16_t>> es) {
    // PID 0x100 for the clock reference and a program info length of zero, so the stream entries
    // follow at once.
    Bytes body = {0xE1, 0x00, 0xF0, 0x00};
    // Five bytes per stream: the type, the PID under three reserved bits and an empty descriptor
    // list. The whole section must fit one packet, as it is not split.
    for (auto &e : es) body.insert(body.end(), {e.first, uint8_t(0xE0 | (e.second >> 8)), uint8_t(e.second), 0xF0, 0});
    Packet(pmt, true, Section(2, 1, body));
  }
  // Writes one PES packet with its length field at 0, meaning unspecified. A negative PTS leaves
  // the time stamp out: the flags and the optional header length are then 0.
  void Pes(uint16_t pid, uint8_t id, int64_t pts, const Bytes &es) {
    Bytes p = {0, 0, 1, id, 0, 0, 0x80, uint8_t(pts >= 0 ? 0x80 : 0), uint8_t(pts >= 0 ? 5 : 0)};
    // The 33 bits are split into 3, 15 and 15, each group closed by a marker bit. A PTS of 90000
    // becomes 21 00 05 BF 21 in hex.
    if (pts >= 0)
      p.insert(p.end(), {uint8_t(0x21 | ((pts >> 29) & 0x0E)), uint8_t(pts >> 22), uint8_t(((pts >> 14) & 0xFE) | 1),
                         uint8_t(pts >> 7), uint8_t(((pts << 1) & 0xFE) | 1)});
    p.insert(p.end(), es.begin(), es.end());
    // Only the first piece carries the start bit, which is what marks the beginning of a PES
    // packet.
    for (size_t i = 0; i < p.size(); i += 184)
      Packet(pid, i == 0, Bytes(p.begin() + long(i), p.begin() + long(std::min(p.size(), i + 184))));
  }
};

class Sink : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    // One entry per block, with -1 for a block without a time, so a test can check how packets
    // were joined as well as their times.
    times.push_back(d->flags & 1 ? int64_t(d->pts) : -1);
    es.insert(es.end(), d->data, d->data + d->length);
    return 0;
  }
  int32_t Control(CGEIcontrol *) override { return 0; }
  std::vector<int64_t> times;
  Bytes es;
};

// Passes the whole stream as a single block and then signals its end, after which the sinks can be
// checked.
void Feed(CGEItdemux *d, const Bytes &b) {
  CGEIdata blk;
  blk.data = const_cast<uint8_t *>(b.data());
  blk.length = blk.size = uint32_t(b.size());
  d->Input(&blk);
  blk.data = nullptr;
  blk.size = 0;
  CGEIcontrol eos(GEI_CTRL_EOS);
  d->Control(&eos);
}

TEST(Demux, TimeJumpKeepsTimesContinuousAndPesWithoutPtsJoinsTheBlock) {
  Ts t;
  t.Pat(0x100);
  t.Pmt(0x100, {{3, 0x101}});
  t.Pes(0x101, 0xC0, 90000, {1, 2, 3});
  t.Pes(0x101, 0xC0, -1, {4, 5});
  t.Pes(0x101, 0xC0, 90000 + 3600, {6});
  // Bytes 6 and 7 are 10 s apart by their PTS although nothing lies between them in the stream.
  t.Pes(0x101, 0xC0, 90000 + 3600 + 10 * 90000, {7}); // a 10 s jump
  t.Pes(0x101, 0xC0, 90000 + 7200 + 10 * 90000, {8});
  CGEItdemux d;
  Sink s;
  ASSERT_EQ(d.AddOutput(&s, GEITD_KIND_AUDIO, 0), 0);
  Feed(&d, t.b);
  EXPECT_EQ(s.es, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // PTS 90000 becomes 0, and 3600 ticks later is 400000. The block after the jump repeats 400000
  // instead of leaping ahead, and the next one, another 3600 ticks on, continues at 800000. There
  // are four entries for five packets because bytes 4 and 5 joined the first block.
  EXPECT_EQ(s.times, (std::vector<int64_t>{0, 400000, 400000, 800000}));
}

TEST(Demux, VideoWaitsForASequenceHeaderAndGarbageIsSkipped) {
  Ts t;
  // The stray 0x47 is at offset 2, so a second sync byte would be due at 190. That place lies in
  // the CRC of the association table and holds 0.
  t.b = {0x12, 0x34, 0x47, 0x00}; // garbage, a false sync among it
  t.Pat(0x100);
  t.Pmt(0x100, {{2, 0x101}});
  // Start code 0x00 opens a picture. No sequence header has come before it, so a decoder could not
  // use it and its bytes must not appear in the output.
  t.Pes(0x101, 0xE0, 9000, {0, 0, 1, 0x00, 9, 9});
  // Two stray bytes between packets shift the 188-byte grid, so the sync has to be found again in
  // mid-stream.
  t.b.insert(t.b.end(), {0x00, 0x11});
  t.Pes(0x101, 0xE0, 12600, {0, 0, 1, 0xB3, 1});
  t.Pes(0x101, 0xE0, 16200, {0, 0, 1, 0x00, 2});
  CGEItdemux d;
  Sink s;
  ASSERT_EQ(d.AddOutput(&s, GEITD_KIND_VIDEO, 0), 0);
  Feed(&d, t.b);
  EXPECT_EQ(s.es, (Bytes{0, 0, 1, 0xB3, 1, 0, 0, 1, 0x00, 2}));
  ASSERT_EQ(s.times.size(), 2u);
  // Only the difference is compared, so the check holds whichever packet set the time base: 16200
  // - 12600 = 3600 ticks.
  EXPECT_EQ(s.times[1] - s.times[0], 400000); // 40 ms
}

TEST(Demux, NewAssociationTableWithAnotherMapResets) {
  Ts t;
  t.Pat(0x100);
  t.Pmt(0x100, {{3, 0x101}});
  t.Pes(0x101, 0xC0, 9000, {1});
  // Both the version and the map PID change here. The continuity counter of PID 0 has moved on as
  // well, so the packet cannot be taken for a repeat of the first one.
  t.Pat(0x200, 1);
  t.Pes(0x101, 0xC0, 9000, {2}); // no map yet for the new program: dropped
  t.Pmt(0x200, {{3, 0x201}});
  t.Pes(0x201, 0xC0, 9000 + 900, {3});
  CGEItdemux d;
  Sink s;
  ASSERT_EQ(d.AddOutput(&s, GEITD_KIND_AUDIO, 0), 0);
  Feed(&d, t.b);
  // The PIDs come from the second pair of tables, which shows that the new map was searched for
  // and the output attached anew.
  EXPECT_EQ(d.PmtPid(), 0x200);
  EXPECT_EQ(d.OutputPid(0), 0x201);
  // The first block was emptied by the reset; the third survives.
  EXPECT_EQ(s.es, (Bytes{3}));
}

TEST(Demux, LengthsThatOverrunThePacketAreRefused) {
  // Section lengths, pointer fields, adaptation fields and program info
  // lengths that claim more than the packet holds change nothing.
  std::mt19937 rng(7);
  // The rounds hold no expectation on the output: one passes by running to its end. The fixed seed
  // lets a failing round be reproduced.
  for (int round = 0; round < 2000; ++round) {
    Ts t;
    t.Pat(0x100);
    t.Pmt(0x100, {{3, 0x101}, {2, 0x102}});
    t.Pes(0x101, 0xC0, 9000, Bytes(300, 5));
    Bytes &b = t.b;
    // The stream is four packets, 752 bytes, and any of them can be hit, so sync bytes, PIDs,
    // flags and lengths are all damaged at some point.
    for (int k = 0; k < 6; ++k) b[rng() % b.size()] = uint8_t(rng());
    CGEItdemux d;
    Sink s1, s2;
    d.AddOutput(&s1, GEITD_KIND_AUDIO, 0);
    d.AddOutput(&s2, GEITD_KIND_VIDEO, 0);
    Feed(&d, b);
    Reassembler r;
    Outcome run;
    // At this capacity Drive does not parse the PES headers, which damaged bytes could make
    // invalid.
    Drive(&r, b, 4096, &run);
  }
  Ts t;
  // The four payload bytes are the last of the packet, with the pointer at offset 184. Its value
  // 183 leads to 185 + 183 = 368, far past 188.
  t.Packet(0, true, {0xB7, 0x00, 0xB0, 0x0D}); // pointer beyond the packet
  t.Packet(0, true, {0x00, 0x00, 0xBF, 0xFF}); // section length 4095
  t.Packet(0x100, true, {0}, 200);             // adaptation field too long
  CGEItdemux d;
  Feed(&d, t.b);
  EXPECT_EQ(d.PmtPid(), 0);
  // The state is still 1, while a stream with both tables read ends at 2.
  EXPECT_EQ(d.TableState(), 1);
}

TEST(Demux, OutputsAndParameters) {
  CGEItdemux d;
  Sink s[6];
  // Five outputs are accepted, one of kind 0 and four of kind 1, and the sixth is refused. Several
  // outputs may share a kind.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(d.AddOutput(&s[k], k == 0 ? 0 : 1, 0), 0);
  EXPECT_EQ(d.AddOutput(&s[5], 1, 0), -1);
  EXPECT_EQ(d.RemoveOutput(0xBD, 0), -1);
  // The removals take away one output per call, so the four of kind 1 need four calls and a fifth
  // finds none.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(d.RemoveOutput(1, 0), 0);
  EXPECT_EQ(d.RemoveOutput(1, 0), -1);
  // Lack of room is not the reason for this refusal, as one output is left; the same call with 0
  // as the last argument succeeds.
  EXPECT_EQ(d.AddOutput(&s[5], 1, 1), -1);
  EXPECT_EQ(d.AddOutput(&s[5], 1, 0), 0);
  uint32_t v = 0;
  EXPECT_EQ(d.SetParam(GEITD_PARAM_AUDIO_PID, 0x44), 0);
  // The call reports success although the mode does not change yet, so a caller has to read the
  // value back to learn whether it took effect.
  EXPECT_EQ(d.SetParam(GEITD_PARAM_MANUAL, 1), 0);
  EXPECT_EQ(d.GetParam(GEITD_PARAM_MANUAL, &v), 0);
  EXPECT_EQ(v, 0u); // the video PID is still missing
  EXPECT_EQ(d.SetParam(GEITD_PARAM_VIDEO_PID, 0x45), 0);
  EXPECT_EQ(d.SetParam(GEITD_PARAM_MANUAL, 1), 0);
  EXPECT_EQ(d.GetParam(GEITD_PARAM_MANUAL, &v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(d.GetParam(GEITD_PARAM_VIDEO_PID, &v), 0);
  EXPECT_EQ(v, 0x45u);
  EXPECT_EQ(d.SetParam(0x999, 1), -1);
  EXPECT_EQ(d.GetParam(0x999, &v), -1);
  uint16_t a = 0, vp = 0;
  d.GetPids(&a, &vp, 0);
  EXPECT_EQ(vp, 0x45);
}

TEST(Time, UnitsAndComparisons) {
  CGMItime t(CGMItime::kUnit90kHz, 90000);
  // The value is held in 100 ns units, so 90000 ticks, one second, are 10000000.
  EXPECT_EQ(t.Value(), 10000000);
  int64_t v = 0;
  EXPECT_EQ(t.Get(CGMItime::kUnitMs, &v), 0);
  EXPECT_EQ(v, 1000);
  EXPECT_EQ(t.Get(CGMItime::kUnit90kHz, &v), 0);
  EXPECT_EQ(v, 90000);
  CGMItime u;
  // A unit that is not known returns 1 and leaves the value at 0.
  EXPECT_EQ(u.Set(7, 5), 1);
  EXPECT_EQ(u.Value(), 0);
  EXPECT_EQ(u.Get(7, &v), 1);
  // One tick is 111.1 units and is cut to 111.
  EXPECT_EQ(CGMItime(CGMItime::kUnit90kHz, 1).Value(), 111);
  u.Set(CGMItime::kUnitMs, 1);
  t -= u;
  // One millisecond is 10000 units, so 10000000 becomes 9990000, and adding u again restores it.
  EXPECT_EQ(t.Value(), 9990000);
  t += u;
  EXPECT_TRUE(t > u && u < t && t >= t && t <= t && t == t && t != u);
}

} // namespace
