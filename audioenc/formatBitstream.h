#pragma once
// In-memory bit writer of the audio encoder and the CRC-16 of the frame
// protection word.
#include <cstdint>

struct bit_stream_struc {
  uint8_t *bytes;    // output bytes
  int32_t total_bits; // bits written since the writer was opened
  int32_t byte_index; // byte being filled
  int32_t bits_left;  // free bits left in that byte, 8 down to 1
  int32_t mode;       // 1 = writing
  // Room behind bytes; writes past it are dropped and flagged so that a
  // too-small buffer shows up as an error instead of a stray write.
  int32_t capacity;
  int32_t overflow;
};

// Opens the writer on out, which holds capacity bytes (the first is cleared
// when there is room for it).
void open_bit_writer(bit_stream_struc *bs, uint8_t *out, int32_t capacity);
void write_bit(bit_stream_struc *bs, uint32_t bit);
// Writes the low n bits (0..32) of value, most significant first.
void write_bits(bit_stream_struc *bs, uint32_t value, int n);
int32_t bits_written(const bit_stream_struc *bs);

// CRC-16 with the polynomial 0x8005 over the low n bits of value, most
// significant first.
void crc16_update(uint32_t value, int n, uint32_t *crc);
void write_crc(uint32_t crc, bit_stream_struc *bs);

// Layer III frame assembly: the header and side information of every frame
// stand at fixed intervals while the main data flows across frame
// boundaries, so a frame's side information is queued until the main data
// reaches the place where that frame begins.
#include <vector>

struct BF_Element {
  uint32_t value;
  uint16_t length; // 0..32: the low bits of value, most significant first
};
typedef std::vector<BF_Element> BF_BitstreamPart;

struct BF_FrameData {
  void (*bitWriter)(uint32_t value, uint16_t bits);
  int32_t frameBits; // header included
  int32_t nGranules, nChannels;
  const BF_BitstreamPart *header, *frameSideInfo, *channelSideInfo[2];
  const BF_BitstreamPart *granuleSideInfo[2][2]; // [granule][channel]
  const BF_BitstreamPart *scalefactorBits[2][2], *huffmanBits[2][2], *extraSpectrumBits[2][2];
  const BF_BitstreamPart *ancillaryBits;
};

struct BF_FrameResults {
  int32_t sideInfoBits;
  int32_t mainDataBits;
  int32_t nextBackPointer; // bytes
};

// Appends one field; a field of length 0 is not appended.
inline void BF_AppendValue(BF_BitstreamPart *p, uint32_t value, uint16_t length) {
  if (length)
    p->push_back(BF_Element{value, length});
}
int32_t BF_PartBits(const BF_BitstreamPart &p);

// Writes one frame's main data, inserting queued side information where
// frames begin. Returns false when the caller broke the layout contract
// (more main data than the frames can hold, or a frame not whole bytes).
bool BF_BitstreamFrame(const BF_FrameData *frame, BF_FrameResults *results);
// Ends the stream: zero main data up to the end of the last queued frame,
// so that every frame written is whole.
void BF_FlushBitstream(void (*bitWriter)(uint32_t, uint16_t), BF_FrameResults *results);
// Idle state, nothing queued (encoder initialisation).
void BF_ResetState();
// Frames whose side information is still queued.
int BF_PendingFrames();
