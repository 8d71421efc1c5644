#pragma once
#include "videoenc/vdst.h"

// Writes the stream into a file created or truncated with mode 0644.
class CVdstfile : public CVdst {
public:
  ~CVdstfile() override;
  int Open(const t_DestDesc *desc) override;
  int Close() override;
  int AllocBuffer() override;
  int EmitBuffer() override;
  // Number of hand-overs that could not be written completely.
  uint32_t WriteFailures() const { return m_WriteFailures; }
  enum { BUFFER_SIZE = 4096000 };

private:
  HANDLE m_File = nullptr;
  uint32_t m_WriteFailures = 0;
};

// Test seam: the write routine the file destination uses (default: POSIX
// write). Tests replace it to force short and failed writes.
typedef long (*t_WriteRoutine)(int fd, const void *buf, unsigned long len);
void VdstfileSetWriteRoutine(t_WriteRoutine routine);
