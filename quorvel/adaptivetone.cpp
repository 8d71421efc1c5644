// The adaptive tone effect.
#include "quorvel/adaptivetone.h"

#include <cstring>

namespace {
// trunc(f * (c - 128)) + 128, clamped; f is evaluated in extended precision
// from double constants, which is what the published gain values need.
uint8_t Gain(long double f, int c) {
  // The cast drops the fraction toward zero, so values move evenly about 128: with f = 1.5, 129
  // stays 129 and 127 stays 127. With f = 2, 200 gives 272 and is clamped to 255.
  long long v = static_cast<long long>(f * (c - 128)) + 128;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}
} // namespace

CAdaptiveToneEffect::CAdaptiveToneEffect() : CBaseQuorvel(QuorvelAdaptiveTone) {
  // The base constructor has already run and set m_UseSimd from the processor's features.
  m_K = m_UseSimd ? &kQuorvelSse2 : &kQuorvelPlain;
}

int CAdaptiveToneEffect::SelectRoutine() {
  switch (m_Format) {
  case PixRGB555:
  case PixRGB565:
  case PixRGB24:
  case PixRGB32:
    // RGB frames pass through unchanged: no luma is measured and no table is applied.
    m_Routine = &CAdaptiveToneEffect::CopyRoutine;
    break;
  case PixYUY2:
  case PixUYVY:
    m_Routine = &CAdaptiveToneEffect::PackedRoutine;
    break;
  case PixYV12:
  case PixI420:
    m_Routine = &CAdaptiveToneEffect::PlanarRoutine;
    break;
  case PixNV12:
  case PixNV21:
    m_Routine = &CAdaptiveToneEffect::SemiPlanarRoutine;
    break;
  default:
    return 1;
  }
  return 0;
}

int CAdaptiveToneEffect::SetParams(const EffectParams *params) {
  if (!params) return -2;
  // All values are checked before any is stored, so a refused call leaves the earlier parameters
  // and tables in force.
  for (uint32_t v : params->p)
    if (v > 100) return -2;
  m_Params = *params;
  // Curve numbers by mean luma, from the ranges: 44 up to 20, 43 for 21-22,
  // three means per number from 42 (23-25) down to 9 (122-124), four for 8
  // (125-128), three per number from 7 (129-131) down to 2 (144-146), two
  // for 1 (147-148) and 0 from 149 on.
  for (int m = 0; m < 256; m++) {
    int c;
    if (m <= 20) c = 44;
    else if (m <= 22) c = 43;
    else if (m <= 124) c = 42 - (m - 23) / 3;
    else if (m <= 128) c = 8;
    else if (m <= 146) c = 7 - (m - 129) / 3;
    else if (m <= 148) c = 1;
    else c = 0;
    m_CurveIndex[m] = static_cast<uint8_t>(c);
  }
  // p[2] is a percentage. At 50, U is scaled by 1.5 and V by 1.475 up to 224, and above that by
  // 1.25 and 1.2: U 200 becomes 236 and U 225 becomes 249.
  const long double a = static_cast<long double>(params->p[2]) / 100;
  const long double u = 1 + a, v = 1 + static_cast<long double>(0.95) * a;
  const long double uHigh = 1 + static_cast<long double>(0.5) * a, vHigh = 1 + static_cast<long double>(0.4) * a;
  for (int c = 0; c < 256; c++) {
    m_U[c] = Gain(c <= 224 ? u : uHigh, c);
    m_V[c] = Gain(c <= 224 ? v : vHigh, c);
  }
  // The sum must equal the total of the 16 entries, so both are cleared together. m_MeanLuma is
  // kept, and the curve is looked up again from it; with the initial mean of 0 that is curve 44.
  memset(m_History, 0, sizeof m_History);
  m_HistorySum = 0;
  m_HistoryIndex = 0;
  m_Curve = QuorvelToneCurves() + 256 * m_CurveIndex[m_MeanLuma];
  m_HaveParams = true;
  return 0;
}

int CAdaptiveToneEffect::GetParams(EffectParams *params) {
  if (params) *params = m_Params;
  return 0;
}

int CAdaptiveToneEffect::CurrentCurve() const {
  // The curves lie 256 bytes apart, so the distance from the table's start gives the number. The
  // pointer is null until SetParams has run, which reads as -1.
  return m_Curve ? static_cast<int>((m_Curve - QuorvelToneCurves()) / 256) : -1;
}

int CAdaptiveToneEffect::Process(uint8_t *dst, uint8_t *src) {
  // A format must be set before parameters matter: a missing format or routine gives -1, and
  // missing parameters or a null source give -2.
  if (m_Format < 0 || !m_Routine) return -1;
  if (!m_HaveParams || !src) return -2;
  // A null destination processes the source in place, with its layout.
  const int dstPad = dst ? m_DstLumaPad : m_SrcLumaPad;
  const QuorvelFrame s = QuorvelLayout(m_Format, m_Width, m_Height, m_SrcLumaPad, src);
  const QuorvelFrame d = QuorvelLayout(m_Format, m_Width, m_Height, dstPad, dst ? dst : src);
  return (this->*m_Routine)(d, s);
}

