/*
 * Writes the pack, system and packet headers of MPEG-1, MPEG-2, VCD, SVCD and DVD program streams
 * into buffers owned by the caller. GetMuxTypeInfo hands out one row of kMuxTypes, whose small
 * adapter functions give every format the same signatures and pass on what the public writers
 * need. Writers return the number of bytes written, and the packet header writers return 0 when
 * the packet cannot be described. For those, end marks the end of the whole packet, payload
 * included, because the length field is computed from it before the payload exists. No state is
 * kept between calls.
 */
#include "mpegsys/GMIwriters.h"

#include <cstring>

namespace {

// Ids 0xC0 to 0xDF are MPEG audio. The sub-stream tests below each cover eight ids, such as 0x80
// to 0x87 for AC-3.
inline bool IsMpegAudioId(uint32_t id) { return (id & 0xE0) == 0xC0; }
inline bool IsAc3Sub(uint32_t sub) { return (sub & 0xF8) == 0x80; }
inline bool IsDtsSub(uint32_t sub) { return (sub & 0xF8) == 0x88; }
inline bool IsLpcmSub(uint32_t sub) { return (sub & 0xF8) == 0xA0; }

inline void Put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Packet length field; false when the packet cannot be described by it.
inline bool PutLength(uint8_t *p, const uint8_t *end, size_t header) {
  if (!p || !end || end < p) return false;
  size_t total = size_t(end - p);
  // The field leaves out the six bytes up to and including itself: a packet of 2034 bytes stores
  // 2028, or 07 EC. header is at least 6, so the subtraction cannot wrap.
  if (total < header || total - 6 > 0xFFFF) return false;
  Put16(p + 4, uint32_t(total - 6));
  return true;
}

inline void StartCode(uint8_t *p, uint32_t id) {
  p[0] = 0;
  p[1] = 0;
  p[2] = 1;
  p[3] = uint8_t(id);
}

// Bytes of the private stream 1 sub-stream header after the sub-stream id.
int WriteSubHeader(uint8_t *p, uint32_t sub, const t_SubStreamHeader *h) {
  if (IsLpcmSub(sub)) {
    if (h) {
      p[0] = h->frames;
      Put16(p + 1, h->first_au);
      // Five bits are kept, so frame 32 is written as 0.
      p[3] = h->frame_number & 0x1F;
      p[4] = uint8_t((h->channel_code - 1) & 0x03);
    } else {
      // Without a record the same number of bytes is written, which lets GetPESHeaderSize measure
      // with a null record. The last value matches a channel_code of 2.
      p[0] = 0;
      p[1] = 0;
      p[2] = 0;
      p[3] = 0;
      p[4] = 1;
    }
    p[5] = 0x80;
    return 6;
  }
  if (IsAc3Sub(sub)) {
    if (h) {
      p[0] = h->frames;
      Put16(p + 1, h->first_au);
    } else {
      p[0] = p[1] = p[2] = 0;
    }
    return 3;
  }
  return 0;
}

int StreamEntries(uint8_t *p, uint32_t count, const t_PStdInfo *info) {
  int n = 0;
  for (uint32_t i = 0; i < count && info; ++i) {
    p[n++] = info[i].stream_id;
    // The size takes 13 bits under a scale bit that selects units of 128 or 1024 bytes. Scale 1
    // with size 232 gives E0 E8.
    p[n++] = uint8_t(0xC0 | ((info[i].scale & 1) << 5) | ((info[i].size >> 8) & 0x1F));
    p[n++] = uint8_t(info[i].size & 0xFF);
  }
  return n;
}

} // namespace

