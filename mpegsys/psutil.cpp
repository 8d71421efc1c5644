/*
 * Classifies program stream data by reading a few bytes in place, with no state and no allocation.
 * The tests that take only a pointer do no bounds check: the caller vouches for four bytes, five
 * where the pack version is told, seven where the PES version is. Functions that take an end
 * pointer check it first and report short data as null, -1, 0 or false. Pack inspection chains
 * them: step over the pack header, read the first packet's stream and sub-stream ids, then match
 * those against the id classes.
 */
#include "mpegsys/psutil.h"

#include <cstring>

bool IsStartCodePrefix(const uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }
bool IsPackHeader(const uint8_t *p) { return IsStartCodePrefix(p) && p[3] == 0xBA; }
bool IsPackStartCode(const uint8_t *p) {
  return p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01 && p[3] == 0xBA;
}
bool IsSystemHeader(const uint8_t *p) { return IsStartCodePrefix(p) && p[3] == 0xBB; }
// The bits behind the start code tell the versions apart: 0010 opens an MPEG-1 pack header, 01 an
// MPEG-2 one.
bool IsMpeg1PackHeader(const uint8_t *p) { return IsPackHeader(p) && (p[4] & 0xF0) == 0x20; }
bool IsMpeg2PackHeader(const uint8_t *p) { return IsPackHeader(p) && (p[4] & 0xC0) == 0x40; }
bool IsPesStartCode(const uint8_t *p) { return IsStartCodePrefix(p) && p[3] > 0xBB; }
bool IsPaddingPacket(const uint8_t *p) { return IsStartCodePrefix(p) && p[3] == 0xBE; }
bool IsPrivateStream2Packet(const uint8_t *p) { return IsStartCodePrefix(p) && p[3] == 0xBF; }
bool IsAudioPacket(const uint8_t *p) {
  return IsStartCodePrefix(p) && p[3] >= 0xC0 && p[3] <= 0xDF;
}
bool IsVideoPacket(const uint8_t *p) {
  return IsStartCodePrefix(p) && p[3] >= 0xE0 && p[3] <= 0xEF;
}
bool IsPrivateStream1Packet(const uint8_t *p) { return IsStartCodePrefix(p) && p[3] == 0xBD; }

// An MPEG-2 PES header opens byte 6 with the bits 10; MPEG-1 stuffing, buffer size and time stamp
// bytes never do.
bool IsMpeg1Pes(const uint8_t *p) {
  return (IsAudioPacket(p) || IsVideoPacket(p) || IsPrivateStream1Packet(p)) &&
         (p[6] & 0xC0) != 0x80;
}
// Decided by exclusion: even bytes without a start code prefix pass, so the answer means something
// only at a known packet start.
bool IsMpeg2Pes(const uint8_t *p) {
  return !IsPaddingPacket(p) && !IsPrivateStream2Packet(p) && !IsMpeg1Pes(p);
}
bool IsMpeg1PesWithPayload(const uint8_t *p) {
  return IsMpeg1Pes(p) && (IsAudioPacket(p) || IsVideoPacket(p) || IsPrivateStream1Packet(p));
}
bool IsMpeg2PesWithHeader(const uint8_t *p) {
  if (!IsMpeg2Pes(p)) return false;
  uint8_t id = p[3];
  return IsAudioStreamId(id) || IsVideoStreamId(id) || id == 0xBD || id == 0xF3 ||
         id == 0xF4 || id == 0xF5 || id == 0xF6 || id == 0xF7 || id == 0xF9;
}
bool IsMpeg2PesWithoutHeader(const uint8_t *p) {
  if (!IsMpeg2Pes(p)) return false;
  uint8_t id = p[3];
  return id == 0xBF || id == 0xBC || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 ||
         id == 0xFF;
}
bool IsMpeg2PesHeader(const uint8_t *p) { return (p[6] & 0xC0) == 0x80; }

bool IsVideoStreamId(uint32_t id) { return id >= 0xE0 && id <= 0xEF; }
bool IsVideoStreamIdOf(uint32_t id, uint32_t) { return IsVideoStreamId(id); }
bool IsAudioStreamId(uint32_t id) { return id >= 0xC0 && id <= 0xDF; }
bool IsAc3SubStream(uint32_t id, uint32_t sub) { return id == 0xBD && sub >= 0x80 && sub <= 0x87; }
bool IsDtsSubStream(uint32_t id, uint32_t sub) { return id == 0xBD && sub >= 0x88 && sub <= 0x8F; }
bool IsSddsSubStream(uint32_t id, uint32_t sub) {
  return id == 0xBD && sub >= 0x90 && sub <= 0x97;
}
bool IsLpcmSubStream(uint32_t id, uint32_t sub) {
  return id == 0xBD && sub >= 0xA0 && sub <= 0xA7;
}
bool IsSubPictureSubStream(uint32_t id, uint32_t sub) {
  return id == 0xBD && sub >= 0x20 && sub <= 0x3F;
}
bool IsPrivateAudioSubStream(uint32_t id, uint32_t sub) {
  return IsAc3SubStream(id, sub) || IsAudioStreamId(id) || IsDtsSubStream(id, sub) ||
         IsLpcmSubStream(id, sub) || IsSddsSubStream(id, sub);
}

