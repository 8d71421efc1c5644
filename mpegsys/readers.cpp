/*
 * Reads packs, PES packets, MPEG video and audio headers and navigation tables in place from
 * caller-owned memory, using Fits to measure what is left before the end pointer. Queries on a
 * video stream rest on FindCode, which scans for a start code with enough bytes behind it, and on
 * ForPictures, which repeats that scan for picture starts. Queries over a run of packs go through
 * ForVideoPayloads, which steps by pack header and packet length and hands video payloads to a
 * callback. Returned pointers point into the caller's buffer and last no longer than it does.
 * H264ParamSets is the exception that keeps state: its first successful parse is held behind a
 * mutex.
 */
#include "mpegsys/readers.h"
#include "mpegsys/psutil.h"

#include <cstring>
#include <mutex>

namespace {

inline bool Fits(const uint8_t *p, const uint8_t *end, size_t n) {
  // The p <= end test must come before the subtraction, since a negative distance cast to size_t
  // would pass as a huge size.
  return p && end && p <= end && size_t(end - p) >= n;
}

// The first 00 00 01 id with id in [lo, hi] and need bytes from its start.
const uint8_t *FindCode(const uint8_t *b, const uint8_t *end, uint8_t lo, uint8_t hi, size_t need) {
  // need must be at least 4 because p[3] is read. A code too near the end to have need bytes is
  // not reported, so callers may read that far without checking again.
  if (!Fits(b, end, need)) return nullptr;
  for (const uint8_t *p = b; size_t(end - p) >= need; ++p)
    if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= lo && p[3] <= hi) return p;
  return nullptr;
}

// Calls fn(payload, payload_end) for every video packet of a run of packs;
// fn returns false to stop.
template <typename Fn> void ForVideoPayloads(const uint8_t *p, const uint8_t *end, bool from_video_pack, Fn fn) {
  // With from_video_pack set, packets are walked but not delivered until a pack turns up whose
  // first packet is video. From then on the flag stays set, whatever later packs begin with.
  bool started = !from_video_pack;
  while (Fits(p, end, 4)) {
    if (!IsStartCodePrefix(p)) {
      ++p;
      continue;
    }
    if (p[3] == 0xBA) {
      const uint8_t *q = AfterPackHeader(p, end);
      // Without a readable pack header the next packet's position is unknown, so the walk ends.
      if (!q) return;
      if (!started && Fits(q, end, 4) && IsVideoPacket(q)) started = true;
      p = q;
      continue;
    }
    // Codes below 0xBC have no packet length to jump by here, so the scan moves on one byte at a
    // time.
    if (p[3] < 0xBC) {
      ++p;
      continue;
    }
    const uint8_t *next = NextPacket(p, end);
    // A last packet that runs past end is still delivered, cut off at end, and the walk then
    // stops.
    const uint8_t *stop = next ? next : end;
    if (started && IsVideoPacket(p)) {
      const uint8_t *pay = PacketPayload(p, stop);
      if (pay && !fn(p, pay, stop)) return;
    }
    if (!next) return;
    p = next;
  }
}

// Kilobits per second, indexed by layer - 1 and then by the header's four-bit rate index. Indexes
// 0 and 15 give 0, meaning no usable rate.
const uint16_t kAudioRates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};
const uint32_t kAudioHz[4] = {44100, 48000, 32000, 0};

} // namespace

uint64_t ReadPesTimeStamp(const uint8_t *q, const uint8_t *end) {
  // A result of 0 can also be a genuine time stamp of zero, so callers that must tell the two
  // apart have to check the length themselves.
  return Fits(q, end, 5) ? DecodeTimeStamp(q) : 0;
}

