// Data blocks and the file writer stage.
#include "mpegsys/GEIdata.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

void CGEIdata::Init(uint32_t sz) {
  data = nullptr;
  // Cleared before Alloc runs, because Alloc frees a pointer that is marked as owned. A block that
  // already owns a buffer must be freed before Init, or that buffer is lost.
  owns = false;
  Reset();
  Alloc(sz);
}

int CGEIdata::Alloc(uint32_t sz) {
  // A borrowed payload (owns false) is only let go here, never freed; its memory belongs to the
  // caller.
  if (owns && data) free(data);
  data = nullptr;
  size = sz;
  owns = false;
  if (sz == 0) return 0;
  data = static_cast<uint8_t *>(malloc(sz));
  if (!data) {
    // Report the failure and leave a consistent empty block behind.
    size = 0;
    return -1;
  }
  owns = true;
  return 0;
}

// Clears the per-packet fields only: the payload, its size and its ownership stay, so one buffer
// serves block after block.
void CGEIdata::Reset() {
  pts = 0;
  dts = 0;
  scr = 0;
  stream_id = 0;
  substream_id = 0;
  length = 0;
  flags = 0;
  used = 0;
  first_au = 0;
  frame_number = 0;
  memset(au_count, 0, sizeof au_count);
  control = GEI_CTRL_NONE;
}

CGEIdata &CGEIdata::operator=(const CGEIdata &src) {
  if (this == &src) return *this;
  stream_id = src.stream_id;
  substream_id = src.substream_id;
  pts = src.pts;
  dts = src.dts;
  length = src.length;
  flags = src.flags;
  control = src.control;
  used = src.used;
  first_au = src.first_au;
  frame_number = src.frame_number;
  memcpy(au_count, src.au_count, sizeof au_count);
  // With equal sizes the present buffer is reused and overwritten, even a borrowed one. A failed
  // Alloc sets size to 0, so the copy below is skipped.
  if (size != src.size) Alloc(src.size);
  if (data && src.data && size == src.size && size) memcpy(data, src.data, size);
  return *this;
}

CGEIfilewriter::CGEIfilewriter(const char *file_name, IGEIinput *next) : next_(next) {
  OpenFile(file_name);
}

CGEIfilewriter::~CGEIfilewriter() { CloseFile(); }

int CGEIfilewriter::OpenFile(const char *file_name) {
  CloseFile();
  write_failed_ = false;
  if (!file_name) return 0;
  HANDLE h = CreateFile(file_name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0644, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return -1;
  file_ = h;
  return 0;
}

int CGEIfilewriter::CloseFile() {
  if (file_) CloseHandle(file_);
  file_ = nullptr;
  return 0;
}

int32_t CGEIfilewriter::Input(CGEIdata *block) {
  if (file_ && block && block->data && block->length) {
    uint32_t n = block->length;
    // Never read past a payload this block owns.
    if (block->owns && n > block->size) n = block->size;
    DWORD written = 0;
    // A clamped block also counts as failed: with length 3000 and an owned size of 2048, 2048
    // bytes are written and the flag is set. The block still goes on to the next stage.
    if (!WriteFile(file_, block->data, n, &written, nullptr) || written != n ||
        n != block->length)
      write_failed_ = true;
  }
  return next_ ? next_->Input(block) : 0;
}

int32_t CGEIfilewriter::Control(CGEIcontrol *control) {
  return next_ ? next_->Control(control) : 0;
}
