// Debug text on standard error, silenced for the whole process by NODP.
#include "platform/dprint.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
bool Silenced() {
  // Looked up once, at the first call; the answer holds for the process.
  static const bool silenced = getenv("NODP") != nullptr;
  return silenced;
}
} // namespace

void OutputDebugString(const char *text) {
  if (Silenced() || !text) return;
  fputs(text, stderr);
  fflush(stderr);
}

void DPrint(const char *fmt, ...) {
  if (Silenced() || !fmt) return;
  char buf[256]; // at most 255 characters and the NUL
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  OutputDebugString(buf);
}
