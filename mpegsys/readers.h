#pragma once
// Plain readers for MPEG-1 and MPEG-2 packs, PES packets, MPEG video and
// audio headers, navigation data and H.264 streams in memory. Every reader
// takes a start and an end pointer, never reads at or beyond the end, and
// returns 0 (or null) when what it looks for is absent.
#include "mpegsys/h264parse.h"
#include <cstdint>

// ---- time stamps ----
// The 33-bit value of a 5-byte PTS/DTS field; 0 when fewer bytes are there.
uint64_t ReadPesTimeStamp(const uint8_t *q, const uint8_t *end);
// Base and extension of a 6-byte MPEG-2 SCR; false when fewer bytes are there.
bool ReadScr(const uint8_t *q, const uint8_t *end, uint64_t *base, uint32_t *extension);
// base x 300 + extension (27 MHz), 0 when fewer bytes are there.
uint64_t ReadScr27(const uint8_t *q, const uint8_t *end);

// ---- packs and packets ----
// The first pack start with an MPEG-1 or MPEG-2 marker at least 12 bytes
// before the end; end when none.
const uint8_t *FindPackStart(const uint8_t *begin, const uint8_t *end);
// After the pack header and any system header; null when too short.
const uint8_t *AfterPackHeader(const uint8_t *pack, const uint8_t *end);

struct t_PesHeader {
  const uint8_t *payload = nullptr;
  uint32_t pts_dts_flags = 0;
  int64_t pts = -1;
  int64_t dts = -1;
};
// Null (and the record's defaults) when the header does not fit.
const uint8_t *ReadMpeg2PesHeader(const uint8_t *p, const uint8_t *end, t_PesHeader *h);
const uint8_t *ReadMpeg1PacketHeader(const uint8_t *p, const uint8_t *end, t_PesHeader *h);
// The payload of a packet: +7 for private stream 2, after the optional header
// for MPEG-2, after stuffing, STD field and time stamps for MPEG-1.
const uint8_t *PacketPayload(const uint8_t *p, const uint8_t *end);
// A PES header whose time-stamp fields are well formed.
bool HasWellFormedTimeStamps(const uint8_t *p, const uint8_t *end);
bool IsMpegAudioPacketIn(const uint8_t *p, const uint8_t *end);
bool IsTimedVideoPacket(const uint8_t *p, const uint8_t *end);
// MPEG audio or private stream 1 audio (AC-3, DTS, LPCM, SDDS).
bool IsAnyAudioPacket(const uint8_t *p, const uint8_t *end);
// The packet after p, or null when it does not lie within end.
const uint8_t *NextPacket(const uint8_t *p, const uint8_t *end);
bool IsStartCodeIn(const uint8_t *p, const uint8_t *end);
bool BeginsPacket(const uint8_t *p, const uint8_t *end);

// ---- MPEG video ----
struct t_GopTimeCode {
  uint32_t drop_frame, hours, minutes, seconds, pictures;
};
const uint8_t *FindGop(const uint8_t *begin, const uint8_t *end);
// 1 closed, 2 open, 0 no group.
int GopKind(const uint8_t *begin, const uint8_t *end);
bool GopTimeCode(const uint8_t *begin, const uint8_t *end, t_GopTimeCode *tc);
const uint8_t *FindClosedCaptions(const uint8_t *begin, const uint8_t *end);
bool HasIPicture(const uint8_t *begin, const uint8_t *end);
// 1 I, 2 P, 3 B of the first picture; 0 when none.
int FirstPictureType(const uint8_t *begin, const uint8_t *end);
void CountPictures(const uint8_t *begin, const uint8_t *end, uint32_t *i, uint32_t *p, uint32_t *b);
const uint8_t *FirstPictureStart(const uint8_t *begin, const uint8_t *end);
bool FirstPictureHasTemporalReferenceZero(const uint8_t *begin, const uint8_t *end);
// The first 10 bytes of the first sequence header into an 11-byte record.
bool ReadSequenceHeader(const uint8_t *begin, const uint8_t *end, uint8_t record[11]);
bool SequenceSize(const uint8_t *begin, const uint8_t *end, uint32_t *width, uint32_t *height);
const uint8_t *FindSequenceEnd(const uint8_t *begin, const uint8_t *end);
// In a run of packs: the bytes from the first I picture of the first
// time-stamped video packet to the next picture, group or sequence end start
// code, across the following video packets' payloads. 0 when not found.
uint32_t IPictureLength(const uint8_t *begin, const uint8_t *end);
struct t_VobuCensus {
  uint32_t i = 0, p = 0, b = 0;
  bool sequence_end = false;
};
// From the first pack whose first packet is video; false when there is none.
bool VobuPictureCensus(const uint8_t *begin, const uint8_t *end, t_VobuCensus *c);

// ---- MPEG audio ----
struct t_MpegAudioHeader {
  uint32_t layer, mode, mode_extension, emphasis, bit_rate_kbps, sampling_hz;
};
bool ReadMpegAudioHeader(const uint8_t *begin, const uint8_t *end, t_MpegAudioHeader *h);

// ---- navigation data ----
// Between a DSI's VOBU search table (42 big-endian entries) and a host array,
// up to count entries; the entries copied.
uint32_t ReadVobuSearchTable(const uint8_t *sri, const uint8_t *end, uint32_t *host, uint32_t count);
uint32_t WriteVobuSearchTable(uint8_t *sri, const uint8_t *end, const uint32_t *host, uint32_t count);

// ---- H.264 ----
int H264ParamProfile(const uint8_t *begin, const uint8_t *end, uint32_t *code);
int H264ParamInterlace(const uint8_t *begin, const uint8_t *end, uint8_t *interlaced);
int H264ParamFrameRate(const uint8_t *begin, const uint8_t *end, double *rate);
int H264ParamSize(const uint8_t *begin, const uint8_t *end, uint32_t *width, uint32_t *height);
// The parameter sets parsed once and kept; 1 once they are known.
int H264ParamSets(const uint8_t *begin, const uint8_t *end, H264Sps *sps, H264Pps *pps);

// A value masked to a bit width (0 means 64).
class CMaskedCounter {
public:
  CMaskedCounter() = default;
  void SetWidth(uint32_t width) { width_ = width; }
  void Set(uint64_t v) { value_ = v & Mask(); }
  uint64_t Get() const { return value_; }
  uint32_t Width() const { return width_; }
  uint32_t Flag() const { return flag_; }
  uint64_t Mask() const {
    return width_ == 0 || width_ > 63 ? ~uint64_t(0) : (uint64_t(1) << width_) - 1;
  }

private:
  uint64_t value_ = 0;
  uint32_t width_ = 64;
  uint32_t flag_ = 1;
};

int ReaderReserved1();
int ReaderReserved2();
