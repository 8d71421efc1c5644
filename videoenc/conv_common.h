#pragma once
// Shared pieces of the input conversions: the scalar line routines that the
// plain kernels use throughout and the vector kernels for line ends.
#include <cstdint>
#include <cstring>

#include "videoenc/m2venccore.h"

// Internal linkage: the plain files and the files built with vector
// instructions include these, and must not share (weak) copies of them.
namespace m2vconv {
namespace {

inline uint32_t AbsHeight(int32_t h) {
  int64_t a = h < 0 ? -(int64_t)h : (int64_t)h;
  return (uint32_t)a;
}

// Byte positions of Y0, Cb, Y1, Cr within a packed pixel pair.
struct PackedLayout {
  int y0, cb, y1, cr;
};
constexpr PackedLayout kYUY2{0, 1, 2, 3};
constexpr PackedLayout kUYVY{1, 0, 3, 2};
constexpr PackedLayout kVYUY{1, 2, 3, 0};

// Luma of pairs [j0, n/2) of one packed line, plus the odd last pixel.
inline void PackedLuma(const uint8_t *line, uint8_t *y, uint32_t j0, uint32_t n, uint32_t width,
                       const PackedLayout &L) {
  const uint32_t pairs = n / 2;
  for (uint32_t j = j0; j < pairs; ++j) {
    y[2 * j] = line[4 * j + L.y0];
    y[2 * j + 1] = line[4 * j + L.y1];
  }
  if (n & 1) {
    // An odd width ends with half a pair: only the bytes inside the line.
    const uint32_t j = pairs;
    if (4 * j + (uint32_t)L.y0 < 2 * width) y[2 * j] = line[4 * j + L.y0];
  }
}

inline void PackedChroma(const uint8_t *line, uint8_t *cb, uint8_t *cr, uint32_t j0, uint32_t n,
                         uint32_t width, const PackedLayout &L) {
  const uint32_t pairs = n / 2;
  for (uint32_t j = j0; j < pairs; ++j) {
    cb[j] = line[4 * j + L.cb];
    cr[j] = line[4 * j + L.cr];
  }
  if (n & 1) {
    const uint32_t j = pairs;
    if (4 * j + (uint32_t)L.cb < 2 * width) cb[j] = line[4 * j + L.cb];
    if (4 * j + (uint32_t)L.cr < 2 * width) cr[j] = line[4 * j + L.cr];
  }
}

inline void PlanarCopy(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                       uint32_t lp, uint32_t cp, bool swap_chroma) {
  const uint32_t H = AbsHeight(height) & ~1u;
  const uint32_t n = width < lp ? width : lp;
  for (uint32_t r = 0; r < H; ++r)
    std::memcpy(planes[0] + (size_t)r * lp, src + (size_t)r * width, n);
  const uint32_t cw = width / 2;
  const uint32_t cn = cw < cp ? cw : cp;
  const uint8_t *c1 = src + (size_t)H * width;
  const uint8_t *c2 = c1 + (size_t)(H / 2) * cw;
  uint8_t *d1 = swap_chroma ? planes[2] : planes[1];
  uint8_t *d2 = swap_chroma ? planes[1] : planes[2];
  for (uint32_t k = 0; k < H / 2; ++k) {
    std::memcpy(d1 + (size_t)k * cp, c1 + (size_t)k * cw, cn);
    std::memcpy(d2 + (size_t)k * cp, c2 + (size_t)k * cw, cn);
  }
}

// ---- RGB ----

enum RgbKind { RGB24, RGB32, RGB565, RGB555 };

inline int BytesPerPixel(RgbKind k) { return k == RGB24 ? 3 : (k == RGB32 ? 4 : 2); }

inline void ReadRgb(const uint8_t *p, RgbKind k, int &r, int &g, int &b) {
  r = g = b = 0;
  switch (k) {
  case RGB24:
  case RGB32:
    b = p[0];
    g = p[1];
    r = p[2];
    break;
  case RGB565: {
    const unsigned w = (unsigned)p[0] | ((unsigned)p[1] << 8);
    r = (int)((w >> 11) & 31) * 8;
    g = (int)((w >> 5) & 63) * 4;
    b = (int)(w & 31) * 8;
    break;
  }
  case RGB555: {
    const unsigned w = (unsigned)p[0] | ((unsigned)p[1] << 8);
    r = (int)((w >> 10) & 31) * 8;
    g = (int)((w >> 5) & 31) * 8;
    b = (int)(w & 31) * 8;
    break;
  }
  }
}

// Plain arithmetic.
inline int PlainS(int r, int g, int b) { return 306 * r + 601 * g + 117 * b; }
inline uint8_t PlainY(int s) { return (uint8_t)((((219 * s) >> 8) + 16896) >> 10); }
inline uint8_t PlainCb(int b, int s) {
  const int t = (577 * (1024 * b - s) + 512) >> 10;
  return (uint8_t)((((224 * t) >> 8) + 131584) >> 10);
}
inline uint8_t PlainCr(int r, int s) {
  const int t = (730 * (1024 * r - s) + 512) >> 10;
  return (uint8_t)((((224 * t) >> 8) + 131584) >> 10);
}

// Vector (BT.601) arithmetic, saturated like the packing does.
inline uint8_t Sat8(int v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline uint8_t VecY(int r, int g, int b) { return Sat8((263 * r + 516 * g + 100 * b + 16896) >> 10); }
inline uint8_t VecCb(int r, int g, int b) {
  return Sat8((-152 * r - 298 * g + 450 * b + 131584) >> 10);
}
inline uint8_t VecCr(int r, int g, int b) {
  return Sat8((450 * r - 377 * g - 73 * b + 131584) >> 10);
}

// Converts pixels [i0, i1) of one row with the plain arithmetic. With
// chroma, pixels are taken in pairs and the even one gives Cb, Cr.
template <RgbKind k, bool kVector>
inline void ConvertPixel(const uint8_t *p, uint8_t *y, uint8_t *cb, uint8_t *cr) {
  int r, g, b;
  ReadRgb(p, k, r, g, b);
  if (kVector) {
    *y = VecY(r, g, b);
    if (cb) {
      *cb = VecCb(r, g, b);
      *cr = VecCr(r, g, b);
    }
  } else {
    const int s = PlainS(r, g, b);
    *y = PlainY(s);
    if (cb) {
      *cb = PlainCb(b, s);
      *cr = PlainCr(r, s);
    }
  }
}

// Converts pixels [i0, i1) of one row (i0 even). With chroma, pixels are
// taken in pairs and the even one gives Cb, Cr.
template <RgbKind k, bool kVector>
inline void RowT(const uint8_t *row, uint8_t *y, uint8_t *cb, uint8_t *cr, uint32_t i0,
                 uint32_t i1) {
  const int bpp = BytesPerPixel(k);
  if (!cb) {
    for (uint32_t i = i0; i < i1; ++i)
      ConvertPixel<k, kVector>(row + (size_t)i * bpp, y + i, nullptr, nullptr);
    return;
  }
  uint32_t i = i0;
  for (; i + 1 < i1; i += 2) {
    ConvertPixel<k, kVector>(row + (size_t)i * bpp, y + i, cb + i / 2, cr + i / 2);
    ConvertPixel<k, kVector>(row + (size_t)(i + 1) * bpp, y + i + 1, nullptr, nullptr);
  }
  if (i < i1) ConvertPixel<k, kVector>(row + (size_t)i * bpp, y + i, cb + i / 2, cr + i / 2);
}

template <RgbKind k>
inline void PlainRowT(const uint8_t *row, uint8_t *y, uint8_t *cb, uint8_t *cr, uint32_t i0,
                      uint32_t i1) {
  RowT<k, false>(row, y, cb, cr, i0, i1);
}
template <RgbKind k>
inline void VecRowT(const uint8_t *row, uint8_t *y, uint8_t *cb, uint8_t *cr, uint32_t i0,
                    uint32_t i1) {
  RowT<k, true>(row, y, cb, cr, i0, i1);
}

// Walks the rows of an RGB picture; row(k, stored row, y, cb or null, cr or
// null, cols) does one row. H is the coded height of the frames.
template <typename RowFn>
inline void RgbPicture(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                       uint32_t lp, uint32_t cp, RgbKind kind, RowFn row) {
  const uint32_t H = (uint32_t)(CM2VEncCore::coded_height > 0 ? CM2VEncCore::coded_height : 0);
  uint32_t rows = AbsHeight(height) & ~1u;
  if (rows > (H & ~1u)) rows = H & ~1u; // never below the frame's first line
  const uint32_t cols = width < lp ? width : lp;
  const size_t stride = (size_t)width * BytesPerPixel(kind);
  const bool bottom_up = height > 0;
  for (uint32_t k = 0; k < rows; ++k) {
    const uint32_t line = bottom_up ? H - 1 - k : k;
    const uint32_t p = k / 2;
    const uint32_t cline = bottom_up ? H / 2 - 1 - p : p;
    uint8_t *y = planes[0] + (size_t)line * lp;
    if (!(k & 1))
      row(src + k * stride, y, planes[1] + (size_t)cline * cp, planes[2] + (size_t)cline * cp,
          cols);
    else
      row(src + k * stride, y, (uint8_t *)nullptr, (uint8_t *)nullptr, cols);
  }
}

// The vector variants: whole groups with the vector arithmetic, the line
// end with the plain one. Group sizes per kind and row kind.
inline uint32_t ChromaGroup(RgbKind) { return 16; }
inline uint32_t LumaGroup(RgbKind k) { return (k == RGB24 || k == RGB32) ? 8 : 16; }

template <RgbKind kind>
inline void VectorVariantT(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                           uint32_t lp, uint32_t cp) {
  RgbPicture(planes, src, width, height, lp, cp, kind,
             [](const uint8_t *row, uint8_t *y, uint8_t *cb, uint8_t *cr, uint32_t cols) {
               const uint32_t g = cb ? ChromaGroup(kind) : LumaGroup(kind);
               const uint32_t end = cols / g * g;
               VecRowT<kind>(row, y, cb, cr, 0, end);
               PlainRowT<kind>(row, y, cb, cr, end, cols);
             });
}

template <RgbKind kind>
inline void PlainVariantT(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                          uint32_t lp, uint32_t cp) {
  RgbPicture(planes, src, width, height, lp, cp, kind,
             [](const uint8_t *row, uint8_t *y, uint8_t *cb, uint8_t *cr, uint32_t cols) {
               PlainRowT<kind>(row, y, cb, cr, 0, cols);
             });
}

inline void VectorVariant(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                          uint32_t lp, uint32_t cp, RgbKind kind) {
  switch (kind) {
  case RGB24: VectorVariantT<RGB24>(planes, src, width, height, lp, cp); break;
  case RGB32: VectorVariantT<RGB32>(planes, src, width, height, lp, cp); break;
  case RGB565: VectorVariantT<RGB565>(planes, src, width, height, lp, cp); break;
  case RGB555: VectorVariantT<RGB555>(planes, src, width, height, lp, cp); break;
  }
}

inline void PlainVariant(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                         uint32_t lp, uint32_t cp, RgbKind kind) {
  switch (kind) {
  case RGB24: PlainVariantT<RGB24>(planes, src, width, height, lp, cp); break;
  case RGB32: PlainVariantT<RGB32>(planes, src, width, height, lp, cp); break;
  case RGB565: PlainVariantT<RGB565>(planes, src, width, height, lp, cp); break;
  case RGB555: PlainVariantT<RGB555>(planes, src, width, height, lp, cp); break;
  }
}

} // namespace
} // namespace m2vconv
