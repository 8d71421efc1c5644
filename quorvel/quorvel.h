#pragma once
// libquorvel's host interface: one factory, CBaseQuorvel::CreateQuorvel, and
// the virtual operations of the effect it returns. A host includes only this
// header and links only libquorvel.so.
#include <cstdint>

#include "platform/export.h"

enum QuorvelType : int32_t {
  QuorvelNonlinearStretch = 11,
  QuorvelAdaptiveTone = 13,
};

enum : uint32_t {
  PixRGB555 = 0, PixRGB565 = 1, PixRGB24 = 2, PixRGB32 = 3, PixYUY2 = 4,
  PixUYVY = 5, PixYV12 = 6, PixI420 = 7, PixNV12 = 8, PixNV21 = 9,
};

// Parameter 0 first.
struct EffectParams {
  uint32_t p[3];
};

class CBaseQuorvel {
public:
  // Widest frame either effect takes; the stretch keeps per-column tables of
  // this size.
  enum { kMaxWidth = 1920 };

  // 11 stretch, 13 tone; anything else gives null. Delete the result through
  // this base class.
  static BRASTEL_EXPORT CBaseQuorvel *CreateQuorvel(QuorvelType type);

  // The slot order is the host's contract: keep it.
  virtual ~CBaseQuorvel();
  // 0; -1 bad format; -2 bad size or alignment. Besides negative sizes and
  // alignments below 1, widths above kMaxWidth, odd widths of the YUV formats
  // and odd heights of the 4:2:0 formats are refused.
  virtual int SetFormat(uint32_t format, int32_t width, int32_t height, int32_t srcAlign);
  virtual int SetParams(const EffectParams *params) = 0;
  virtual int GetParams(EffectParams *params) = 0;
  virtual int SetDstAlign(int32_t align);
  // dst null: the result replaces src. -1 before a successful SetFormat, -2
  // before a successful SetParams or with a null source.
  virtual int Process(uint8_t *dst, uint8_t *src) = 0;
  virtual int QueryStatus() = 0;
  virtual int ComputePadding(int32_t align, int32_t width, int32_t *luma, int32_t *chroma);
  virtual int SelectRoutine() = 0;

  // Not virtual, not exported.
  int GetFormat(int32_t *format, int32_t *width, int32_t *height, int32_t *srcAlign) const;
  int GetDstAlign(int32_t *align) const;
  static void Destroy(CBaseQuorvel *effect);

protected:
  CBaseQuorvel(int32_t type);
  CBaseQuorvel(const CBaseQuorvel &) = delete;
  CBaseQuorvel &operator=(const CBaseQuorvel &) = delete;

  int32_t m_Format = -1;
  int32_t m_Type;
  int32_t m_Width = 0;
  int32_t m_Height = 0;
  int32_t m_SrcAlign = 1;
  int32_t m_DstAlign = 1;
  int32_t m_SrcLumaPad = 0, m_SrcChromaPad = 0;
  int32_t m_DstLumaPad = 0, m_DstChromaPad = 0;
  uint8_t m_MMX = 0;
  // The processor routines are SSE2 code: they need SSE2 besides MMX.
  uint8_t m_UseSimd = 0;
  EffectParams m_Params = {{0, 0, 0}};
  bool m_HaveParams = false;
};
