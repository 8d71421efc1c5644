// The effect base class, the factory and the frame layout.
#include "quorvel/quorvel.h"

#include "quorvel/adaptivetone.h"
#include "quorvel/kernels.h"
#include "quorvel/layout.h"
#include "quorvel/stretch.h"

#include "platform/cpucheck.h"

#include <cstring>
#include <new>

int QuorvelBytesPerPixel(int format) {
  // For the planar and semi-planar formats this is the luma plane's byte per pixel; their chroma
  // is laid out separately.
  static const int kBpp[10] = {2, 2, 3, 4, 2, 2, 1, 1, 1, 1};
  return format >= 0 && format <= 9 ? kBpp[format] : 0;
}

bool QuorvelIsPacked(int format) { return format >= 0 && format <= 5; }

QuorvelFrame QuorvelLayout(int format, int width, int height, int lumaPad, uint8_t *base) {
  QuorvelFrame f;
  // An unknown format yields a frame with no planes, so a loop over its planes does nothing.
  if (format < 0 || format > 9) return f;
  const int bpp = QuorvelBytesPerPixel(format);
  const int S = width * bpp + lumaPad;
  f.p[0] = {base, S, height, width * bpp};
  f.planes = 1;
  if (format == PixYV12 || format == PixI420) {
    // At 640 x 480 without padding, luma takes 307200 bytes, the second plane starts there and the
    // third starts 76800 bytes later, at 384000.
    const long long luma = static_cast<long long>(height) * S;
    f.p[1] = {base + luma, S / 2, height / 2, width / 2};
    f.p[2] = {base + luma + luma / 4, S / 2, height / 2, width / 2};
    f.planes = 3;
  } else if (format == PixNV12 || format == PixNV21) {
    // Interleaved chroma keeps the full luma stride with half the rows: width / 2 pairs make width
    // bytes.
    f.p[1] = {base + static_cast<long long>(height) * S, S, height / 2, width};
    f.planes = 2;
  }
  return f;
}

void QuorvelCopyFrame(const QuorvelFrame &dst, const QuorvelFrame &src) {
  for (int k = 0; k < src.planes; k++) {
    const QuorvelPlane &s = src.p[k], &d = dst.p[k];
    // The same base and stride mean the frame is processed in place, with nothing to move.
    if (s.base == d.base && s.stride == d.stride) continue;
    for (int r = 0; r < s.rows; r++)
      memmove(d.base + static_cast<long long>(r) * d.stride, s.base + static_cast<long long>(r) * s.stride,
              s.bytes);
  }
}

// Returns null both for a type it does not know and when memory runs out.
CBaseQuorvel *CBaseQuorvel::CreateQuorvel(QuorvelType type) {
  switch (type) {
  case QuorvelNonlinearStretch:
    return new (std::nothrow) CNonlinearStretchEffect();
  case QuorvelAdaptiveTone:
    return new (std::nothrow) CAdaptiveToneEffect();
  default:
    return nullptr;
  }
}

CBaseQuorvel::CBaseQuorvel(int32_t type) : m_Type(type) {
  CCPUCheck *probe = new (std::nothrow) CCPUCheck();
  if (probe) {
    m_MMX = (probe->m_Features & CPU_MMX) ? 1 : 0;
    // Asks the kernel table's own rule, so that the flag and the chosen kernels cannot disagree.
    // If the probe cannot be allocated, the members keep their defaults.
    m_UseSimd = QuorvelKernelsFor(probe->m_Features) == &kQuorvelSse2;
    delete probe;
  }
}

CBaseQuorvel::~CBaseQuorvel() {}

// Finds the bytes that bring a row up to a multiple of a; the outer remainder turns a full a into
// 0. RGB24 at width 5 has 15 bytes, so a = 4 gives a padding of 1. The result is 1 when the last
// row size examined, chroma for three-plane formats, is already aligned, and 0 otherwise.
int CBaseQuorvel::ComputePadding(int32_t a, int32_t w, int32_t *luma, int32_t *chroma) {
  if (m_Format < 0 || m_Format > 9) return m_Format;
  // A caller's zero alignment would divide by zero.
  if (a < 1 || w < 0 || !luma || !chroma) return -2;
  int32_t r;
  if (QuorvelIsPacked(m_Format)) {
    r = w * QuorvelBytesPerPixel(m_Format);
    *luma = (a - r % a) % a;
    *chroma = 0;
  } else if (m_Format == PixYV12 || m_Format == PixI420) {
    *luma = (a - w % a) % a;
    r = w / 2;
    *chroma = (a - r % a) % a;
  } else {
    r = w;
    *luma = *chroma = (a - w % a) % a;
  }
  return (a - r % a) / a;
}

int CBaseQuorvel::SetFormat(uint32_t format, int32_t width, int32_t height, int32_t srcAlign) {
  if (format > 9) return -1;
  if (width < 0 || height < 0 || srcAlign < 1) return -2;
  // The stretch's tables end at kMaxWidth; 4:2:2 and 4:2:0 frames need whole
  // chroma samples.
  if (width > kMaxWidth) return -2;
  // These comparisons rely on the order of the format numbers: RGB first, then packed 4:2:2, then
  // 4:2:0.
  if (format >= PixYUY2 && (width & 1)) return -2;
  if (format >= PixYV12 && (height & 1)) return -2;
  // Nothing is stored until every check has passed, so a refused call leaves the former format
  // intact.
  m_Format = static_cast<int32_t>(format);
  m_Width = width;
  m_SrcAlign = srcAlign;
  // Both sides follow every change of format, width or alignment, so that a
  // format change never leaves the other side's stride stale.
  ComputePadding(m_SrcAlign, m_Width, &m_SrcLumaPad, &m_SrcChromaPad);
  ComputePadding(m_DstAlign, m_Width, &m_DstLumaPad, &m_DstChromaPad);
  m_Height = height;
  // Comes after the members are set, since an override chooses its routine from m_Format.
  SelectRoutine();
  return 0;
}

int CBaseQuorvel::SetDstAlign(int32_t a) {
  if (a <= 0) return -2;
  if (a != m_DstAlign) {
    m_DstAlign = a;
    // While m_Format is negative this changes no padding; SetFormat computes it later from the
    // stored alignment.
    ComputePadding(m_DstAlign, m_Width, &m_DstLumaPad, &m_DstChromaPad);
  }
  return 0;
}

// Each output is optional; a null pointer is skipped.
int CBaseQuorvel::GetFormat(int32_t *format, int32_t *width, int32_t *height, int32_t *srcAlign) const {
  if (format) *format = m_Format;
  if (width) *width = m_Width;
  if (height) *height = m_Height;
  if (srcAlign) *srcAlign = m_SrcAlign;
  return 0;
}

int CBaseQuorvel::GetDstAlign(int32_t *align) const {
  if (align) *align = m_DstAlign;
  return 0;
}

// Counterpart of CreateQuorvel: the delete happens on the same side as the new.
void CBaseQuorvel::Destroy(CBaseQuorvel *effect) { delete effect; }
