// The non-linear stretch effect.
#include "quorvel/stretch.h"

#include <cmath>
#include <cstring>

// The map is computed in extended precision from double constants, which
// gives the same positions on both builds.
void QuorvelStretchPositions(int width, const EffectParams &params, long double *x) {
  typedef long double R;
  if (width <= 0) return;
  const R e1 = 0.3333333333333333, e2 = 0.6666666666666666, e4 = 1.3333333333333333;
  const R p0 = params.p[0], p1 = params.p[1], p2 = params.p[2];
  const int H = width >> 1;
  const R h = H;
  // nr is the source half-width of the linear centre, at least 1, so its powers below are never
  // zero. With a width of 720 and p2 = 50 it is trunc(0.5 * 288 + 1) = 145 columns.
  const R nr = std::trunc(p2 / 100 * (static_cast<R>(0.8) * h) + static_cast<R>(1.0));
  const int ni = static_cast<int>(nr);
  // A zero centre scale makes the slope infinite: every column then takes
  // the centre column, with no division by zero on the way.
  const R s = params.p[0] ? (100 + p1 / 100 * 20) / p0 : HUGE_VALL;
  const R n13 = std::pow(nr, e1), n23 = std::pow(nr, e2), n43 = std::pow(nr, e4);
  const R h23 = std::pow(h, e2), h43 = std::pow(h, e4);
  // Outside the centre, output distance d follows source distance r as d = K*r^(4/3) + L*r^(2/3) +
  // M. L makes the slope at r = nr equal s, M makes d equal s * nr there, and K is solved so that
  // r = h lands at about d = h. ni / 2 is an integer halving: an nr of 145 contributes 72.
  const R K = (static_cast<R>(1.5) * s * n13 * h23 - (s * (ni / 2) + h)) / (2 * n23 * h23 - n43 - h43);
  const R L = static_cast<R>(1.5) * s * n13 - 2 * K * n23;
  const R M = s * nr - K * n43 - L * n23;
  const R zone = nr * s;
  // Distance from the centre of the source of an outer column at output
  // distance d. Where the curve never reaches d (a negative root) or the
  // arithmetic breaks down, the source is the row's edge, never a NaN.
  auto outer = [&](R d) -> R {
    // With t = r^(2/3) the curve becomes the quadratic K*t^2 + L*t + (M - d) = 0, and raising its
    // root to 1.5 gives r back. The tests are negated so that a NaN also takes the early return.
    const R disc = L * L - 4 * K * (M - d);
    if (!(disc >= 0)) return h;
    const R t = (std::sqrt(disc) - L) * static_cast<R>(0.5) / K;
    if (!(t >= 0)) return h;
    const R r = std::pow(t, static_cast<R>(1.5));
    return r == r ? r : h;
  };
  for (int i = 0; i < width; i++) {
    R v;
    if (i < H) {
      const R d = h - i;
      // Inside the zone the distance is simply divided by s. With a width of 720 and p = {50, 0,
      // 50}, s is 2 and the zone 290, so column 260 reads 360 - 100 / 2 = 310.
      v = i >= h - zone ? h - d / s : h - outer(d);
      if (!(v >= 0)) v = 0; // also a NaN
      // The left half stops at h - 1 and the right half starts at h, so a zero centre scale gives
      // column h - 1 on the left and h on the right.
      if (v > h - 1) v = h - 1;
    } else {
      const R d = i - h;
      v = i <= h + zone ? h + d / s : h + outer(d);
      if (!(v <= width - 1)) v = width - 1;
      if (v < h) v = h;
    }
    x[i] = v;
  }
}

CNonlinearStretchEffect::CNonlinearStretchEffect() : CBaseQuorvel(QuorvelNonlinearStretch) {
  m_K = m_UseSimd ? &kQuorvelSse2 : &kQuorvelPlain;
}

// An unknown format returns 1 and leaves the previous choice in place. m_PackedMap points at a
// member map that BuildTables refills, so it survives a rebuild.
int CNonlinearStretchEffect::SelectRoutine() {
  switch (m_Format) {
  case PixRGB555:
  case PixRGB565:
    m_Routine = &CNonlinearStretchEffect::Packed16Routine;
    break;
  case PixRGB24:
  case PixRGB32:
  case PixYUY2:
  case PixUYVY:
    m_Routine = &CNonlinearStretchEffect::PackedRoutine;
    m_PackedMap = m_Format == PixRGB24   ? &m_MapRGB24
                  : m_Format == PixRGB32 ? &m_MapRGB32
                  : m_Format == PixYUY2  ? &m_MapYUY2
                                         : &m_MapUYVY;
    break;
  case PixYV12:
  case PixI420:
    m_Routine = &CNonlinearStretchEffect::PlanarRoutine;
    break;
  case PixNV12:
  case PixNV21:
    m_Routine = &CNonlinearStretchEffect::SemiPlanarRoutine;
    break;
  default:
    return 1;
  }
  return 0;
}

