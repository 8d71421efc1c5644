#pragma once
#include "videoenc/vdst.h"

// Hands the stream to the caller's callback in chunks of at most 65536
// bytes, with the time stamps of the I pictures that began in the chunk.
class CVdstds : public CVdst {
public:
  int Open(const t_DestDesc *desc) override;
  int Close() override;
  int AllocBuffer() override;
  int EmitBuffer() override;
  void SetTime(int64_t t) override;
  enum { BUFFER_SIZE = 65536 };

private:
  void *m_Context = nullptr;
  EncoderOutputCallback m_Function = nullptr;
  uint8_t m_NewChunk = 0;
  int64_t m_FirstTime = -1;
  int64_t m_EndTime = -1;
};
