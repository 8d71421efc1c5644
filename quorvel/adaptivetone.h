#pragma once
// The adaptive tone effect (type 13): a tone curve chosen by the smoothed
// mean luma, and a saturation boost through U and V gain tables.
#include "quorvel/kernels.h"
#include "quorvel/layout.h"
#include "quorvel/quorvel.h"

// The 45 tone curves, 256 bytes each, curve k at k * 256.
const uint8_t *QuorvelToneCurves();
enum { kToneCurves = 45 };

class CAdaptiveToneEffect : public CBaseQuorvel {
public:
  CAdaptiveToneEffect();
  int SetParams(const EffectParams *params) override;
  int GetParams(EffectParams *params) override;
  int Process(uint8_t *dst, uint8_t *src) override;
  int QueryStatus() override { return 1; }
  int SelectRoutine() override;

  // What the tests look at.
  const uint8_t *CurveIndexTable() const { return m_CurveIndex; }
  const uint8_t *UTable() const { return m_U; }
  const uint8_t *VTable() const { return m_V; }
  int32_t MeanLuma() const { return m_MeanLuma; }
  int32_t HistorySum() const { return m_HistorySum; }
  int CurrentCurve() const;
  const QuorvelKernels *Kernels() const { return m_K; }
  // Replaces the kernel set (tests and the benchmark compare the variants).
  void UseKernels(const QuorvelKernels *k) { m_K = k; }

private:
  typedef int (CAdaptiveToneEffect::*Routine)(const QuorvelFrame &dst, const QuorvelFrame &src);
  int CopyRoutine(const QuorvelFrame &dst, const QuorvelFrame &src);
  int PackedRoutine(const QuorvelFrame &dst, const QuorvelFrame &src);
  int PlanarRoutine(const QuorvelFrame &dst, const QuorvelFrame &src);
  int SemiPlanarRoutine(const QuorvelFrame &dst, const QuorvelFrame &src);
  // Measures the mean of the sampled luma bytes and picks the curve.
  void Track(const QuorvelFrame &src, int lumaPad, int first);

  uint8_t m_CurveIndex[256] = {};
  uint8_t m_U[256] = {};
  uint8_t m_V[256] = {};
  int32_t m_MeanLuma = 0;
  uint8_t m_History[16] = {};
  int32_t m_HistorySum = 0;
  int32_t m_HistoryIndex = 0;
  const uint8_t *m_Curve = nullptr;
  int32_t m_EffectBytes = 0;
  Routine m_Routine = nullptr;
  const QuorvelKernels *m_K = &kQuorvelPlain;
};