bool ReadScr(const uint8_t *b, const uint8_t *end, uint64_t *base, uint32_t *ext) {
  if (!Fits(b, end, 6)) return false;
  // The base is gathered around marker bits, which are skipped and not checked. The bytes 44 00 04
  // 00 0C 03 give base 1 and extension 1, which ReadScr27 turns into 301.
  const uint64_t v = (uint64_t((b[0] >> 3) & 7) << 30) | (uint64_t(b[0] & 3) << 28) | (uint64_t(b[1]) << 20) |
                     (uint64_t(b[2] >> 3) << 15) | (uint64_t(b[2] & 3) << 13) | (uint64_t(b[3]) << 5) |
                     (b[4] >> 3);
  if (base) *base = v;
  if (ext) *ext = (uint32_t(b[4] & 3) << 7) | (b[5] >> 1);
  return true;
}

uint64_t ReadScr27(const uint8_t *q, const uint8_t *end) {
  uint64_t base = 0;
  uint32_t ext = 0;
  return ReadScr(q, end, &base, &ext) ? base * 300 + ext : 0;
}

const uint8_t *FindPackStart(const uint8_t *begin, const uint8_t *end) {
  // Failure is reported as end, not null, so callers must compare the result with end.
  if (!Fits(begin, end, 12)) return end;
  for (const uint8_t *p = begin; end - p >= 12; ++p)
    if (IsPackStartCode(p) && ((p[4] & 0xC0) == 0x40 || (p[4] & 0xF0) == 0x20)) return p;
  return end;
}

const uint8_t *AfterPackHeader(const uint8_t *pack, const uint8_t *end) {
  if (!Fits(pack, end, 14)) {
    // An MPEG-1 pack header is 12 bytes.
    if (!Fits(pack, end, 12) || !IsMpeg1PackHeader(pack)) return nullptr;
  }
  return SkipPackHeader(pack, end);
}

const uint8_t *ReadMpeg2PesHeader(const uint8_t *p, const uint8_t *end, t_PesHeader *h) {
  t_PesHeader r;
  if (!Fits(p, end, 9) || !IsStartCodePrefix(p) || !IsMpeg2PesHeader(p)) {
    if (h) *h = r;
    return nullptr;
  }
  // p[8] counts the optional bytes after the fixed nine. With p[8] = 5 the payload starts at p +
  // 14, which leaves room for a PTS and no DTS.
  const size_t hlen = 9u + p[8];
  if (!Fits(p, end, hlen)) {
    if (h) *h = r;
    return nullptr;
  }
  r.pts_dts_flags = p[7] >> 6;
  // The flags alone are not enough: the header must also be long enough to hold the field.
  // Otherwise the stamp stays at -1 although pts_dts_flags still shows what was announced.
  if ((r.pts_dts_flags & 2) && hlen >= 14) r.pts = int64_t(DecodeTimeStamp(p + 9));
  if (r.pts_dts_flags == 3 && hlen >= 19) r.dts = int64_t(DecodeTimeStamp(p + 14));
  r.payload = p + hlen;
  if (h) *h = r;
  return r.payload;
}

const uint8_t *ReadMpeg1PacketHeader(const uint8_t *p, const uint8_t *end, t_PesHeader *h) {
  t_PesHeader r;
  // Defaults go out first, so each early return below leaves the caller's record cleared.
  if (h) *h = r;
  if (!Fits(p, end, 7) || !IsStartCodePrefix(p)) return nullptr;
  const uint8_t *q = p + 6;
  // At most 16 stuffing bytes are skipped. One more 0xFF then matches none of the forms below and
  // the header is rejected.
  for (int k = 0; k < 16 && q < end && *q == 0xFF; ++k) ++q;
  if (q >= end) return nullptr;
  // The top bits 01 mark the two-byte STD buffer field, which sits before the time stamps.
  if ((*q & 0xC0) == 0x40) {
    q += 2;
    if (q >= end) return nullptr;
  }
  const uint32_t flags = *q >> 4;
  // The high nibble 2 means a PTS alone in 5 bytes, and 3 means PTS and DTS in 10. A header with
  // neither must be the single byte 0x0F.
  if (flags == 2 || flags == 3) {
    const size_t n = flags == 2 ? 5 : 10;
    if (!Fits(q, end, n)) return nullptr;
    r.pts_dts_flags = flags;
    r.pts = int64_t(DecodeTimeStamp(q));
    if (flags == 3) r.dts = int64_t(DecodeTimeStamp(q + 5));
    q += n;
  } else if (*q == 0x0F) {
    ++q;
  } else {
    return nullptr;
  }
  r.payload = q;
  if (h) *h = r;
  return q;
}