namespace {
// These three take the start of the pack, not of the clock field, and can restamp a finished pack
// because they touch nothing outside that field.
void ScrMpeg1(uint8_t *p, uint64_t base, uint64_t) { WriteSCR1(p + 4, base); }
void ScrMpeg2(uint8_t *p, uint64_t base, uint64_t ext) { WriteSCR2(p + 4, base, ext); }
void ScrDvd(uint8_t *p, uint64_t base, uint64_t ext) { WriteDvdSCR(p + 4, base, ext); }

int PackMpeg1(uint8_t *p, uint64_t base, uint64_t, uint32_t rate) {
  // The pack header writer leaves bytes 4 to 8 alone, so the clock can be written before it or
  // after it.
  WriteSCR1(p + 4, base);
  return WritePackHeader1(p, 0, nullptr, rate);
}
int PackVcd(uint8_t *p, uint64_t base, uint64_t, uint32_t rate) {
  // The rate is passed on but has no effect, as the VCD pack header holds a fixed one.
  return WriteVcdPackHeader(p, int64_t(base), rate);
}
int PackMpeg2(uint8_t *p, uint64_t base, uint64_t ext, uint32_t rate) {
  WriteSCR2(p + 4, base, ext);
  return WritePackHeader2(p, 0, nullptr, GMI_TYPE_MPEG2, 0, rate);
}
int PackSvcd(uint8_t *p, uint64_t base, uint64_t ext, uint32_t rate) {
  WriteSCR2(p + 4, base, ext);
  return WritePackHeader2(p, 0, nullptr, GMI_TYPE_SVCD, 0, rate);
}
int PackDvd(uint8_t *p, uint64_t base, uint64_t ext, uint32_t rate) {
  WriteDvdSCR(p + 4, base, ext);
  return WriteDvdPackHeader(p, 0, nullptr, 0, rate);
}

int PesMpeg1(uint8_t *p, uint8_t *end, uint32_t id, uint32_t, uint32_t flags, uint64_t pts,
             uint64_t dts, uint32_t stuffing, int, const t_PStdInfo *, const t_SubStreamHeader *) {
  // The sub-stream id is dropped here, so an MPEG-1 private packet gets no id byte from this
  // writer.
  return WritePESHeader1(p, end, id, flags, pts, dts, stuffing);
}
int PesVcd(uint8_t *p, uint8_t *end, uint32_t id, uint32_t, uint32_t flags, uint64_t pts,
           uint64_t dts, uint32_t stuffing, int, const t_PStdInfo *, const t_SubStreamHeader *) {
  return WritePESHeaderVcd(p, end, id, flags, pts, dts, stuffing);
}
int PesMpeg2(uint8_t *p, uint8_t *end, uint32_t id, uint32_t sub, uint32_t flags, uint64_t pts,
             uint64_t dts, uint32_t stuffing, int, const t_PStdInfo *,
             const t_SubStreamHeader *sh) {
  return WritePESHeader2(p, end, id, flags, pts, dts, stuffing, sub, sh);
}
// SVCD packets carry no private sub-stream header record.
int PesSvcd(uint8_t *p, uint8_t *end, uint32_t id, uint32_t sub, uint32_t flags, uint64_t pts,
            uint64_t dts, uint32_t stuffing, int, const t_PStdInfo *, const t_SubStreamHeader *) {
  return WritePESHeader2(p, end, id, flags, pts, dts, stuffing, sub, nullptr);
}
int PesDvd(uint8_t *p, uint8_t *end, uint32_t id, uint32_t sub, uint32_t flags, uint64_t pts,
           uint64_t dts, uint32_t stuffing, int pstd_flag, const t_PStdInfo *pstd,
           const t_SubStreamHeader *sh) {
  // The DVD writer takes sub before stuffing, the reverse of WritePESHeader2. Both are uint32_t,
  // so a swap would compile without complaint.
  return WritePESHeaderDvd(p, end, id, flags, pts, dts, sub, stuffing, pstd_flag, pstd, sh);
}

// The padding writers produce only the header, 7 bytes for MPEG-1 and VCD and 6 for the others.
// Filling the rest up to end is left to the caller.
int PadMpeg1(uint8_t *p, uint8_t *end) { return WritePESHeader1(p, end, 0xBE, 0, 0, 0, 0); }
int PadVcd(uint8_t *p, uint8_t *end) { return WritePESHeaderVcd(p, end, 0xBE, 0, 0, 0, 0); }
int PadMpeg2(uint8_t *p, uint8_t *end) {
  return WritePESHeader2(p, end, 0xBE, 0, 0, 0, 0, 0, nullptr);
}
int PadDvd(uint8_t *p, uint8_t *end) {
  return WritePESHeaderDvd(p, end, 0xBE, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
}

int StartMpeg1(uint8_t *p, uint64_t base, uint64_t, uint32_t rate, uint32_t count,
               const t_PStdInfo *info, uint32_t) {
  // A nonzero count is what adds the system header to the pack header; the ordinary pack writers
  // above pass 0.
  const int n = WritePackHeader1(p, count, info, rate);
  WriteSCR1(p + 4, base);
  return n;
}
int StartVcd(uint8_t *p, uint64_t base, uint64_t, uint32_t rate, uint32_t, const t_PStdInfo *info,
             uint32_t index) {
  const int n = WriteVcdPackHeader(p, int64_t(base), rate);
  // The VCD system header describes the single stream info[index], and the two headers take 12 +
  // 15 = 27 bytes.
  return n + WriteVcdSystemHeader(p + n, index, info);
}
int StartMpeg2(uint8_t *p, uint64_t base, uint64_t ext, uint32_t rate, uint32_t count,
               const t_PStdInfo *info, uint32_t) {
  const int n = WritePackHeader2(p, count, info, GMI_TYPE_MPEG2, 0, rate);
  WriteSCR2(p + 4, base, ext);
  return n;
}
int StartSvcd(uint8_t *p, uint64_t base, uint64_t ext, uint32_t rate, uint32_t count,
              const t_PStdInfo *info, uint32_t) {
  const int n = WritePackHeader2(p, count, info, GMI_TYPE_SVCD, 0, rate);
  WriteSCR2(p + 4, base, ext);
  return n;
}
int StartDvd(uint8_t *p, uint64_t base, uint64_t ext, uint32_t rate, uint32_t count,
             const t_PStdInfo *info, uint32_t) {
  // For DVD, count matters only as zero or not, because the stream entries are fixed. A nonzero
  // count gives 14 + 24 = 38 bytes.
  const int n = WriteDvdPackHeader(p, count, info, 0, rate);
  WriteDvdSCR(p + 4, base, ext);
  return n;
}

// MPEG audio frames stay whole in MPEG-1 and MPEG-2 packets, as the stream
// readers of those forms have always seen them. VCD, SVCD and DVD channels
// have no room to spare: their audio frames run on across packets, so
// that every audio pack is full.
const t_MuxTypeInfo kMuxTypes[] = {
    // A VCD or SVCD channel has no room for the part-filled pack that a
    // group of pictures opening a new packet would leave: there a group
    // starts wherever the packet is.
    // type            pack  sector bit/s     mpeg1  pad    afirst fixed  tail spans  groups video
    //                 start per stream, end packs, navigation packs, whole scan information
    //                 writers: SCR, pack header, packet header, padding packet, start pack header
    {GMI_TYPE_MPEG1, 2048, 2048, 10080000, true,  false, true,  false, 0,   false, true,  1, 232,
     false, false, false, false,
     ScrMpeg1, PackMpeg1, PesMpeg1, PadMpeg1, StartMpeg1},
    {GMI_TYPE_MPEG2, 2048, 2048, 10080000, false, false, true,  false, 0,   false, true,  1, 232,
     false, false, false, false,
     ScrMpeg2, PackMpeg2, PesMpeg2, PadMpeg2, StartMpeg2},
    {GMI_TYPE_VCD,   2324, 2352, 1411200,  true,  true,  false, false, 20,  true,  false, 1, 46,
     true,  true,  false, false,
     ScrMpeg1, PackVcd, PesVcd, PadVcd, StartVcd},
    {GMI_TYPE_SVCD,  2324, 2352, 2788800,  false, false, false, false, 0,   true,  false, 1, 230,
     false, false, false, true,
     ScrMpeg2, PackSvcd, PesSvcd, PadMpeg2, StartSvcd},
    {GMI_TYPE_DVD,   2048, 2048, 10080000, false, false, true,  true,  0,   true,  true,  1, 232,
     false, false, true,  false,
     ScrDvd, PackDvd, PesDvd, PadDvd, StartDvd},
};
} // namespace

const t_MuxTypeInfo *GetMuxTypeInfo(int type) {
  // Null for a type with no row. The row found is static and must not be freed.
  for (const t_MuxTypeInfo &t : kMuxTypes)
    if (t.type == type) return &t;
  return nullptr;
}

int WriteTimeStamp(uint8_t *p, uint64_t v) {
  // Spreads 33 bits as 3, 15 and 15, each group followed by a marker bit of 1. The top four bits
  // stay zero so that callers can put the PTS or DTS prefix in. 90000 becomes 01 00 05 BF 21.
  p[0] = uint8_t(((v >> 29) & 0x0E) | 1);
  p[1] = uint8_t(v >> 22);
  p[2] = uint8_t(((v >> 14) & 0xFE) | 1);
  p[3] = uint8_t(v >> 7);
  p[4] = uint8_t(((v << 1) & 0xFE) | 1);
  return 5;
}

int WriteSCR1(uint8_t *p, uint64_t b) {
  // The same layout as WriteTimeStamp with the prefix 0010 already in place, so 90000 gives 21 00
  // 05 BF 21.
  p[0] = uint8_t(0x21 | ((b >> 29) & 0x0E));
  p[1] = uint8_t(b >> 22);
  p[2] = uint8_t(((b >> 14) & 0xFE) | 1);
  p[3] = uint8_t(b >> 7);
  p[4] = uint8_t((b << 1) | 1);
  return 5;
}

int WriteSCR2(uint8_t *p, uint64_t b, uint64_t e) {
  // The MPEG-2 form splits the base the same way but adds a 9-bit extension, with marker bits at
  // different places. Base 90000 and extension 0 give 44 00 16 FC 84 01.
  p[0] = uint8_t(0x44 | ((b >> 27) & 0x38) | ((b >> 28) & 0x03));
  p[1] = uint8_t(b >> 20);
  p[2] = uint8_t(((b >> 12) & 0xF8) | 0x04 | ((b >> 13) & 0x03));
  p[3] = uint8_t(b >> 5);
  p[4] = uint8_t(((b << 3) & 0xF8) | 0x04 | ((e >> 7) & 0x03));
  p[5] = uint8_t((e << 1) | 1);
  return 6;
}

int WriteDvdSCR(uint8_t *p, uint64_t b, uint64_t e) {
  int n = WriteSCR2(p, b, e);
  // Clears bit 32 of the base, so DVD clocks wrap at 2^32 instead of 2^33.
  p[0] &= uint8_t(~0x20);
  return n;
}

int WriteSystemHeader(uint8_t *p, int mpeg1, uint32_t count, const t_PStdInfo *info, int type) {
  StartCode(p, 0xBB);
  // The bound is in units of 50 bytes per second: 6972 is 2788800 bit/s and 25200 is 10080000, the
  // rates in kMuxTypes. Other types get the largest 22-bit value.
  uint32_t rate_bound = type == GMI_TYPE_SVCD ? 6972 : type == GMI_TYPE_DVD ? 25200 : 0x3FFFFF;
  // Marker bits frame the rate, and the last byte holds an audio bound of 1 in its upper six bits.
  // For SVCD the word is 80 36 79 04.
  uint32_t w = 0x80000100u | (rate_bound << 9) | (1u << 2);
  p[6] = uint8_t(w >> 24);
  p[7] = uint8_t(w >> 16);
  p[8] = uint8_t(w >> 8);
  p[9] = uint8_t(w);
  uint32_t lock = (type == GMI_TYPE_SVCD || type == GMI_TYPE_DVD) ? 1 : 0;
  // Both lock flags are set for SVCD and DVD; the low bits give a video bound of 1.
  p[10] = uint8_t(0x21 | (lock << 7) | (lock << 6));
  p[11] = uint8_t(0x7F | ((mpeg1 ? 1 : 0) << 7));
  int n = 12;
  // DVD ignores count and info and writes its fixed entries, so its system header is 24 bytes long
  // with a length field of 18.
  if (type == GMI_TYPE_DVD) {
    static const uint8_t dvd[12] = {0xB9, 0xE0, 0xE8, 0xB8, 0xC0, 0x20,
                                    0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
    std::memcpy(p + n, dvd, sizeof dvd);
    n += sizeof dvd;
  } else {
    n += StreamEntries(p + n, count, info);
  }
  Put16(p + 4, uint32_t(n - 6));
  return n;
}

int WritePackHeader1(uint8_t *p, uint32_t count, const t_PStdInfo *info, uint32_t r) {
  StartCode(p, 0xBA);
  // Bytes 4 to 8 are left for WriteSCR1. The 22-bit rate sits between two marker bits, so 25200
  // becomes 80 C4 E1.
  p[9] = uint8_t(0x80 | ((r >> 15) & 0x7F));
  p[10] = uint8_t(r >> 7);
  p[11] = uint8_t((r << 1) | 1);
  int n = 12;
  if (count) n += WriteSystemHeader(p + n, 1, count, info, GMI_TYPE_MPEG1);
  return n;
}

int WritePackHeader2(uint8_t *p, uint32_t count, const t_PStdInfo *info, int type,
                     uint32_t stuffing, uint32_t r) {
  StartCode(p, 0xBA);
  // SVCD and DVD override the caller's rate, and WriteSystemHeader gives the same figures as their
  // bound.
  if (type == GMI_TYPE_SVCD) r = 6972;
  else if (type == GMI_TYPE_DVD) r = 25200;
  // The stuffing count has three bits, so 8 turns into 0 and the header is 14 to 21 bytes before
  // any system header.
  stuffing &= 7;
  // Here the two marker bits both follow the rate: 25200 becomes 01 89 C3. Bytes 4 to 9 belong to
  // the clock and are not touched.
  p[10] = uint8_t(r >> 14);
  p[11] = uint8_t(r >> 6);
  p[12] = uint8_t(((r << 2) & 0xFC) | 0x03);
  p[13] = uint8_t(0xF8 | stuffing);
  int n = 14;
  for (uint32_t i = 0; i < stuffing; ++i) p[n++] = 0xFF;
  if (count) n += WriteSystemHeader(p + n, 0, count, info, type);
  return n;
}

int WriteDvdPackHeader(uint8_t *p, uint32_t count, const t_PStdInfo *info, uint32_t stuffing,
                       uint32_t r) {
  return WritePackHeader2(p, count, info, GMI_TYPE_DVD, stuffing, r);
}

int WriteVcdPackHeader(uint8_t *p, int64_t scr_base, uint32_t) {
  StartCode(p, 0xBA);
  // A negative base stands for no clock and fills the field with ones.
  if (scr_base < 0) std::memset(p + 4, 0xFF, 5);
  else WriteSCR1(p + 4, uint64_t(scr_base));
  // The fixed bytes hold rate 3528 in the layout of WritePackHeader1: 0x1B * 128 + 72. At 50 bytes
  // per second each that is the 1411200 bit/s of the VCD row.
  p[9] = 0x80;
  p[10] = 0x1B;
  p[11] = 0x91;
  return 12;
}

int WriteVcdSystemHeader(uint8_t *p, uint32_t index, const t_PStdInfo *info) {
  // Without info the header describes video stream 0xE0. Otherwise index must be within the
  // caller's array.
  uint32_t id = info ? info[index].stream_id : 0xE0;
  StartCode(p, 0xBB);
  p[4] = 0x00;
  p[5] = 0x09;
  p[6] = 0x80;
  p[7] = 0x1B;
  p[8] = 0x91;
  // One of the two stream bounds is 1 and the other 0: id 0xE0 gives 01 E1, and id 0xC0 gives 05
  // E0.
  p[9] = uint8_t(((id != 0xE0) << 2) | 1);
  p[10] = uint8_t(0xE0 | (id == 0xE0));
  p[11] = 0xFF;
  p[12] = uint8_t(id);
  // Audio declares 32 units of 128 bytes, anything else 46 units of 1024, the video buffer of the
  // VCD row.
  if (IsMpegAudioId(id)) {
    p[13] = 0xC0;
    p[14] = 0x20;
  } else {
    p[13] = 0xE0;
    p[14] = 0x2E;
  }
  return 15;
}

int WritePESHeader1(uint8_t *p, uint8_t *end, uint32_t id, uint32_t flags, uint64_t pts,
                    uint64_t dts, uint32_t stuffing) {
  // The size is settled before anything is written, so a refusal leaves the buffer unchanged. With
  // both stamps and no stuffing it is 16 bytes.
  size_t need = id == 0xBF ? 6 : 6 + stuffing + (flags == 3 ? 10 : flags == 2 ? 5 : 1);
  if (!PutLength(p, end, need)) return 0;
  StartCode(p, id);
  int n = 6;
  if (id == 0xBF) return n;
  for (uint32_t i = 0; i < stuffing; ++i) p[n++] = 0xFF;
  if (flags == 2) {
    n += WriteTimeStamp(p + n, pts);
    // The stamp just written is five bytes long, so n - 5 is its first byte, whose empty top bits
    // take the prefix.
    p[n - 5] |= 0x20;
  } else if (flags == 3) {
    n += WriteTimeStamp(p + n, pts);
    p[n - 5] |= 0x30;
    n += WriteTimeStamp(p + n, dts);
    p[n - 5] |= 0x10;
  } else {
    // Without stamps MPEG-1 still requires this one byte to end the header.
    p[n++] = 0x0F;
  }
  return n;
}

int WritePESHeader2(uint8_t *p, uint8_t *end, uint32_t id, uint32_t flags, uint64_t pts,
                    uint64_t dts, uint32_t stuffing, uint32_t sub,
                    const t_SubStreamHeader *sh) {
  // Any other value, including 1, means no stamps.
  if (flags != 2 && flags != 3) flags = 0;
  size_t need = 6;
  if (id != 0xBF && id != 0xBE) need = 9 + (flags == 3 ? 10 : flags == 2 ? 5 : 0) + stuffing;
  // These two ids add the sub-stream id byte, then six more bytes for LPCM or three for AC-3.
  if (id == 0xBF || id == 0xBD)
    need += 1 + (IsLpcmSub(sub) ? 6 : IsAc3Sub(sub) ? 3 : 0);
  if (!PutLength(p, end, need)) return 0;
  StartCode(p, id);
  int n = 6;
  if (id != 0xBF && id != 0xBE) {
    p[6] = 0x81;
    p[7] = uint8_t(flags << 6);
    n = 9;
    if (flags) {
      n += WriteTimeStamp(p + n, pts);
      // The flag value doubles as the prefix: 2 gives 0x20 and 3 gives 0x30.
      p[n - 5] |= uint8_t(flags << 4);
      if (flags == 3) {
        n += WriteTimeStamp(p + n, dts);
        p[n - 5] |= 0x10;
      }
    }
    for (uint32_t i = 0; i < stuffing; ++i) p[n++] = 0xFF;
    // Counts what follows the nine fixed bytes, so it has to wait for the stuffing: both stamps
    // and 2 stuffing bytes end at 21 and store 12.
    p[8] = uint8_t(n - 9);
  }
  if (id == 0xBF || id == 0xBD) {
    p[n++] = uint8_t(sub);
    n += WriteSubHeader(p + n, sub, sh);
  }
  return n;
}

int WritePESHeaderVcd(uint8_t *p, uint8_t *end, uint32_t id, uint32_t flags, uint64_t pts,
                      uint64_t dts, uint32_t stuffing) {
  bool a = IsMpegAudioId(id);
  bool z = id == 0xBE || (id & 0xF8) == 0xD0;
  if (id != 0xBF && !z) {
    // The extra stuffing makes up for absent stamps. An audio header is 13 bytes with a stamp, 6 +
    // 2 + 5, and also without one, 6 + 6 + 1.
    if (flags == 2) stuffing += a ? 0 : 1;
    else if (flags == 0 || flags == 1) stuffing += a ? 6 : 1;
  }
  // The MPEG-1 limit of 16 stuffing bytes applies after the additions above.
  if (stuffing > 16) stuffing = 16;
  size_t need = 6;
  if (id != 0xBF) {
    need += stuffing + ((!z && flags) ? 2 : 0);
    if (flags & 2) need += (flags & 1) && !a ? 10 : 5;
    else need += 1;
  }
  if (!PutLength(p, end, need)) return 0;
  StartCode(p, id);
  int n = 6;
  if (id == 0xBF) return n;
  for (uint32_t i = 0; i < stuffing; ++i) p[n++] = 0xFF;
  if (!z && flags) {
    // The two buffer-size bytes repeat the figures of WriteVcdSystemHeader: 32 units for audio, 46
    // for the rest. Padding and ids 0xD0 to 0xD7 go without them.
    p[n++] = uint8_t(0x40 | (a ? 0 : 0x20));
    p[n++] = a ? 0x20 : 0x2E;
  }
  if (flags & 2) {
    // Audio carries a PTS at most; with flags 3 its DTS is dropped.
    if ((flags & 1) && !a) {
      n += WriteTimeStamp(p + n, pts);
      p[n - 5] |= 0x30;
      n += WriteTimeStamp(p + n, dts);
      p[n - 5] |= 0x10;
    } else {
      n += WriteTimeStamp(p + n, pts);
      p[n - 5] |= 0x20;
    }
  } else {
    p[n++] = 0x0F;
  }
  return n;
}

int WritePESHeaderDvd(uint8_t *p, uint8_t *end, uint32_t id, uint32_t flags, uint64_t pts,
                      uint64_t dts, uint32_t sub, uint32_t stuffing, int pstd_flag,
                      const t_PStdInfo *pstd, const t_SubStreamHeader *sh) {
  if (!p || !end) return 0;
  if (flags != 2 && flags != 3) flags = 0;
  if (id == 0xBD && flags == 3) flags = 2; // private stream 1 carries no DTS
  bool ext = pstd_flag && pstd;
  stuffing &= 0xFF;
  size_t need = 6;
  if (id != 0xBF && id != 0xBE)
    need = 9 + (flags == 3 ? 10 : flags == 2 ? 5 : 0) + (ext ? 3 : 0) + stuffing;
  if (id == 0xBF || id == 0xBD)
    need += 1 + (IsLpcmSub(sub) ? 6 : IsAc3Sub(sub) ? 3 : 0);
  // The lengths are 980 and 1018, so the packets take 986 and 1024 bytes. With the 38 bytes of a
  // DVD start pack that fills 2048 exactly. The end pointer only has to leave room for the header.
  if (id == 0xBF && (sub == 0 || sub == 1)) {
    // The navigation packets carry their fixed lengths.
    if (end < p || size_t(end - p) < need) return 0;
    Put16(p + 4, sub == 0 ? 0x3D4 : 0x3FA);
  } else if (!PutLength(p, end, need)) {
    return 0;
  }
  StartCode(p, id);
  int n = 6;
  if (id != 0xBF && id != 0xBE) {
    p[6] = 0x81;
    p[7] = uint8_t((flags << 6) | (ext ? 1 : 0));
    n = 9;
    if (flags) {
      n += WriteTimeStamp(p + n, pts);
      // The mask drops bit 32 of the PTS as well as the old prefix, in line with WriteDvdSCR.
      p[n - 5] = uint8_t((p[n - 5] & 0x07) | (flags << 4));
      if (flags == 3) {
        n += WriteTimeStamp(p + n, dts);
        p[n - 5] |= 0x10;
      }
    }
    if (ext) {
      // Announces that the buffer-size field follows. The extension must come after the stamps and
      // before the stuffing; scale 1 with size 232 gives 1E 60 E8.
      p[n++] = 0x1E;
      p[n++] = uint8_t(0x40 | ((pstd->scale & 1) << 5) | ((pstd->size >> 8) & 0x1F));
      p[n++] = uint8_t(pstd->size & 0xFF);
    }
    for (uint32_t i = 0; i < stuffing; ++i) p[n++] = 0xFF;
    p[8] = uint8_t(n - 9);
  }
  if (id == 0xBF || id == 0xBD) {
    p[n++] = uint8_t(sub);
    n += WriteSubHeader(p + n, sub, sh);
  }
  return n;
}

int WriteVcdEndCode(uint8_t *end, uint32_t id, int shrink, int with_code) {
  if (!end) return 0;
  // Audio gets 20 zero bytes, the same figure as the VCD row's fixed tail. The end code takes four
  // more and comes first when both are written.
  int n = (IsMpegAudioId(id) ? 20 : 0) + (with_code ? 4 : 0);
  // With shrink the bytes overwrite the last n before end; otherwise they are appended and the
  // caller needs n bytes of room after it. The sign of the result tells which happened.
  uint8_t *r = shrink ? end - n : end;
  std::memset(r, 0, size_t(n));
  if (with_code) {
    r[2] = 1;
    r[3] = 0xB7;
  }
  return shrink ? -n : n;
}

uint32_t GetStreamDefaults(uint32_t id, uint32_t sub, int type, t_PStdInfo *info,
                           uint32_t *pack_size) {
  id &= 0xFF;
  sub &= 0xFF;
  bool audio = IsMpegAudioId(id) ||
               (id == 0xBD && (IsAc3Sub(sub) || IsDtsSub(sub) || IsLpcmSub(sub)));
  t_PStdInfo r;
  r.stream_id = uint8_t(id);
  r.substream_id = uint8_t(sub);
  // Tested before audio, so private-stream audio gets 58 units of 1024 bytes, not 32 of 128.
  if (id == 0xBD) {
    r.scale = 1;
    r.size = 58;
  } else if (id == 0xBF) {
    r.scale = 1;
    r.size = 2;
  } else if (audio) {
    r.scale = 0;
    r.size = 32;
  } else {
    r.scale = 1;
    r.size = 232;
  }
  const t_MuxTypeInfo *t = GetMuxTypeInfo(type);
  uint32_t rate = t ? t->bit_rate : 0;
  // The value returned through pack_size is the sector size, 2352 for VCD, not the 2324-byte pack.
  // An unknown type gives 2048 and a rate of 0.
  uint32_t psize = t ? t->sector_size : 2048;
  // Video takes its buffer from the format's row, for example 46 for VCD and 230 for SVCD.
  if (t && !audio && id != 0xBD && id != 0xBF) {
    r.scale = t->video_scale;
    r.size = t->video_size;
  }
  if (type == GMI_TYPE_VCD && audio) {
    // The audio row of a VCD also covers private-stream audio.
    r.scale = 0;
    r.size = 32;
  }
  if (info) *info = r;
  if (pack_size) *pack_size = psize;
  return rate;
}

uint32_t GetPESHeaderSize(uint32_t id, uint32_t sub, uint32_t flags, int type, int pstd_flag) {
  // Measured on the writer itself, so the size always agrees with what goes
  // into the pack.
  uint8_t tmp[128];
  // The longest header these calls can produce is the DVD one with both extras, 9 + 10 + 3 + 7 =
  // 29 bytes, so the scratch packet has ample room.
  uint8_t *end = tmp + sizeof tmp;
  id &= 0xFF;
  sub &= 0xFF;
  t_PStdInfo pstd;
  GetStreamDefaults(id, sub, type, &pstd, nullptr);
  int n;
  switch (type) {
  case GMI_TYPE_MPEG1:
    // Zero stamps do for measuring, since the size depends on flags and not on their values.
    n = WritePESHeader1(tmp, end, id, flags, 0, 0, 0);
    break;
  case GMI_TYPE_VCD:
    n = WritePESHeaderVcd(tmp, end, id, flags, 0, 0, 0);
    break;
  case GMI_TYPE_DVD:
    n = WritePESHeaderDvd(tmp, end, id, flags, 0, 0, sub, 0, id != 0xBF && pstd_flag, &pstd,
                          nullptr);
    break;
  default:
    n = WritePESHeader2(tmp, end, id, flags, 0, 0, 0, sub, nullptr);
    break;
  }
  return uint32_t(n);
}

// The inverse of PutLength: a stored 2028 gives back 2034. Six bytes must be readable at p.
uint32_t GetPESPacketSize(const uint8_t *p) { return (uint32_t(p[4]) << 8 | p[5]) + 6; }

const uint8_t *FindStartCode(const uint8_t *p, const uint8_t *end) {
  if (!p || !end) return nullptr;
  // Four bytes are required so that the id after the prefix can be read; a prefix cut off before
  // its id is not reported.
  for (; end - p >= 4; ++p)
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  return nullptr;
}