int CNonlinearStretchEffect::SetFormat(uint32_t format, int32_t width, int32_t height, int32_t srcAlign) {
  const int rc = CBaseQuorvel::SetFormat(format, width, height, srcAlign);
  // Tables of another width would send columns past the row's end.
  if (rc == 0 && m_HaveParams && m_TableWidth != m_Width) BuildTables();
  return rc;
}

// The values are unsigned, so a negative one arrives huge and is refused too. On -2 the earlier
// parameters and tables stay in use. Tables built here before SetFormat are for the old width,
// which the width check in SetFormat then notices.
int CNonlinearStretchEffect::SetParams(const EffectParams *params) {
  if (!params || params->p[0] > 133 || params->p[1] > 100 || params->p[2] > 100) return -2;
  m_Params = *params;
  m_ParamCopies[0] = static_cast<int32_t>(params->p[2]);
  m_ParamCopies[1] = static_cast<int32_t>(params->p[1]);
  m_ParamCopies[2] = static_cast<int32_t>(params->p[0]);
  m_HaveParams = true;
  BuildTables();
  return 0;
}

int CNonlinearStretchEffect::GetParams(EffectParams *params) {
  if (params) *params = m_Params;
  return 0;
}

// The steps depend on each other in this order: positions, luma and chroma pairs, YUY2 records,
// per-byte maps, and last CountNext, which reads the finished offsets.
void CNonlinearStretchEffect::BuildTables() {
  const int w = m_Width, cw = w / 2;
  m_TableWidth = w;
  std::vector<long double> x(w > 0 ? w : 1);
  QuorvelStretchPositions(w, m_Params, x.data());
  for (int j = 0; j < w; j++) {
    const int v = static_cast<int>(x[j]);
    // The fraction is cut to 7 bits: x = 310.25 gives v = 310, f = 32 and weights 96 and 32. f is
    // at most 127, so the first weight never drops to zero.
    const int f = static_cast<int>(128 * (x[j] - v));
    m_LumaIdx[j][0] = v;
    m_LumaIdx[j][1] = v + 1 <= w - 1 ? v + 1 : v;
    m_LumaW[j][0] = static_cast<uint8_t>(128 - f);
    m_LumaW[j][1] = static_cast<uint8_t>(f);
  }
  for (int k = 0; k < cw; k++) {
    // Chroma column k follows luma column 2k at half scale: x[2k] = 311 gives c = 155.5, so q =
    // 155 with weights 64 and 64.
    const long double c = x[2 * k] * static_cast<long double>(0.5);
    const int q = static_cast<int>(c);
    const int g = static_cast<int>(128 * (c - q));
    m_ChromaIdx[k][0] = q;
    m_ChromaIdx[k][1] = (k == cw - 1 || q + 1 > cw - 1) ? q : q + 1;
    m_ChromaW[k][0] = static_cast<uint8_t>(128 - g);
    m_ChromaW[k][1] = static_cast<uint8_t>(g);
  }
  // YUY2 records: luma pair, then the chroma pair of the column's own
  // component (U for even columns, V for odd ones).
  const int rowBytes = 2 * w;
  for (int j = 0; j < w && cw > 0; j++) {
    const int k = j / 2 < cw ? j / 2 : cw - 1;
    // The next sample of the same component lies 4 bytes on. An odd j with q = 2 has its V at byte
    // 11 and the partner at 15; a partner past the row's end falls back to the base.
    const int q = m_ChromaIdx[k][0], base = (j & 1) ? 4 * q + 3 : 4 * q + 1;
    int c1 = base + 4;
    if (j == w - 1 || c1 > rowBytes - 1) c1 = base;
    m_Packed[j][0] = 2 * m_LumaIdx[j][0];
    m_Packed[j][1] = j == w - 1 ? m_Packed[j][0] : 2 * m_LumaIdx[j][1];
    m_Packed[j][2] = base;
    m_Packed[j][3] = c1;
    m_PackedW[j][0] = m_LumaW[j][0];
    m_PackedW[j][1] = m_LumaW[j][1];
    m_PackedW[j][2] = m_ChromaW[k][0];
    m_PackedW[j][3] = m_ChromaW[k][1];
  }
  m_MapLuma.Resize(w);
  m_MapChroma.Resize(cw);
  m_MapNV.Resize(2 * cw);
  m_MapYUY2.Resize(2 * w);
  m_MapUYVY.Resize(2 * w);
  m_MapRGB24.Resize(3 * w);
  m_MapRGB32.Resize(4 * w);
  for (int j = 0; j < w; j++) {
    const int v = m_LumaIdx[j][0], v1 = m_LumaIdx[j][1], f = m_LumaW[j][1];
    m_MapLuma.Set(j, v, v1, f);
    for (int c = 0; c < 3; c++) m_MapRGB24.Set(3 * j + c, 3 * v + c, 3 * v1 + c, f);
    for (int c = 0; c < 3; c++) m_MapRGB32.Set(4 * j + c, 4 * v + c, 4 * v1 + c, f);
    // The fourth byte is taken whole from the first pixel.
    m_MapRGB32.Set(4 * j + 3, 4 * v + 3, 4 * v + 3, 0);
    if (cw > 0) {
      m_MapYUY2.Set(2 * j, m_Packed[j][0], m_Packed[j][1], m_PackedW[j][1]);
      m_MapYUY2.Set(2 * j + 1, m_Packed[j][2], m_Packed[j][3], m_PackedW[j][3]);
      const int k = j / 2 < cw ? j / 2 : cw - 1, d = (j & 1) ? 2 : 0;
      m_MapUYVY.Set(2 * j, 4 * m_ChromaIdx[k][0] + d, 4 * m_ChromaIdx[k][1] + d, m_ChromaW[k][1]);
      m_MapUYVY.Set(2 * j + 1, 2 * v + 1, 2 * v1 + 1, f);
    }
  }
  for (int k = 0; k < cw; k++) {
    const int q = m_ChromaIdx[k][0], q1 = m_ChromaIdx[k][1], g = m_ChromaW[k][1];
    m_MapChroma.Set(k, q, q1, g);
    m_MapNV.Set(2 * k, 2 * q, 2 * q1, g);
    m_MapNV.Set(2 * k + 1, 2 * q + 1, 2 * q1 + 1, g);
  }
  for (ByteMap *m : {&m_MapLuma, &m_MapChroma, &m_MapNV, &m_MapYUY2, &m_MapUYVY, &m_MapRGB24, &m_MapRGB32})
    m->CountNext();
}

