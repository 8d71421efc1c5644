#pragma once
// System-layer writers for MPEG-1 system streams and MPEG-2 program streams in
// five flavours (multiplexer types): 0 MPEG-1, 1 MPEG-2, 2 VCD, 3 SVCD,
// 4 DVD-Video. Every writer writes big-endian fields at p and returns the
// number of bytes written; nothing here allocates or locks.
#include <cstddef>
#include <cstdint>

enum : int {
  GMI_TYPE_MPEG1 = 0,
  GMI_TYPE_MPEG2 = 1,
  GMI_TYPE_VCD = 2,
  GMI_TYPE_SVCD = 3,
  GMI_TYPE_DVD = 4,
};

struct t_PStdInfo;
struct t_SubStreamHeader;

// One record per multiplexer type: everything that differs between the
// five kinds of stream, chosen once when the type is set.
struct t_MuxTypeInfo {
  int type;
  uint32_t pack_size;    // bytes of a pack as written
  uint32_t sector_size;  // bytes of channel time one pack takes (a VCD pack
                         // fills a 2352-byte sector with 2324 bytes of data)
  uint32_t bit_rate;     // bit/s of the channel
  bool mpeg1;            // MPEG-1 pack and packet syntax
  bool pad;              // constant pack rate: padding packs when nothing is due
  bool audio_first;      // the first stream pack is an audio pack
  bool fixed_packs;      // packs always have the full size, whatever is asked
  uint32_t audio_tail;   // zero bytes that end every MPEG audio pack
  bool audio_spans;      // an MPEG audio frame may continue into the next packet
  bool groups_open_packets; // a group of pictures always begins a new packet
  uint8_t video_scale;   // P-STD buffer of a video stream
  uint16_t video_size;
  bool start_pack_per_stream; // one start pack per stream, its system header naming it alone
  bool end_packs;        // the stream ends with an end pack per stream
  bool navigation_packs; // packs may be navigation packs, whose DSI holds the SCR
  // A video packet never cuts the scan-information user data of a picture:
  // a disc author fills it in only where it finds it whole in one sector.
  bool whole_scan_info;
  // The type's header writers. The SCR goes into a pack at byte 4; a pack
  // header is written without a system header; a packet header runs to
  // end; a padding packet header fills up to end.
  void (*write_scr)(uint8_t *pack, uint64_t base, uint64_t extension);
  int (*write_pack_header)(uint8_t *p, uint64_t base, uint64_t extension, uint32_t mux_rate);
  int (*write_pes)(uint8_t *p, uint8_t *end, uint32_t id, uint32_t sub, uint32_t flags,
                   uint64_t pts, uint64_t dts, uint32_t stuffing, int pstd_flag,
                   const t_PStdInfo *pstd, const t_SubStreamHeader *sub_header);
  int (*write_padding)(uint8_t *p, uint8_t *end);
  // The start pack's pack header and system header for the count streams
  // described (for a per-stream start pack, for the stream at index alone).
  int (*write_start_header)(uint8_t *p, uint64_t base, uint64_t extension, uint32_t mux_rate,
                            uint32_t count, const t_PStdInfo *info, uint32_t index);
};
// The record of a type, or null for a type that does not exist.
const t_MuxTypeInfo *GetMuxTypeInfo(int type);

// PTS/DTS flags of a packet header.
enum : uint32_t {
  GMI_TS_NONE = 0,
  GMI_TS_PTS = 2,
  GMI_TS_PTS_DTS = 3,
};

// P-STD description of one stream (buffer scale 0: 128-byte units, 1: 1024).
struct t_PStdInfo {
  uint8_t stream_id;
  uint8_t substream_id;
  uint8_t scale;
  uint16_t size;
};
static_assert(sizeof(t_PStdInfo) == 6, "t_PStdInfo layout");
static_assert(offsetof(t_PStdInfo, scale) == 2, "t_PStdInfo layout");
static_assert(offsetof(t_PStdInfo, size) == 4, "t_PStdInfo layout");

// Private stream 1 sub-stream header values (LPCM and AC-3 packets).
struct t_SubStreamHeader {
  uint8_t frames;
  uint8_t unused;
  uint16_t first_au;
  uint8_t frame_number;
  uint8_t channel_code; // 1 or 2
};

// Time stamp field with prefix nibble 0; the caller ORs 0x20/0x30/0x10 in.
int WriteTimeStamp(uint8_t *p, uint64_t value);
int WriteSCR1(uint8_t *p, uint64_t base);
int WriteSCR2(uint8_t *p, uint64_t base, uint64_t extension);
int WriteDvdSCR(uint8_t *p, uint64_t base, uint64_t extension);

int WritePackHeader1(uint8_t *p, uint32_t count, const t_PStdInfo *info, uint32_t mux_rate);
int WritePackHeader2(uint8_t *p, uint32_t count, const t_PStdInfo *info, int type,
                     uint32_t stuffing, uint32_t mux_rate);
int WriteDvdPackHeader(uint8_t *p, uint32_t count, const t_PStdInfo *info, uint32_t stuffing,
                       uint32_t mux_rate);
int WriteVcdPackHeader(uint8_t *p, int64_t scr_base, uint32_t mux_rate);
int WriteSystemHeader(uint8_t *p, int mpeg1, uint32_t count, const t_PStdInfo *info, int type);
int WriteVcdSystemHeader(uint8_t *p, uint32_t index, const t_PStdInfo *info);

// Packet headers for a packet that runs from p to end. Each returns 0 (and
// writes nothing) when p or end is null, when the header does not fit before
// end, or when the packet is longer than its 16-bit length field allows.
int WritePESHeader1(uint8_t *p, uint8_t *end, uint32_t id, uint32_t flags, uint64_t pts,
                    uint64_t dts, uint32_t stuffing);
int WritePESHeader2(uint8_t *p, uint8_t *end, uint32_t id, uint32_t flags, uint64_t pts,
                    uint64_t dts, uint32_t stuffing, uint32_t sub,
                    const t_SubStreamHeader *sub_header);
int WritePESHeaderVcd(uint8_t *p, uint8_t *end, uint32_t id, uint32_t flags, uint64_t pts,
                      uint64_t dts, uint32_t stuffing);
int WritePESHeaderDvd(uint8_t *p, uint8_t *end, uint32_t id, uint32_t flags, uint64_t pts,
                      uint64_t dts, uint32_t sub, uint32_t stuffing, int pstd_flag,
                      const t_PStdInfo *pstd, const t_SubStreamHeader *sub_header);

// Zeroes 20 bytes (MPEG audio) plus the 4-byte end code when asked, behind end
// or, with shrink, before it. Returns the signed byte count (negative with
// shrink), 0 when end is null.
int WriteVcdEndCode(uint8_t *end, uint32_t id, int shrink, int with_code);

// Fills the P-STD record and the pack size (either may be null) and returns
// the type's bit rate in bit/s, 0 for an unknown type.
uint32_t GetStreamDefaults(uint32_t id, uint32_t sub, int type, t_PStdInfo *info,
                           uint32_t *pack_size);
// The length of the packet header that the type's writer emits, without
// caller stuffing.
uint32_t GetPESHeaderSize(uint32_t id, uint32_t sub, uint32_t flags, int type, int pstd_flag);
uint32_t GetPESPacketSize(const uint8_t *p);
const uint8_t *FindStartCode(const uint8_t *p, const uint8_t *end);