const uint8_t *PacketPayload(const uint8_t *p, const uint8_t *end) {
  if (!Fits(p, end, 7) || !IsStartCodePrefix(p)) return nullptr;
  const uint8_t *q = nullptr;
  if (p[3] == 0xBF) q = p + 7;
  else if (IsMpeg2PesHeader(p)) q = ReadMpeg2PesHeader(p, end, nullptr);
  else q = ReadMpeg1PacketHeader(p, end, nullptr);
  // A payload equal to end is allowed and means an empty one, so callers must test for it before
  // reading the first byte.
  return q && q <= end ? q : nullptr;
}

bool HasWellFormedTimeStamps(const uint8_t *p, const uint8_t *end) {
  if (!Fits(p, end, 7) || !IsStartCodePrefix(p)) return false;
  if (Fits(p, end, 9) && IsMpeg2PesHeader(p)) {
    const uint32_t flags = p[7] >> 6;
    // Flags 0 and 1 announce no PTS, so there is no prefix to compare. For 2 and 3 the high nibble
    // of the first stamp byte has to repeat the flags.
    if (flags <= 1) return true;
    return Fits(p, end, 10) && uint32_t(p[9] >> 4) == flags;
  }
  const uint8_t *q = p + 6;
  for (int k = 0; k < 16 && q < end && *q == 0xFF; ++k) ++q;
  if (q < end && (*q & 0xC0) == 0x40) q += 2;
  if (q >= end) return false;
  if ((*q >> 4) == 2 || *q == 0x0F) return true;
  // With both stamps present, the DTS five bytes on must carry its own prefix, 1.
  return (*q >> 4) == 3 && Fits(q, end, 6) && (q[5] >> 4) == 1;
}

bool IsMpegAudioPacketIn(const uint8_t *p, const uint8_t *end) { return Fits(p, end, 4) && IsAudioPacket(p); }

bool IsTimedVideoPacket(const uint8_t *p, const uint8_t *end) {
  if (!Fits(p, end, 4) || !IsVideoPacket(p)) return false;
  t_PesHeader h;
  // pts starts at -1, so a value of zero or more shows that a stamp was really read.
  if (Fits(p, end, 9) && IsMpeg2PesHeader(p)) return ReadMpeg2PesHeader(p, end, &h) && h.pts >= 0;
  return ReadMpeg1PacketHeader(p, end, &h) && h.pts >= 0;
}

bool IsAnyAudioPacket(const uint8_t *p, const uint8_t *end) {
  if (!Fits(p, end, 4)) return false;
  if (IsAudioPacket(p)) return true;
  if (!IsPrivateStream1Packet(p)) return false;
  const uint8_t *q = PacketPayload(p, end);
  // The first payload byte is the sub-stream id that tells audio from other private data, hence
  // the check that the payload is not empty.
  return q && q < end && IsPrivateAudioSubStream(0xBD, *q);
}

const uint8_t *NextPacket(const uint8_t *p, const uint8_t *end) {
  if (!Fits(p, end, 6)) return nullptr;
  // The big-endian length counts the bytes after the six-byte start. Length bytes 07 EC give 2028
  // + 6 = 2034. The result may equal end when the packet finishes exactly there.
  const size_t n = (size_t(p[4]) << 8 | p[5]) + 6;
  return Fits(p, end, n) ? p + n : nullptr;
}

