// Program-stream predicates, the pack and packet readers, the MPEG video and
// audio header readers, and the navigation-pack readers, on exact-size
// buffers so that a read past the end is seen.
#include "mpegsys/navpack.h"
#include "mpegsys/psutil.h"
#include "mpegsys/readers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// The predicates that take only a start read at most nine bytes; they are
// called where at least that many are there, as their callers do.
void Predicates(const uint8_t *p) {
  volatile int sink = IsStartCodePrefix(p) + IsPackHeader(p) + IsPackStartCode(p) +
                      IsSystemHeader(p) + IsMpeg1PackHeader(p) + IsMpeg2PackHeader(p) +
                      IsPesStartCode(p) + IsPaddingPacket(p) + IsPrivateStream2Packet(p) +
                      IsAudioPacket(p) + IsVideoPacket(p) + IsPrivateStream1Packet(p) +
                      IsMpeg1Pes(p) + IsMpeg2Pes(p) + IsMpeg1PesWithPayload(p) +
                      IsMpeg2PesWithHeader(p) + IsMpeg2PesWithoutHeader(p) + IsMpeg2PesHeader(p) +
                      int(GetStreamIdByte(p));
  (void)sink;
}

void Walk(const uint8_t *b, const uint8_t *e) {
  // Packets one after another, as the readers of a recorded stream go.
  int steps = 0;
  for (const uint8_t *p = FindPackStart(b, e); p && p < e && steps < 4096; ++steps) {
    const uint8_t *q = AfterPackHeader(p, e);
    if (!q) break;
    while (q && q < e && steps++ < 4096) {
      t_PesHeader h;
      ReadMpeg2PesHeader(q, e, &h);
      ReadMpeg1PacketHeader(q, e, &h);
      PacketPayload(q, e);
      HasWellFormedTimeStamps(q, e);
      IsMpegAudioPacketIn(q, e);
      IsTimedVideoPacket(q, e);
      IsAnyAudioPacket(q, e);
      IsStartCodeIn(q, e);
      BeginsPacket(q, e);
      GetPesPacketLength(q, e);
      t_TimeStamp ts;
      ParseMpeg1PesHeader(q, e, &ts);
      ParseMpeg2PesHeader(q, e, &ts);
      const uint8_t *n = NextPacket(q, e);
      if (!n || n <= q) break;
      q = n;
    }
    const uint8_t *next = FindPackStart(p + 1, e);
    if (next <= p) break;
    p = next;
  }
  for (const uint8_t *p = b; p < e;) {
    const uint8_t *s = FindStartCodePrefix(p, e);
    if (!s || s >= e) break;
    SkipPackHeader(s, e);
    SkipPesPacket(s, e);
    p = s + 1;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  const uint8_t *b = buf.data(), *e = b + buf.size();
  // The predicates look at a start code and what follows it: they are tried
  // wherever a start code could begin, and at every place near either end
  // of the buffer where a read past its nine bytes would be seen.
  for (size_t i = 0, codes = 0; i + 9 <= size; ++i)
    if (i < 16 || i + 9 + 16 > size || (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && codes++ < 256))
      Predicates(b + i);
  Walk(b, e);

  uint64_t base = 0;
  uint32_t ext = 0;
  ReadPesTimeStamp(b, e);
  ReadScr(b, e, &base, &ext);
  ReadScr27(b, e);

  t_GopTimeCode tc;
  FindGop(b, e);
  GopKind(b, e);
  GopTimeCode(b, e, &tc);
  FindClosedCaptions(b, e);
  HasIPicture(b, e);
  FirstPictureType(b, e);
  uint32_t ni = 0, np = 0, nb = 0;
  CountPictures(b, e, &ni, &np, &nb);
  FirstPictureStart(b, e);
  FirstPictureHasTemporalReferenceZero(b, e);
  uint8_t record[11];
  ReadSequenceHeader(b, e, record);
  uint32_t w = 0, h = 0;
  SequenceSize(b, e, &w, &h);
  FindSequenceEnd(b, e);
  IPictureLength(b, e);
  t_VobuCensus census;
  VobuPictureCensus(b, e, &census);
  t_MpegAudioHeader ah;
  ReadMpegAudioHeader(b, e, &ah);

  uint32_t table[42];
  ReadVobuSearchTable(b, e, table, 42);
  FindNavSubstream(b, e, 0);
  FindNavSubstream(b, e, 1);
  if (size <= 0xFFFFFFFFu) FindVobuSearchTable(buf.data(), uint32_t(size));
  return 0;
}
