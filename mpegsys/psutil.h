#pragma once
// Stateless recognisers for MPEG-1 system and MPEG-2 program stream data in
// memory: start codes, packet kinds, stream-id classes, lengths, time stamps,
// stepping over packs and packets, and the pack inspection the multiplexers
// use. Every function that takes an end pointer never reads at or beyond it.
#include <cstdint>

// ---- start codes and packet kinds (p = first byte of 00 00 01 id) ----
bool IsStartCodePrefix(const uint8_t *p);
bool IsPackHeader(const uint8_t *p);
bool IsPackStartCode(const uint8_t *p);
bool IsSystemHeader(const uint8_t *p);
bool IsMpeg1PackHeader(const uint8_t *p);
bool IsMpeg2PackHeader(const uint8_t *p);
bool IsPesStartCode(const uint8_t *p);
bool IsPaddingPacket(const uint8_t *p);
bool IsPrivateStream2Packet(const uint8_t *p);
bool IsAudioPacket(const uint8_t *p);
bool IsVideoPacket(const uint8_t *p);
bool IsPrivateStream1Packet(const uint8_t *p);
bool IsMpeg1Pes(const uint8_t *p);
bool IsMpeg2Pes(const uint8_t *p);
bool IsMpeg1PesWithPayload(const uint8_t *p);
bool IsMpeg2PesWithHeader(const uint8_t *p);
bool IsMpeg2PesWithoutHeader(const uint8_t *p);
bool IsMpeg2PesHeader(const uint8_t *p);

// ---- stream-id classes (sub = first payload byte of private stream 1) ----
bool IsVideoStreamId(uint32_t id);
bool IsVideoStreamIdOf(uint32_t id, uint32_t sub);
bool IsAudioStreamId(uint32_t id);
bool IsAc3SubStream(uint32_t id, uint32_t sub);
bool IsDtsSubStream(uint32_t id, uint32_t sub);
bool IsSddsSubStream(uint32_t id, uint32_t sub);
bool IsLpcmSubStream(uint32_t id, uint32_t sub);
bool IsSubPictureSubStream(uint32_t id, uint32_t sub);
bool IsPrivateAudioSubStream(uint32_t id, uint32_t sub);

// ---- lengths, time stamps and steps ----
// A PES header reader's time stamp: -1 when the packet carries no PTS.
struct t_TimeStamp {
  int64_t value = 0;
};
uint32_t GetStreamIdByte(const uint8_t *p);
int32_t GetPesPacketLength(const uint8_t *p, const uint8_t *end);
uint64_t DecodeTimeStamp(const uint8_t *q);
const uint8_t *FindStartCodePrefix(const uint8_t *begin, const uint8_t *end);
const uint8_t *SkipPackHeader(const uint8_t *begin, const uint8_t *end);
const uint8_t *SkipPesPacket(const uint8_t *p, const uint8_t *end);
const uint8_t *ParseMpeg1PesHeader(const uint8_t *p, const uint8_t *end, t_TimeStamp *ts);
const uint8_t *ParseMpeg2PesHeader(const uint8_t *p, const uint8_t *end, t_TimeStamp *ts);

// ---- stream classification used by the multiplexers and the stream input ----
bool IsAc3Stream(uint32_t id, uint32_t sub);
bool IsDtsStream(uint32_t id, uint32_t sub);
bool IsLpcmStream(uint32_t id, uint32_t sub);
bool IsSubPictureStream(uint32_t id, uint32_t sub);
bool IsMpegAudioStream(uint32_t id);
bool IsAudioStream(uint32_t id, uint32_t sub);
bool IsVideoStream(uint32_t id);
bool IsVcdNoStdStream(uint32_t id);
int AudioStreamNumber(uint32_t id, uint32_t sub);
int SubPictureNumber(uint32_t id, uint32_t sub);

// ---- pack inspection ----
// The first byte after the pack header and, with skip_system_header, after a
// system header that follows it; null when the data is too short.
const uint8_t *FirstPacket(const uint8_t *pack, const uint8_t *end, bool skip_system_header);
uint32_t PacketStreamId(const uint8_t *packet, const uint8_t *end);
uint32_t PacketSubStreamId(const uint8_t *packet, const uint8_t *end);
bool PackStartsWithVideo(const uint8_t *pack, const uint8_t *end);
bool PackStartsWithAudio(const uint8_t *pack, const uint8_t *end);
bool PackStartsWithSubPicture(const uint8_t *pack, const uint8_t *end);
// Bytes 38-43 and 1024-1029 hold the two private stream 2 packet starts.
bool IsNavigationPack(const uint8_t *pack, const uint8_t *end);
bool StartsWithSystemHeader(const uint8_t *p, const uint8_t *end);
void CopyReversed32(void *dst, const void *src);
void CopyReversed16(void *dst, const void *src);