bool IsStartCodeIn(const uint8_t *p, const uint8_t *end) { return Fits(p, end, 3) && IsStartCodePrefix(p); }
bool BeginsPacket(const uint8_t *p, const uint8_t *end) { return Fits(p, end, 4) && IsStartCodePrefix(p) && p[3] > 0xBB; }

const uint8_t *FindGop(const uint8_t *b, const uint8_t *end) { return FindCode(b, end, 0xB8, 0xB8, 8); }

int GopKind(const uint8_t *b, const uint8_t *end) {
  const uint8_t *g = FindGop(b, end);
  if (!g) return 0;
  return (g[7] & 0x40) ? 1 : 2;
}

bool GopTimeCode(const uint8_t *b, const uint8_t *end, t_GopTimeCode *tc) {
  const uint8_t *g = FindGop(b, end);
  if (!g || !tc) return false;
  // From the top, the bits are drop flag 1, hours 5, minutes 6, a marker 1, seconds 6 and pictures
  // 6. The bytes 04 08 00 00 read as one hour exactly. The bit just below, 0x40 of g[7], is the
  // one GopKind tests.
  const uint32_t v = (uint32_t(g[4]) << 24) | (uint32_t(g[5]) << 16) | (uint32_t(g[6]) << 8) | g[7];
  tc->drop_frame = v >> 31;
  tc->hours = (v >> 26) & 0x1F;
  tc->minutes = (v >> 20) & 0x3F;
  tc->seconds = (v >> 13) & 0x3F;
  tc->pictures = (v >> 7) & 0x3F;
  return true;
}

const uint8_t *FindClosedCaptions(const uint8_t *b, const uint8_t *end) {
  const uint8_t *g = FindGop(b, end);
  if (!g) return nullptr;
  static const uint8_t kCc[8] = {0, 0, 1, 0xB2, 0x43, 0x43, 0x01, 0xF8};
  // The search starts behind the group's start code and runs on to end, not just to the next
  // picture or group.
  for (const uint8_t *p = g + 4; Fits(p, end, 8); ++p)
    if (std::memcmp(p, kCc, 8) == 0) return p;
  return nullptr;
}

namespace {
// Picture starts with their coding type byte inside the data.
template <typename Fn> void ForPictures(const uint8_t *b, const uint8_t *end, Fn fn) {
  // FindCode returning null ends the loop. Stepping one byte past a hit is enough to keep it from
  // being found again, and asking for 6 bytes keeps p[5] in range.
  for (const uint8_t *p = b; (p = FindCode(p, end, 0x00, 0x00, 6)); ++p)
    if (!fn(p, int((p[5] >> 3) & 7))) return;
}
} // namespace

bool HasIPicture(const uint8_t *b, const uint8_t *end) {
  bool found = false;
  ForPictures(b, end, [&](const uint8_t *, int t) { return !(found = t == 1); });
  return found;
}

int FirstPictureType(const uint8_t *b, const uint8_t *end) {
  int type = 0;
  ForPictures(b, end, [&](const uint8_t *, int t) {
    // Only the first picture is looked at. A type outside 1 to 3 gives 0, the same answer as no
    // picture at all.
    type = t >= 1 && t <= 3 ? t : 0;
    return false;
  });
  return type;
}

void CountPictures(const uint8_t *b, const uint8_t *end, uint32_t *i, uint32_t *p, uint32_t *bb) {
  uint32_t n[4] = {};
  ForPictures(b, end, [&](const uint8_t *, int t) {
    if (t >= 1 && t <= 3) ++n[t];
    return true;
  });
  if (i) *i = n[1];
  if (p) *p = n[2];
  if (bb) *bb = n[3];
}

const uint8_t *FirstPictureStart(const uint8_t *b, const uint8_t *end) { return FindCode(b, end, 0x00, 0x00, 6); }

bool FirstPictureHasTemporalReferenceZero(const uint8_t *b, const uint8_t *end) {
  const uint8_t *p = FirstPictureStart(b, end);
  // The temporal reference is ten bits: all of p[4] and the top two of p[5].
  return p && ((uint32_t(p[4]) << 2) | (p[5] >> 6)) == 0;
}

