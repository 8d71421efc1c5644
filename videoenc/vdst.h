#pragma once
// Bit writer and output destinations of the encoder's stream.
#include <cstdint>
#include <cstring>

#include "LIBLINUX/windows.h"

typedef int (*EncoderOutputCallback)(void *context, const void *data, int32_t length,
                                     int64_t first_time, int64_t end_time);

// The caller's callback record: context, unused, function, unused. The
// words are pointer-sized so the record holds pointers on every build.
struct t_OutputCallback {
  void *context;
  uintptr_t unused1;
  EncoderOutputCallback function;
  uintptr_t unused3;
};

enum { M2V_DEST_FILE = 0x1, M2V_DEST_CALLBACK = 0x10 };

struct t_DestDesc {
  uint32_t flags;
  uint32_t subtype; // 0x6e or 0x6f
  const void *target; // file name, or a t_OutputCallback
};

class CVdst;

// The writer's state while codes are written inline. Kept in a local, so it
// can live in registers: the byte stores of the stream could alias the
// writer's own fields, but not a local whose address is never published.
struct t_Bits {
  uint64_t acc;  // pending bits, the first of them in bit 63
  uint32_t bits; // how many are pending, 0 to 31 between codes
  uint8_t *pos;  // where the pending word goes; never the buffer's end
  uint8_t *end;
  CVdst *owner; // null: the bits go nowhere (no destination, no buffer)
};

class CVdst {
public:
  CVdst() = default;
  virtual ~CVdst() = default;
  virtual int Open(const t_DestDesc *desc) = 0;
  virtual int Close() = 0;
  virtual int AllocBuffer() = 0;
  virtual int EmitBuffer() = 0;
  virtual void SetTime(int64_t t) {}
  virtual void InitBits();
  virtual void PutBits(uint32_t value, int n);
  virtual void AlignBits();
  virtual int FlushBits();
  virtual void PutZeroBytes(int count);
  virtual uint64_t GetBitCount();

  // Hands the writer's state to a stretch of inline writing (PutCode) and
  // takes it back. Nothing else may touch the writer in between.
  t_Bits TakeBits();
  void GiveBits(const t_Bits &b);
  // The stretch has just filled the buffer: hand it on and take the next.
  // By value, so that no stretch ever has its address taken.
  static t_Bits BufferFull(t_Bits b);

protected:
  uint32_t m_Flags = 0;
  uint8_t *m_Buffer = nullptr;
  uint8_t *m_WritePos = nullptr;
  uint32_t m_Word = 0;
  uint32_t m_Capacity = 0;
  int m_FreeBits = 32;
  uint64_t m_WordsStored = 0;
  uint32_t m_BytesUsed = 0;
};

CVdst *CreateVdst(const t_DestDesc *desc);

// A state whose bits go nowhere, for coders run without a destination.
t_Bits DiscardBits();

// The stream's bytes are the bits in order, most significant first.
inline void StoreWord(uint8_t *p, uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  std::memcpy(p, &w, 4);
}

// Appends n bits (1 to 32) of v, which must have no bit at or above n.
#if UINTPTR_MAX > 0xFFFFFFFFu
// The pending word is stored on every call, whole or not, so that the only
// branch is the rare one at the buffer's end; a word that is not whole yet
// is stored again over itself once it is.
inline void PutCode(t_Bits &b, uint32_t v, uint32_t n) {
  b.bits += n;
  b.acc |= (uint64_t)v << (64 - b.bits);
  StoreWord(b.pos, (uint32_t)(b.acc >> 32));
  const uint32_t whole = b.bits & 32;
  b.acc <<= whole;
  b.pos += whole >> 3;
  b.bits -= whole;
  if (__builtin_expect(b.pos == b.end, 0)) b = CVdst::BufferFull(b);
}
#else
// With 32-bit registers the shifts of a 64-bit accumulator cost a branch or
// a conditional move each, so only its top half is used (the bottom one is
// 0 between calls) and the word is stored when it is whole.
inline void PutCode(t_Bits &b, uint32_t v, uint32_t n) {
  uint32_t w = (uint32_t)(b.acc >> 32);
  const uint32_t t = b.bits + n;
  if (t < 32) {
    b.acc = (uint64_t)(w | (v << (32 - t))) << 32;
    b.bits = t;
    return;
  }
  const uint32_t r = t - 32; // bits of v for the next word
  StoreWord(b.pos, w | (v >> r));
  b.pos += 4;
  w = r ? v << (32 - r) : 0;
  b.acc = (uint64_t)w << 32;
  b.bits = r;
  if (__builtin_expect(b.pos == b.end, 0)) b = CVdst::BufferFull(b);
}
#endif

// Codes written through a local copy of the destination's writer state.
class CBitStretch {
public:
  explicit CBitStretch(CVdst *d) : b(d ? d->TakeBits() : DiscardBits()) {}
  ~CBitStretch() {
    if (b.owner) b.owner->GiveBits(b);
  }
  CBitStretch(const CBitStretch &) = delete;
  CBitStretch &operator=(const CBitStretch &) = delete;
  t_Bits b;
};
