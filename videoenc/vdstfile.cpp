// File destination: the stream goes into a file created with mode 0644.
#include "videoenc/vdstfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/dprint.h"

// The buffer is shared by every CVdstfile, so only one of them may be collecting output at a time.
static uint8_t s_FileBuffer[CVdstfile::BUFFER_SIZE] __attribute__((aligned(16)));

static long DefaultWrite(int fd, const void *buf, unsigned long len) {
  return (long)::write(fd, buf, len);
}
static t_WriteRoutine s_Write = DefaultWrite;

void VdstfileSetWriteRoutine(t_WriteRoutine routine) { s_Write = routine ? routine : DefaultWrite; }

// A handle is null before Open and after Close, and INVALID_HANDLE_VALUE after a failed create.
static bool FileOpen(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

CVdstfile::~CVdstfile() = default;

int CVdstfile::Open(const t_DestDesc *desc) {
  if (!desc || !(desc->flags & M2V_DEST_FILE)) return -1;
  m_Flags = desc->flags;
  // Checked before the file is opened, so a rejected descriptor neither creates nor truncates
  // anything.
  if (desc->subtype != 0x6e && desc->subtype != 0x6f) {
    Close();
    return -1;
  }
  const char *name = static_cast<const char *>(desc->target);
  CLinuxFile *file = new CLinuxFile();
  file->fd = name ? ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
  if (file->fd < 0) {
    delete file;
    m_File = INVALID_HANDLE_VALUE;
    char msg[512];
    std::snprintf(msg, sizeof msg, "VDSTFILE: Create File %s Failed!\n", name ? name : "(null)");
    OutputDebugString(msg);
    return -1;
  }
  m_File = file;
  return 0;
}

int CVdstfile::AllocBuffer() {
  // A buffer that has not been handed over yet is refused here, and EmitBuffer makes room for the
  // next.
  if (m_Buffer) return -1;
  m_Buffer = s_FileBuffer;
  m_Capacity = BUFFER_SIZE;
  return 0;
}

int CVdstfile::EmitBuffer() {
  int result = 0;
  if (m_Buffer && FileOpen(m_File)) {
    const int fd = static_cast<CLinuxFile *>(m_File)->fd;
    const uint8_t *p = m_Buffer;
    unsigned long left = m_BytesUsed;
    int stalls = 0;
    // A short write is continued; an error or a write that makes no progress
    // after a few tries loses the rest and is reported.
    while (left > 0) {
      long n = s_Write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The eighth zero-length write in a row gives up, and any progress restarts the count.
        if (n == 0 && ++stalls < 8) continue;
        result = -1;
        break;
      }
      stalls = 0;
      p += n;
      left -= (unsigned long)n;
    }
    if (result < 0) {
      m_WriteFailures++;
      OutputDebugString("VDSTFILE: Write File Failed!\n");
    }
    ::fsync(fd);
  }
  // Cleared even after a failed write, so the next AllocBuffer succeeds and encoding goes on.
  m_Buffer = nullptr;
  return result;
}

int CVdstfile::Close() {
  // Pending bits are not written here, so FlushBits has to run before Close.
  if (FileOpen(m_File)) {
    ::fsync(static_cast<CLinuxFile *>(m_File)->fd);
    delete static_cast<CLinuxFile *>(m_File);
  }
  m_File = nullptr;
  return 0;
}