bool ReadSequenceHeader(const uint8_t *b, const uint8_t *end, uint8_t record[11]) {
  const uint8_t *s = FindCode(b, end, 0xB3, 0xB3, 10);
  if (!s || !record) return false;
  // Ten bytes are copied and the eleventh is left zero. When no header is found the record is not
  // touched.
  std::memset(record, 0, 11);
  std::memcpy(record, s, 10);
  return true;
}

bool SequenceSize(const uint8_t *b, const uint8_t *end, uint32_t *w, uint32_t *h) {
  const uint8_t *s = FindCode(b, end, 0xB3, 0xB3, 7);
  if (!s) return false;
  // Both sizes are 12 bits and share the middle byte: 2D 01 E0 gives 0x2D0 = 720 wide and 0x1E0 =
  // 480 high.
  if (w) *w = (uint32_t(s[4]) << 4) | (s[5] >> 4);
  if (h) *h = (uint32_t(s[5] & 0x0F) << 8) | s[6];
  return true;
}

const uint8_t *FindSequenceEnd(const uint8_t *b, const uint8_t *end) { return FindCode(b, end, 0xB7, 0xB7, 4); }

uint32_t IPictureLength(const uint8_t *begin, const uint8_t *end) {
  uint32_t length = 0;
  bool counting = false, done = false;
  uint32_t tail = 0xFFFFFFFFu; // the last bytes seen, across packets
  ForVideoPayloads(begin, end, false, [&](const uint8_t *packet, const uint8_t *pay, const uint8_t *stop) {
    const uint8_t *from = pay;
    if (!counting) {
      if (!IsTimedVideoPacket(packet, stop)) return true;
      const uint8_t *i = nullptr;
      ForPictures(pay, stop, [&](const uint8_t *p, int t) {
        if (t == 1) i = p;
        return t != 1;
      });
      if (!i) return false;
      counting = true;
      // The picture's own start code is counted here as 4 bytes and placed in tail, as if the loop
      // below had read it.
      from = i + 4;
      length = 4;
      tail = 0x00000100u;
    }
    for (const uint8_t *p = from; p < stop; ++p) {
      // tail outlives the callback, so an ending start code split between two packets is still
      // recognised.
      tail = (tail << 8) | *p;
      ++length;
      const uint32_t code = tail;
      if ((code & 0xFFFFFF00u) == 0x100u && (code == 0x100u || code == 0x1B8u || code == 0x1B7u)) {
        // The four bytes of the ending code were counted on the way in and belong to the next
        // unit.
        length -= 4;
        done = true;
        return false;
      }
    }
    return true;
  });
  // Running out of data before an ending code gives 0, not a partial length.
  return done ? length : 0;
}

bool VobuPictureCensus(const uint8_t *begin, const uint8_t *end, t_VobuCensus *c) {
  if (!c) return false;
  *c = t_VobuCensus();
  bool any = false;
  uint32_t tail = 0xFFFFFFFFu;
  ForVideoPayloads(begin, end, true, [&](const uint8_t *, const uint8_t *pay, const uint8_t *stop) {
    any = true;
    // Start codes and the coding type byte may be cut by packet boundaries:
    // the type is read from the byte two places after the code.
    int pending = -1;
    for (const uint8_t *p = pay; p < stop; ++p) {
      if (pending >= 0 && --pending == 0) {
        const int t = (*p >> 3) & 7;
        if (t == 2) ++c->p;
        else if (t == 3) ++c->b;
        pending = -1;
      }
      tail = (tail << 8) | *p;
      // The i count goes up with sequence headers, not with pictures of type 1, which add to no
      // count.
      if (tail == 0x1B3u) ++c->i;
      else if (tail == 0x1B7u) c->sequence_end = true;
      else if (tail == 0x100u) pending = 2;
    }
    return true;
  });
  // True means that a video payload was seen, even if no count went up.
  return any;
}