int CNonlinearStretchEffect::Process(uint8_t *dst, uint8_t *src) {
  if (m_Format < 0 || !m_Routine) return -1;
  if (!m_HaveParams || !src) return -2;
  if (m_TableWidth != m_Width) BuildTables();
  const int dstPad = dst ? m_DstLumaPad : m_SrcLumaPad;
  const QuorvelFrame s = QuorvelLayout(m_Format, m_Width, m_Height, m_SrcLumaPad, src);
  const QuorvelFrame d = QuorvelLayout(m_Format, m_Width, m_Height, dstPad, dst ? dst : src);
  // The height is tested first to keep zero out of the division. 1280 x 720 gives about 1.778 and
  // passes through, while 720 x 576 gives 1.25 and is stretched.
  if (m_Height == 0 || static_cast<double>(m_Width) / m_Height > 1.77) {
    if (dst) QuorvelCopyFrame(d, s);
    return 1;
  }
  return (this->*m_Routine)(d, s);
}

void CNonlinearStretchEffect::Resample(const ByteMap &map, int n, const QuorvelPlane &d,
                                       const QuorvelPlane &s, int pixel16) {
  m_RowBytes = s.bytes;
  for (int r = 0; r < s.rows; r++) {
    const uint8_t *sr = s.base + static_cast<long long>(r) * s.stride;
    uint8_t *dr = d.base + static_cast<long long>(r) * d.stride;
    // Every output sample reads the whole source row: a row processed in
    // place is read from a copy.
    if (dr < sr + s.bytes && sr < dr + d.bytes) {
      memcpy(m_Gather, sr, s.bytes);
      sr = m_Gather;
    }
    if (pixel16) {
      m_K->Blend16(dr, sr, n, map.o0.data(), map.o1.data(), map.f.data(), pixel16 == 2);
    } else {
      // Planar rows take both samples of a column with one load, up to the
      // columns at the right edge.
      const int next = map.next < n ? map.next : n;
      if (next > 0) m_K->BlendNext(dr, sr, next, map.o0.data(), map.f.data());
      m_K->Blend(dr + next, sr, n - next, map.o0.data() + next, map.o1.data() + next, map.f.data() + next);
    }
  }
}

int CNonlinearStretchEffect::PackedRoutine(const QuorvelFrame &dst, const QuorvelFrame &src) {
  Resample(*m_PackedMap, src.p[0].bytes, dst.p[0], src.p[0], 0);
  return 0;
}

int CNonlinearStretchEffect::Packed16Routine(const QuorvelFrame &dst, const QuorvelFrame &src) {
  Resample(m_MapLuma, m_Width, dst.p[0], src.p[0], m_Format == PixRGB565 ? 2 : 1);
  return 0;
}

// Both chroma planes go through one map, so the order of U and V makes no difference here.
int CNonlinearStretchEffect::PlanarRoutine(const QuorvelFrame &dst, const QuorvelFrame &src) {
  Resample(m_MapLuma, m_Width, dst.p[0], src.p[0], 0);
  Resample(m_MapChroma, m_Width / 2, dst.p[1], src.p[1], 0);
  Resample(m_MapChroma, m_Width / 2, dst.p[2], src.p[2], 0);
  return 0;
}

int CNonlinearStretchEffect::SemiPlanarRoutine(const QuorvelFrame &dst, const QuorvelFrame &src) {
  Resample(m_MapLuma, m_Width, dst.p[0], src.p[0], 0);
  Resample(m_MapNV, m_Width, dst.p[1], src.p[1], 0);
  return 0;
}
