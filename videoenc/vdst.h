#pragma once
// Bit writer and output destinations of the encoder's stream.
#include <cstdint>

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
  // The common case inline: the bits fit the current word. Anything else
  // (a word to store, a buffer to hand over) takes PutBits, so the bytes are
  // the same either way.
  inline void PutBitsFast(uint32_t value, int n) {
    if ((unsigned)n < (unsigned)m_FreeBits && m_Buffer && m_Capacity) {
      m_Word = (m_Word << n) | (value & (uint32_t)(((uint64_t)1 << n) - 1));
      m_FreeBits -= n;
    } else {
      PutBits(value, n);
    }
  }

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