bool ReadMpegAudioHeader(const uint8_t *b, const uint8_t *end, t_MpegAudioHeader *h) {
  if (!Fits(b, end, 4) || !h) return false;
  for (const uint8_t *p = b; end - p >= 4; ++p) {
    // Besides the sync bits, the ID bit 0x08 must be set, so only MPEG-1 audio headers match. The
    // scan moves on byte by byte until one does.
    if (p[0] != 0xFF || p[1] < 0xF0 || !(p[1] & 0x08)) continue;
    const uint32_t code = (p[1] >> 1) & 3;
    if (code == 0) continue;
    h->layer = 4 - code;
    h->bit_rate_kbps = kAudioRates[h->layer - 1][p[2] >> 4];
    h->sampling_hz = kAudioHz[(p[2] >> 2) & 3];
    h->mode = p[3] >> 6;
    h->mode_extension = (p[3] >> 4) & 3;
    h->emphasis = p[3] & 3;
    return true;
  }
  return false;
}

uint32_t ReadVobuSearchTable(const uint8_t *sri, const uint8_t *end, uint32_t *host, uint32_t count) {
  if (!sri || !host || !end || end < sri) return 0;
  uint32_t n = count < 42 ? count : 42;
  // Only whole entries count: with 10 bytes left, at most 2 are copied.
  if (uint64_t(end - sri) / 4 < n) n = uint32_t((end - sri) / 4);
  for (uint32_t i = 0; i < n; ++i) CopyReversed32(&host[i], sri + 4 * i);
  return n;
}

uint32_t WriteVobuSearchTable(uint8_t *sri, const uint8_t *end, const uint32_t *host, uint32_t count) {
  if (!sri || !host || !end || end < sri) return 0;
  uint32_t n = count < 42 ? count : 42;
  if (uint64_t(end - sri) / 4 < n) n = uint32_t((end - sri) / 4);
  for (uint32_t i = 0; i < n; ++i) CopyReversed32(sri + 4 * i, &host[i]);
  return n;
}

int H264ParamProfile(const uint8_t *b, const uint8_t *e, uint32_t *code) { return H264GetProfile(b, e, code); }
int H264ParamInterlace(const uint8_t *b, const uint8_t *e, uint8_t *il) { return H264GetInterlace(b, e, il); }
int H264ParamFrameRate(const uint8_t *b, const uint8_t *e, double *rate) { return H264GetFrameRate(b, e, rate); }
int H264ParamSize(const uint8_t *b, const uint8_t *e, uint32_t *w, uint32_t *h) {
  return H264GetResolution(b, e, w, h);
}

int H264ParamSets(const uint8_t *b, const uint8_t *e, H264Sps *sps, H264Pps *pps) {
  static std::mutex lock;
  static H264Sps kept_sps;
  static H264Pps kept_pps;
  static bool known = false;
  std::lock_guard<std::mutex> g(lock);
  if (!known) {
    H264Slice slice;
    // After the first success b and e are ignored and each later call gets the kept sets. A failed
    // parse leaves known false, so the next call tries again with its own data.
    known = H264ParseHeaders(b, e, &kept_sps, &kept_pps, &slice) == 1;
  }
  if (!known) return 0;
  if (sps) *sps = kept_sps;
  if (pps) {
    // The slice group table stays with the kept record.
    uint32_t *own = pps->slice_group_id;
    // The caller's old table is freed before being overwritten, so pps must arrive initialised,
    // with slice_group_id either null or from new[].
    delete[] own;
    std::memcpy(static_cast<void *>(pps), &kept_pps, sizeof *pps);
    // The raw copy also duplicated the kept pointer. Clearing it leaves one owner and prevents a
    // double delete.
    pps->slice_group_id = nullptr;
  }
  return 1;
}

int ReaderReserved1() { return 0; }
int ReaderReserved2() { return 0; }
