/*
 * Packs bits into a caller's buffer, computes the CRC-16, and interleaves Layer III side
 * information with main data. BF_BitstreamFrame queues a frame's side information, then pours its
 * main data through WriteMainDataBits, which emits the oldest queued entry whenever a frame fills
 * up. The assembly state is file-wide, so it serves one stream at a time: BF_ResetState before it,
 * BF_FlushBitstream after the last frame.
 */
#include "audioenc/formatBitstream.h"

void open_bit_writer(bit_stream_struc *bs, uint8_t *out, int32_t capacity) {
  bs->bytes = out;
  bs->total_bits = 0;
  bs->byte_index = 0;
  bs->bits_left = 8;
  bs->mode = 1;
  bs->capacity = capacity < 0 ? 0 : capacity;
  bs->overflow = 0;
  if (out && bs->capacity > 0)
    out[0] = 0;
}

void write_bit(bit_stream_struc *bs, uint32_t bit) { write_bits(bs, bit & 1u, 1); }

void write_bits(bit_stream_struc *bs, uint32_t value, int n) {
  if (n <= 0)
    return;
  if (n > 32)
    n = 32;
  while (n > 0) {
    // Takes as many bits as the current byte can hold. With 3 free bits, writing 10110 stores 101
    // here and puts 10 at the top of the next byte.
    int k = n < bs->bits_left ? n : bs->bits_left;
    uint32_t chunk = (uint32_t)((uint64_t)value >> (n - k)) & ((1u << k) - 1u);
    if (bs->bytes && bs->byte_index < bs->capacity)
      bs->bytes[bs->byte_index] |= (uint8_t)(chunk << (bs->bits_left - k));
    else
      bs->overflow = 1; // counted, never stored past the caller's buffer
    // The counters advance for dropped bits too, so total_bits still tells the size the output
    // needed.
    bs->bits_left -= k;
    bs->total_bits += k;
    n -= k;
    if (bs->bits_left == 0) {
      bs->bits_left = 8;
      bs->byte_index++;
      // Bits are ORed in, so each new byte must be cleared first.
      if (bs->bytes && bs->byte_index < bs->capacity)
        bs->bytes[bs->byte_index] = 0;
    }
  }
}

int32_t bits_written(const bit_stream_struc *bs) { return bs->total_bits; }

void crc16_update(uint32_t value, int n, uint32_t *crc) {
  if (n > 32)
    n = 32;
  for (int i = n - 1; i >= 0; --i) {
    uint32_t bit = (value >> i) & 1u;
    uint32_t carry = (*crc >> 15) & 1u;
    *crc <<= 1;
    // Starting from 0xFFFF, a 1 bit matches the carry and gives 0xFFFE, while a 0 bit differs and
    // gives 0x7FFB after the final mask.
    if (carry != bit)
      *crc ^= 0x8005u;
  }
  *crc &= 0xFFFFu;
}

void write_crc(uint32_t crc, bit_stream_struc *bs) { write_bits(bs, crc & 0xFFFFu, 16); }

#include <deque>

namespace {
struct MYSideInfo {
  int32_t frameBits = 0;
  int32_t sideInfoBits = 0;
  BF_BitstreamPart bits; // header, frame, channel and granule parts in order
};

// Within a frame BitCount + BitsRemaining equals ThisFrameSize. All being 0 counts as a full
// frame, so the first write starts a new one.
int32_t BitCount = 0, ThisFrameSize = 0, BitsRemaining = 0;
void (*PutBits)(uint32_t, uint16_t) = nullptr;
std::deque<MYSideInfo *> pendingQueue;
std::vector<MYSideInfo *> freeList;
bool contract_broken = false;

void append_part(BF_BitstreamPart &dst, const BF_BitstreamPart *src) {
  if (src)
    dst.insert(dst.end(), src->begin(), src->end());
}

int32_t WriteQueuedSideInfo() {
  if (pendingQueue.empty()) {
    contract_broken = true;
    return 0;
  }
  MYSideInfo *si = pendingQueue.front();
  pendingQueue.pop_front();
  freeList.push_back(si);
  ThisFrameSize = si->frameBits;
  int32_t n = 0;
  for (const BF_Element &e : si->bits) {
    PutBits(e.value, e.length);
    n += e.length;
  }
  return n;
}

void WriteMainDataBits(uint32_t value, uint32_t nbits, BF_FrameResults *r) {
  if (BitCount == ThisFrameSize) {
    BitCount = WriteQueuedSideInfo();
    BitsRemaining = ThisFrameSize - BitCount;
  }
  if (nbits == 0)
    return;
  // The field straddles a frame boundary. With 3 bits remaining and nbits = 8, the top 3 bits go
  // out, then the next frame's side information, then the low 5 bits.
  if ((int32_t)nbits > BitsRemaining) {
    const uint32_t first = (uint32_t)BitsRemaining;
    const uint32_t rest = nbits - first;
    if (first)
      PutBits((uint32_t)((uint64_t)value >> rest), (uint16_t)first);
    BitCount = WriteQueuedSideInfo();
    BitsRemaining = ThisFrameSize - BitCount;
    // The bits already sent are still set in value, so the bitWriter must use only the low rest
    // bits.
    PutBits(value, (uint16_t)rest);
    nbits = rest;
  } else {
    PutBits(value, (uint16_t)nbits);
  }
  BitCount += (int32_t)nbits;
  BitsRemaining -= (int32_t)nbits;
  if (BitCount > ThisFrameSize || BitsRemaining < 0 || BitCount + BitsRemaining != ThisFrameSize)
    contract_broken = true;
  r->mainDataBits += (int32_t)nbits;
}

void write_part(const BF_BitstreamPart *p, BF_FrameResults *r) {
  if (!p)
    return;
  for (const BF_Element &e : *p)
    WriteMainDataBits(e.value, e.length, r);
}
} // namespace

