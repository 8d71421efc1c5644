// Bit writer shared by the output destinations, and the destination factory.
#include "videoenc/vdst.h"

#include "videoenc/vdstds.h"
#include "videoenc/vdstfile.h"

static const uint32_t kMask[33] = {
    0x0,        0x1,        0x3,        0x7,        0xf,        0x1f,       0x3f,
    0x7f,       0xff,       0x1ff,      0x3ff,      0x7ff,      0xfff,      0x1fff,
    0x3fff,     0x7fff,     0xffff,     0x1ffff,    0x3ffff,    0x7ffff,    0xfffff,
    0x1fffff,   0x3fffff,   0x7fffff,   0xffffff,   0x1ffffff,  0x3ffffff,  0x7ffffff,
    0xfffffff,  0x1fffffff, 0x3fffffff, 0x7fffffff, 0xffffffff};

CVdst *CreateVdst(const t_DestDesc *desc) {
  if (!desc) return nullptr;
  if (desc->flags & M2V_DEST_FILE) return new CVdstfile;
  if (desc->flags & M2V_DEST_CALLBACK) return new CVdstds;
  return nullptr;
}

void CVdst::InitBits() {
  m_Buffer = nullptr;
  m_WritePos = nullptr;
  m_Capacity = 0;
  m_BytesUsed = 0;
  m_Word = 0;
  m_FreeBits = 32;
  m_WordsStored = 0;
}

t_Bits DiscardBits() {
  // Each thread gets its own place to drop bits into.
  static thread_local uint8_t scratch[64];
  return t_Bits{0, 0, scratch, scratch + sizeof scratch, nullptr};
}

t_Bits CVdst::TakeBits() {
  // As the first write after a flush takes a buffer, so does the first
  // stretch; without one the bits are dropped and not counted.
  if (m_Capacity == 0) {
    if (AllocBuffer() < 0) return DiscardBits();
    m_WritePos = m_Buffer;
  }
  if (!m_Buffer) return DiscardBits();
  t_Bits b;
  b.bits = 32u - (uint32_t)m_FreeBits;
  // The word's bits left of the valid ones are shifted out here.
  b.acc = ((uint64_t)m_Word << 32) << m_FreeBits;
  b.pos = m_WritePos;
  b.end = m_Buffer + m_Capacity;
  b.owner = this;
  return b;
}

void CVdst::GiveBits(const t_Bits &b) {
  const uint32_t stored = (uint32_t)(b.pos - m_WritePos);
  m_WordsStored += stored / 4;
  m_BytesUsed += stored;
  m_WritePos = b.pos;
  m_FreeBits = 32 - (int)b.bits;
  m_Word = (uint32_t)((b.acc >> 32) >> (32 - b.bits));
}

t_Bits CVdst::BufferFull(t_Bits b) {
  CVdst *d = b.owner;
  if (!d) {
    b.pos = DiscardBits().pos;
    return b;
  }
  d->GiveBits(b);
  // Whatever the hand-over did, the buffer is gone: never store past it.
  d->EmitBuffer();
  d->m_BytesUsed = 0;
  d->m_Capacity = 0;
  d->m_Buffer = nullptr;
  if (d->AllocBuffer() < 0) {
    d->m_FreeBits = 32;
    return DiscardBits();
  }
  d->m_WritePos = d->m_Buffer;
  b.pos = d->m_Buffer;
  b.end = d->m_Buffer + d->m_Capacity;
  return b;
}

void CVdst::PutBits(uint32_t value, int n) {
  if (n < 0 || n > 32) return;
  t_Bits b = TakeBits();
  if (n) PutCode(b, value & kMask[n], (uint32_t)n);
  if (b.owner) GiveBits(b);
}

void CVdst::AlignBits() {
  if (m_FreeBits % 8) PutBits(0, m_FreeBits % 8);
}

int CVdst::FlushBits() {
  if (m_FreeBits != 32) PutBits(0, m_FreeBits);
  int r = EmitBuffer();
  m_BytesUsed = 0;
  m_Capacity = 0;
  m_Buffer = nullptr;
  return r < 0 ? r : 0;
}

void CVdst::PutZeroBytes(int count) {
  AlignBits();
  if (count <= 0) return;
  if (count < 8) {
    while (count-- > 0) PutBits(0, 8);
    return;
  }
  while (m_FreeBits != 32 && count > 0) {
    PutBits(0, 8);
    count--;
  }
  while (count >= 4) {
    PutBits(0, 32);
    count -= 4;
  }
  while (count-- > 0) PutBits(0, 8);
}

uint64_t CVdst::GetBitCount() { return m_WordsStored * 32 + (uint64_t)(32 - m_FreeBits); }
