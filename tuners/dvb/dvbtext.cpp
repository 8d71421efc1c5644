// Service-information text: table selectors and control codes out, line
// breaks as CR LF, two-byte tables as big-endian 16-bit units.
#include <cstring>
#include <cwchar>
#include <vector>

#include "tuners/dvb/dvbrecords.h"

namespace {
constexpr int kField = 256;
}

int WideCharToUTF16BE(const wchar_t *wide, int count, char *out, int outSize) {
  if (!wide) return 0;
  if (count == -1) count = int(std::wcslen(wide)) + 1;
  if (count < 0) return 0;
  if (outSize < 1) return count;
  if (static_cast<const void *>(wide) == static_cast<const void *>(out)) return 0;
  if (!out) return 0;
  const int n = count < outSize ? count : outSize;
  for (int i = 0; i < n; ++i) {
    const uint32_t c = uint32_t(wide[i]) & 0xffff;
    out[2 * i] = char(c >> 8);
    out[2 * i + 1] = char(c & 0xff);
  }
  return n;
}

int DecodeDVBText(const uint8_t *text, int length, char *out) {
  if (!text || !out || length < 1) return -1;
  int pos = 0;
  bool wide = false;
  const uint8_t sel = text[0];
  if (sel >= 0x01 && sel <= 0x0f) pos = 1;
  else if (sel == 0x10) pos = 3, wide = true;
  else if (sel >= 0x11 && sel <= 0x14) pos = 1, wide = true;
  else if (sel >= 0x15 && sel <= 0x1f) pos = 1;
  if (!wide) {
    // One byte is kept for the terminator; a line break that no longer fits
    // whole ends the text.
    int w = 0;
    for (int i = pos; i < length; ++i) {
      const uint8_t b = text[i];
      if (b == 0x8a) {
        if (w + 2 > kField - 1) break;
        out[w++] = 0x0d;
        out[w++] = 0x0a;
      } else if (b >= 0x80 && b <= 0x9f) {
        continue;
      } else {
        if (w + 1 > kField - 1) break;
        out[w++] = char(b);
      }
    }
    out[w] = 0;
    return w;
  }
  // Two-byte units; a lone last byte is dropped. At most 127 units fit
  // with their terminating unit.
  const int maxUnits = kField / 2 - 1;
  std::vector<wchar_t> units;
  for (int i = pos; i + 1 < length; i += 2) {
    const uint32_t u = (uint32_t(text[i]) << 8) | text[i + 1];
    const uint32_t lo = u & 0xff;
    const bool ctl = (u & 0xff00) == 0xe000 || (u & 0xff00) == 0;
    if (ctl && lo == 0x8a) {
      if (int(units.size()) + 2 > maxUnits) break;
      units.push_back(0x0d);
      units.push_back(0x0a);
    } else if (ctl && lo >= 0x80 && lo <= 0x9e) {
      continue;
    } else {
      if (int(units.size()) + 1 > maxUnits) break;
      units.push_back(wchar_t(u));
    }
  }
  const int n = int(units.size());
  units.push_back(0);
  WideCharToUTF16BE(units.data(), n + 1, out, kField / 2);
  return 2 * n;
}