int32_t BF_PartBits(const BF_BitstreamPart &p) {
  int32_t n = 0;
  for (const BF_Element &e : p)
    n += e.length;
  return n;
}

bool BF_BitstreamFrame(const BF_FrameData *f, BF_FrameResults *r) {
  contract_broken = false;
  if (!f || !r || !f->bitWriter || f->nGranules > 2 || f->nChannels > 2)
    return false;
  PutBits = f->bitWriter;
  MYSideInfo *si;
  if (!freeList.empty()) {
    si = freeList.back();
    freeList.pop_back();
  } else {
    si = new MYSideInfo();
  }
  si->frameBits = f->frameBits;
  si->bits.clear();
  append_part(si->bits, f->header);
  append_part(si->bits, f->frameSideInfo);
  for (int ch = 0; ch < f->nChannels; ++ch)
    append_part(si->bits, f->channelSideInfo[ch]);
  for (int gr = 0; gr < f->nGranules; ++gr)
    for (int ch = 0; ch < f->nChannels; ++ch)
      append_part(si->bits, f->granuleSideInfo[gr][ch]);
  si->sideInfoBits = BF_PartBits(si->bits);
  // Must be queued before any main data is written, since that data may reach this frame's own
  // start.
  pendingQueue.push_back(si);
  r->sideInfoBits = si->sideInfoBits;
  r->mainDataBits = 0;
  for (int gr = 0; gr < f->nGranules; ++gr)
    for (int ch = 0; ch < f->nChannels; ++ch) {
      write_part(f->scalefactorBits[gr][ch], r);
      write_part(f->huffmanBits[gr][ch], r);
      write_part(f->extraSpectrumBits[gr][ch], r);
    }
  write_part(f->ancillaryBits, r);
  // Once the frame being filled is full the next header can go out now;
  // a frame without main data would otherwise wait for the next frame.
  if (BitCount == ThisFrameSize && !pendingQueue.empty())
    WriteMainDataBits(0, 0, r);
  if (BitsRemaining % 8 != 0)
    contract_broken = true;
  int64_t frame_bits = 0, side_bits = 0;
  for (const MYSideInfo *q : pendingQueue) {
    frame_bits += q->frameBits;
    side_bits += q->sideInfoBits;
  }
  // Counts the main data bytes still free ahead of the next frame: 800 bits remaining plus one
  // queued frame of 3344 bits with 288 of side information give 100 + 418 - 36 = 482.
  r->nextBackPointer = (int32_t)(BitsRemaining / 8 + frame_bits / 8 - side_bits / 8);
  return !contract_broken;
}

void BF_FlushBitstream(void (*bitWriter)(uint32_t, uint16_t), BF_FrameResults *r) {
  PutBits = bitWriter;
  // The total is taken first because writing the zeros drains the queue.
  int64_t frame_bits = 0, side_bits = 0;
  for (const MYSideInfo *q : pendingQueue) {
    frame_bits += q->frameBits;
    side_bits += q->sideInfoBits;
  }
  // The rest of the frame being filled belongs to the stream too: without
  // it the last frame would end short of its length.
  int64_t n = BitsRemaining + frame_bits - side_bits;
  BF_FrameResults dummy = {0, 0, 0};
  if (PutBits) {
    for (int64_t left = n; left > 0;) {
      const uint32_t k = left > 32 ? 32u : (uint32_t)left;
      WriteMainDataBits(0, k, &dummy);
      left -= k;
    }
  }
  if (r) {
    r->mainDataBits = (int32_t)n;
    r->sideInfoBits = (int32_t)side_bits;
    r->nextBackPointer = 0;
  }
  for (MYSideInfo *q : pendingQueue)
    delete q;
  for (MYSideInfo *q : freeList)
    delete q;
  pendingQueue.clear();
  freeList.clear();
  BitCount = ThisFrameSize = BitsRemaining = 0;
  PutBits = nullptr;
}

// Discards queued frames without writing them; freeList is kept for reuse.
void BF_ResetState() {
  for (MYSideInfo *q : pendingQueue)
    delete q;
  pendingQueue.clear();
  BitCount = ThisFrameSize = BitsRemaining = 0;
  PutBits = nullptr;
}

int BF_PendingFrames() { return (int)pendingQueue.size(); }