uint32_t GetStreamIdByte(const uint8_t *p) { return p[3]; }

int32_t GetPesPacketLength(const uint8_t *p, const uint8_t *end) {
  if (!p || !end || end - p <= 5) return -1;
  // The stored length leaves out the six bytes up to and including itself: 07 EC gives 2028 + 6 =
  // 2034.
  return int32_t(p[4]) * 256 + p[5] + 6;
}

// Joins the 33 bits spread over five bytes, masking out the marker bits between them. 21 00 05 BF
// 21 gives 65536 + 24448 + 16 = 90000, one second at 90 kHz.
uint64_t DecodeTimeStamp(const uint8_t *q) {
  return (uint64_t(q[0] & 0x0E) << 29) | (uint64_t(q[1]) << 22) | (uint64_t(q[2] & 0xFE) << 14) |
         (uint64_t(q[3]) << 7) | (uint64_t(q[4]) >> 1);
}

const uint8_t *FindStartCodePrefix(const uint8_t *begin, const uint8_t *end) {
  if (!begin || !end) return nullptr;
  // Four bytes must remain so that the id behind a found prefix can be read too; a prefix in the
  // last three bytes is not reported.
  for (const uint8_t *p = begin; end - p >= 4; ++p)
    if (IsStartCodePrefix(p)) return p;
  return nullptr;
}

const uint8_t *SkipPackHeader(const uint8_t *begin, const uint8_t *end) {
  if (!begin || !end || end - begin < 12 || !IsPackHeader(begin)) return nullptr;
  const uint8_t *p;
  if (IsMpeg2PackHeader(begin)) {
    if (end - begin < 14) return nullptr;
    // The low three bits of byte 13 count the stuffing bytes, which may reach past the end; the
    // check below catches that.
    p = begin + 14 + (begin[13] & 7);
  } else {
    p = begin + 12;
  }
  if (p > end || end - p < 4) return nullptr;
  if (!IsSystemHeader(p)) return p;
  if (end - p < 6) return nullptr;
  long len = long(p[4]) * 256 + p[5] + 6;
  if (end - p < len) return nullptr;
  // May equal end when the system header closes the data, so test before reading there.
  return p + len;
}

const uint8_t *SkipPesPacket(const uint8_t *p, const uint8_t *end) {
  int32_t len = GetPesPacketLength(p, end);
  if (len < 0 || end - p < len) return nullptr;
  return p + len;
}

const uint8_t *ParseMpeg1PesHeader(const uint8_t *p, const uint8_t *end, t_TimeStamp *ts) {
  if (ts) ts->value = -1;
  if (!p || !end || end - p < 7 || !IsMpeg1PesWithPayload(p)) return nullptr;
  // Stuffing comes first, then an optional two-byte buffer size field marked by the bits 01, then
  // the time stamps; the order of these steps follows that layout.
  const uint8_t *q = p + 6;
  while (q < end && *q == 0xFF) ++q;
  if (q >= end) return nullptr;
  if ((*q & 0xC0) == 0x40) q += 2;
  if (q >= end) return nullptr;
  uint32_t flags = *q >> 4;
  if (flags & 2) {
    if (end - q < 5) return nullptr;
    if (ts) ts->value = int64_t(DecodeTimeStamp(q));
  }
  // Nibble 2 is a PTS alone, 3 a PTS and a DTS of five bytes each; otherwise a single byte closes
  // the header. A DTS cut off by the end gives null although ts is already filled, so go by the
  // returned pointer.
  if (flags == 2) q += 5;
  else if (flags == 3) q += 10;
  else q += 1;
  return q > end ? nullptr : q;
}

const uint8_t *ParseMpeg2PesHeader(const uint8_t *p, const uint8_t *end, t_TimeStamp *ts) {
  if (ts) ts->value = -1;
  if (!p || !end || end - p < 9 || !IsMpeg2PesWithHeader(p)) return nullptr;
  // This bit is set with or without a DTS, and the PTS comes first, in bytes 9 to 13.
  if (p[7] & 0x80) {
    if (end - p < 14) return nullptr;
    if (ts) ts->value = int64_t(DecodeTimeStamp(p + 9));
  }
  if (IsAudioPacket(p)) return p;
  // Byte 8 counts all header bytes behind it, stuffing included, so the optional fields need no
  // parsing.
  const uint8_t *q = p + 9 + p[8];
  return q > end ? nullptr : q;
}

