#pragma once
// Frames and effect runs shared by the effect tests.
#include "quorvel/adaptivetone.h"
#include "quorvel/stretch.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace qt {

inline const char *FormatName(int f) {
  static const char *n[] = {"RGB555", "RGB565", "RGB24", "RGB32", "YUY2",
                            "UYVY",   "YV12",   "I420",  "NV12",  "NV21"};
  return f >= 0 && f <= 9 ? n[f] : "?";
}

// Bytes a frame of this layout spans, up to the last pixel byte.
inline size_t FrameSize(int format, int w, int h, int pad) {
  static const int bpp[10] = {2, 2, 3, 4, 2, 2, 1, 1, 1, 1};
  const size_t S = (size_t)w * bpp[format] + pad;
  if (h == 0) return 0;
  if (format <= 5) return (h - 1) * S + (size_t)w * bpp[format];
  if (format <= 7) {
    const size_t third = h * S + (h * S) / 4;
    return h / 2 ? third + (h / 2 - 1) * (S / 2) + w / 2 : h * S;
  }
  return h / 2 ? h * S + (h / 2 - 1) * S + w : h * S;
}

// A buffer whose data starts `shift` bytes past a 64-byte boundary, with
// guard bytes on both sides that must stay untouched.
struct Buffer {
  std::vector<uint8_t> store;
  uint8_t *data = nullptr;
  size_t size = 0;
  Buffer(size_t n, int shift) : store(n + 192, 0xA5), size(n) {
    uintptr_t p = reinterpret_cast<uintptr_t>(store.data());
    data = store.data() + (((p + 63) & ~uintptr_t(63)) - p) + 64 + shift;
  }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data, data + size); }
  bool Intact() const {
    for (const uint8_t *q = store.data(); q < data; q++)
      if (*q != 0xA5) return false;
    for (const uint8_t *q = data + size; q < store.data() + store.size(); q++)
      if (*q != 0xA5) return false;
    return true;
  }
};

inline void Fill(uint8_t *p, size_t n, std::mt19937 &rng) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(rng());
}

inline std::unique_ptr<CBaseQuorvel> Make(int type) {
  return std::unique_ptr<CBaseQuorvel>(CBaseQuorvel::CreateQuorvel(static_cast<QuorvelType>(type)));
}

inline void UseKernels(CBaseQuorvel *e, const QuorvelKernels *k) {
  if (auto *t = dynamic_cast<CAdaptiveToneEffect *>(e)) t->UseKernels(k);
  if (auto *s = dynamic_cast<CNonlinearStretchEffect *>(e)) s->UseKernels(k);
}

inline int Pad(CBaseQuorvel *e, int align, int w) {
  int32_t l = 0, c = 0;
  e->ComputePadding(align, w, &l, &c);
  return l;
}

} // namespace qt
