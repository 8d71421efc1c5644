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

void CVdst::PutBits(uint32_t value, int n) {
  if (n < 0 || n > 32) return;
  if (m_Capacity == 0) {
    if (AllocBuffer() < 0) return;
    m_WritePos = m_Buffer;
  }
  if (!m_Buffer) return;
  if (n < m_FreeBits) {
    m_Word = (m_Word << n) | (value & kMask[n]);
    m_FreeBits -= n;
    return;
  }
  if (m_FreeBits < 32) {
    const int k = n - m_FreeBits;
    m_Word = (m_Word << m_FreeBits) | ((value >> k) & kMask[m_FreeBits]);
    n = k;
  } else {
    m_Word = value;
    n = 0;
  }
  m_WritePos[0] = (uint8_t)(m_Word >> 24);
  m_WritePos[1] = (uint8_t)(m_Word >> 16);
  m_WritePos[2] = (uint8_t)(m_Word >> 8);
  m_WritePos[3] = (uint8_t)m_Word;
  m_WritePos += 4;
  m_WordsStored++;
  m_BytesUsed += 4;
  m_FreeBits = 32;
  if (m_BytesUsed >= m_Capacity) {
    // Whatever the hand-over did, the buffer is gone: never store past it.
    EmitBuffer();
    m_BytesUsed = 0;
    m_Capacity = 0;
    m_Buffer = nullptr;
    if (AllocBuffer() < 0) return;
    m_WritePos = m_Buffer;
  }
  if (n > 0) {
    m_Word = (m_Word << n) | (value & kMask[n]);
    m_FreeBits -= n;
  }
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