void CAdaptiveToneEffect::Track(const QuorvelFrame &src, int lumaPad, int first) {
  const QuorvelPlane &luma = src.p[0];
  const int L = luma.bytes + lumaPad;
  // A row narrower than 16 bytes is sampled at every byte.
  const int step = L / 16 > 0 ? L / 16 : 1;
  long long sum = 0, n = 0;
  for (int r = 0; r < luma.rows; r += 16) {
    const uint8_t *row = luma.base + static_cast<long long>(r) * luma.stride;
    for (int off = first; off < L; off += step) {
      sum += row[off];
      n++;
    }
  }
  // An empty frame measures nothing and leaves the history alone.
  if (n == 0) return;
  // Adding half of n rounds to the nearest whole number: a sum of 1005 over 10 samples gives 101.
  const int m = static_cast<int>((sum + n / 2) / n);
  const int old = m_History[m_HistoryIndex];
  m_History[m_HistoryIndex] = static_cast<uint8_t>(m);
  m_HistoryIndex = (m_HistoryIndex + 1) & 15;
  // Swapping the oldest entry's share for the new mean keeps the sum right without adding up all
  // 16 entries.
  m_HistorySum += m - old;
  // The new mean is compared with the entry it replaces. From a history of all 100, a mean of 110
  // makes the sum 1610 and the result stays 100, while a mean of 120 differs by 20 and is taken at
  // once.
  m_MeanLuma = (old - m > 14 || old - m < -14) ? m : (m_HistorySum >> 4);
  m_Curve = QuorvelToneCurves() + 256 * m_CurveIndex[m_MeanLuma];
}

int CAdaptiveToneEffect::CopyRoutine(const QuorvelFrame &dst, const QuorvelFrame &src) {
  QuorvelCopyFrame(dst, src);
  return 0;
}

int CAdaptiveToneEffect::PackedRoutine(const QuorvelFrame &dst, const QuorvelFrame &src) {
  const bool uyvy = m_Format == PixUYVY;
  // Must come before the table lists are built, because it may change m_Curve. In UYVY the first
  // luma byte is at offset 1.
  Track(src, m_SrcLumaPad, uyvy ? 1 : 0);
  const uint8_t *yuy2[4] = {m_Curve, m_U, m_Curve, m_V};
  const uint8_t *uyvyL[4] = {m_U, m_Curve, m_V, m_Curve};
  const uint8_t *const *luts = uyvy ? uyvyL : yuy2;
  const int bytes = src.p[0].bytes;
  // Counts bytes at two per pixel, hence 50 and not 100. Width 10 with p[0] = 25 gives 15 bytes,
  // which ends inside a pixel pair; Lut4 picks its table by the offset in the row, so the tables
  // still line up.
  const int copied = static_cast<int>((100 - m_Params.p[0]) * m_Width / 50);
  m_EffectBytes = bytes - copied;
  for (int r = 0; r < src.p[0].rows; r++) {
    const uint8_t *s = src.p[0].base + static_cast<long long>(r) * src.p[0].stride;
    uint8_t *d = dst.p[0].base + static_cast<long long>(r) * dst.p[0].stride;
    if (d != s) memmove(d, s, copied);
    m_K->Lut4(d, s, copied, bytes, luts);
  }
  return 0;
}

namespace {
void CopyThenMap(const QuorvelKernels *k, const QuorvelPlane &d, const QuorvelPlane &s, int copied,
                 const uint8_t *lut) {
  for (int r = 0; r < s.rows; r++) {
    const uint8_t *sr = s.base + static_cast<long long>(r) * s.stride;
    uint8_t *dr = d.base + static_cast<long long>(r) * d.stride;
    // In place the left part is already there. The mapping then starts at the first byte after it.
    if (dr != sr) memmove(dr, sr, copied);
    k->Lut1(dr + copied, sr + copied, s.bytes - copied, lut);
  }
}
} // namespace

int CAdaptiveToneEffect::PlanarRoutine(const QuorvelFrame &dst, const QuorvelFrame &src) {
  Track(src, m_SrcLumaPad, 0);
  const int share = static_cast<int>(100 - m_Params.p[0]);
  // A chroma row has half the samples, so it is split at half the luma position: width 640 with a
  // share of 50 copies 320 luma and 160 chroma bytes.
  const int copied = share * m_Width / 100, chromaCopied = share * m_Width / 200;
  m_EffectBytes = m_Width - copied;
  // YV12 holds V before U.
  const uint8_t *second = m_Format == PixYV12 ? m_V : m_U, *third = m_Format == PixYV12 ? m_U : m_V;
  CopyThenMap(m_K, dst.p[0], src.p[0], copied, m_Curve);
  CopyThenMap(m_K, dst.p[1], src.p[1], chromaCopied, second);
  CopyThenMap(m_K, dst.p[2], src.p[2], chromaCopied, third);
  return 0;
}

int CAdaptiveToneEffect::SemiPlanarRoutine(const QuorvelFrame &dst, const QuorvelFrame &src) {
  Track(src, m_SrcLumaPad, 0);
  // One count serves both planes, since a row of interleaved chroma has as many bytes as a luma
  // row.
  const int copied = static_cast<int>((100 - m_Params.p[0]) * m_Width / 100);
  m_EffectBytes = m_Width - copied;
  CopyThenMap(m_K, dst.p[0], src.p[0], copied, m_Curve);
  // The two tables are repeated because Lut4 cycles through four.
  const uint8_t *nv12[4] = {m_U, m_V, m_U, m_V}, *nv21[4] = {m_V, m_U, m_V, m_U};
  const uint8_t *const *luts = m_Format == PixNV12 ? nv12 : nv21;
  const QuorvelPlane &s = src.p[1], &d = dst.p[1];
  for (int r = 0; r < s.rows; r++) {
    const uint8_t *sr = s.base + static_cast<long long>(r) * s.stride;
    uint8_t *dr = d.base + static_cast<long long>(r) * d.stride;
    if (dr != sr) memmove(dr, sr, copied);
    // Lut4 gets the row starts and the offset, not moved pointers, so an odd count does not swap U
    // and V.
    m_K->Lut4(dr, sr, copied, s.bytes, luts);
  }
  return 0;
}