bool IsAc3Stream(uint32_t id, uint32_t sub) { return id == 0xBD && (sub & 0xF8) == 0x80; }
bool IsDtsStream(uint32_t id, uint32_t sub) { return id == 0xBD && (sub & 0xF8) == 0x88; }
bool IsLpcmStream(uint32_t id, uint32_t sub) { return id == 0xBD && (sub & 0xF8) == 0xA0; }
bool IsSubPictureStream(uint32_t id, uint32_t sub) { return id == 0xBD && (sub & 0xE0) == 0x20; }
bool IsMpegAudioStream(uint32_t id) { return (id & 0xE0) == 0xC0; }
// SDDS sub-streams do not count here, unlike in IsPrivateAudioSubStream.
bool IsAudioStream(uint32_t id, uint32_t sub) {
  return IsAc3Stream(id, sub) || IsMpegAudioStream(id) || IsDtsStream(id, sub) ||
         IsLpcmStream(id, sub);
}
bool IsVideoStream(uint32_t id) { return (id & 0xF0) == 0xE0; }
bool IsVcdNoStdStream(uint32_t id) { return id == 0xBE || (id & 0xF8) == 0xD0; }
int AudioStreamNumber(uint32_t id, uint32_t sub) {
  // Only three bits are kept, so 0xC0 and 0xC8 both give 0.
  if (IsMpegAudioStream(id)) return int(id & 7);
  if (IsAudioStream(id, sub)) return int(sub & 7);
  return -1;
}
int SubPictureNumber(uint32_t id, uint32_t sub) {
  return IsSubPictureStream(id, sub) ? int(sub & 31) : -1;
}

// Takes the pack start code for granted, and may return end itself when nothing follows the
// header.
const uint8_t *FirstPacket(const uint8_t *pack, const uint8_t *end, bool skip_system_header) {
  if (!pack || !end || end - pack < 12) return nullptr;
  const uint8_t *p;
  if ((pack[4] & 0xC0) == 0x40) {
    if (end - pack < 14) return nullptr;
    p = pack + 14 + (pack[13] & 7);
  } else {
    p = pack + 12;
  }
  if (p > end) return nullptr;
  if (skip_system_header && end - p >= 6 && IsSystemHeader(p)) {
    long len = long(p[4]) * 256 + p[5] + 6;
    if (end - p < len) return nullptr;
    p += len;
  }
  return p;
}

uint32_t PacketStreamId(const uint8_t *packet, const uint8_t *end) {
  if (!packet || !end || end - packet < 4) return 0;
  return packet[3];
}

uint32_t PacketSubStreamId(const uint8_t *packet, const uint8_t *end) {
  if (!packet || !end || end - packet < 9) return 0;
  if (packet[3] != 0xBD || !IsMpeg2PesHeader(packet)) return 0;
  // The sub-stream id is the first payload byte: with a header length of 5 it is byte 14.
  long off = 9 + long(packet[8]);
  if (end - packet <= off) return 0;
  return packet[off];
}

namespace {
// Fills id and sub only when it returns true; the callers' && keeps them from reading unset
// values.
bool FirstPacketIds(const uint8_t *pack, const uint8_t *end, uint32_t *id, uint32_t *sub) {
  const uint8_t *p = FirstPacket(pack, end, true);
  if (!p || end - p < 4 || !IsStartCodePrefix(p)) return false;
  *id = PacketStreamId(p, end);
  *sub = PacketSubStreamId(p, end);
  return true;
}
} // namespace

bool PackStartsWithVideo(const uint8_t *pack, const uint8_t *end) {
  uint32_t id, sub;
  return FirstPacketIds(pack, end, &id, &sub) && IsVideoStream(id);
}
bool PackStartsWithAudio(const uint8_t *pack, const uint8_t *end) {
  uint32_t id, sub;
  return FirstPacketIds(pack, end, &id, &sub) && IsAudioStream(id, sub);
}
bool PackStartsWithSubPicture(const uint8_t *pack, const uint8_t *end) {
  uint32_t id, sub;
  return FirstPacketIds(pack, end, &id, &sub) && IsSubPictureStream(id, sub);
}

// The offsets fit one fixed layout: a 14-byte pack header and a 24-byte system header end at 38,
// and the first packet's 6 + 0x3D4 (980) bytes end at 1024. The 1030 bytes asked for just cover
// the second comparison.
bool IsNavigationPack(const uint8_t *pack, const uint8_t *end) {
  static const uint8_t pci[6] = {0x00, 0x00, 0x01, 0xBF, 0x03, 0xD4};
  static const uint8_t dsi[6] = {0x00, 0x00, 0x01, 0xBF, 0x03, 0xFA};
  if (!pack || !end || end - pack < 1030) return false;
  return std::memcmp(pack + 38, pci, 6) == 0 && std::memcmp(pack + 1024, dsi, 6) == 0;
}

bool StartsWithSystemHeader(const uint8_t *p, const uint8_t *end) {
  return p && end && end - p >= 4 && IsSystemHeader(p);
}

// The bytes are gathered in t before the write, so dst may be src, and neither needs alignment.
void CopyReversed32(void *dst, const void *src) {
  const uint8_t *s = static_cast<const uint8_t *>(src);
  uint8_t t[4] = {s[3], s[2], s[1], s[0]};
  std::memcpy(dst, t, 4);
}
void CopyReversed16(void *dst, const void *src) {
  const uint8_t *s = static_cast<const uint8_t *>(src);
  uint8_t t[2] = {s[1], s[0]};
  std::memcpy(dst, t, 2);
}
