// Callback destination: chunks of at most 65536 bytes with I-picture times.
#include "videoenc/vdstds.h"

// One callback destination exists at a time; its buffer lives for the process.
static uint8_t s_DsBuffer[CVdstds::BUFFER_SIZE] __attribute__((aligned(16)));

int CVdstds::Open(const t_DestDesc *desc) {
  if (!desc || !(desc->flags & M2V_DEST_CALLBACK)) return -1;
  m_Flags = desc->flags;
  const t_OutputCallback *cb = static_cast<const t_OutputCallback *>(desc->target);
  if (cb) {
    m_Context = cb->context;
    m_Function = cb->function;
  }
  if (desc->subtype != 0x6e && desc->subtype != 0x6f) {
    Close();
    return -1;
  }
  return 0;
}

int CVdstds::Close() { return 0; }

int CVdstds::AllocBuffer() {
  if (m_Buffer) return -1;
  m_Buffer = s_DsBuffer;
  m_Capacity = BUFFER_SIZE;
  m_NewChunk = 1;
  return 0;
}

int CVdstds::EmitBuffer() {
  if (m_Buffer) {
    if (m_Function) m_Function(m_Context, m_Buffer, (int32_t)m_BytesUsed, m_FirstTime, m_EndTime);
  }
  m_Buffer = nullptr;
  return 0;
}

void CVdstds::SetTime(int64_t t) {
  if (m_NewChunk) {
    m_FirstTime = t;
    m_NewChunk = 0;
  }
  m_EndTime = (int64_t)((uint64_t)t + 1u);
}
