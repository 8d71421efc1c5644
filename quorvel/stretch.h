#pragma once
// The non-linear stretch effect (type 11): every row resampled through a
// symmetric map that scales the centre linearly and the sides along a
// smooth curve, each output sample a 7-bit blend of two source samples.
#include "quorvel/kernels.h"
#include "quorvel/layout.h"
#include "quorvel/quorvel.h"

#include <vector>

// Source position of every output column of a row of `width` pixels (the
// map of the table build); x receives width values.
void QuorvelStretchPositions(int width, const EffectParams &params, long double *x);

class CNonlinearStretchEffect : public CBaseQuorvel {
public:
  CNonlinearStretchEffect();
  int SetFormat(uint32_t format, int32_t width, int32_t height, int32_t srcAlign) override;
  int SetParams(const EffectParams *params) override;
  int GetParams(EffectParams *params) override;
  // 1 when the frame was passed through, else 0.
  int Process(uint8_t *dst, uint8_t *src) override;
  int QueryStatus() override { return 1; }
  int SelectRoutine() override;

  // The tables, for the tests: per column (first, second) source index and
  // (128 - f, f) weights; chroma ones per chroma column.
  const int32_t (*LumaIndex() const)[2] { return m_LumaIdx; }
  const uint8_t (*LumaWeights() const)[2] { return m_LumaW; }
  const int32_t (*ChromaIndex() const)[2] { return m_ChromaIdx; }
  const uint8_t (*ChromaWeights() const)[2] { return m_ChromaW; }
  // The packed sample record of column j: luma offsets, chroma offsets.
  const int32_t (*PackedRecords() const)[4] { return m_Packed; }
  const QuorvelKernels *Kernels() const { return m_K; }
  void UseKernels(const QuorvelKernels *k) { m_K = k; }

private:
  // One output row as a list of (first offset, second offset, second
  // weight) per output byte (or per pixel for the 16-bit formats).
  struct ByteMap {
    std::vector<uint16_t> o0, o1;
    std::vector<uint8_t> f;
    int next = 0; // leading entries whose second offset is the first plus 1
    void Resize(int n) {
      next = 0;
      o0.assign(n, 0);
      o1.assign(n, 0);
      f.assign(n, 0);
    }
    void Set(int i, int a, int b, int w) {
      o0[i] = static_cast<uint16_t>(a);
      o1[i] = static_cast<uint16_t>(b);
      f[i] = static_cast<uint8_t>(w);
    }
    void CountNext() {
      next = 0;
      while (next < static_cast<int>(o0.size()) && o1[next] == o0[next] + 1) next++;
    }
  };
  typedef int (CNonlinearStretchEffect::*Routine)(const QuorvelFrame &dst, const QuorvelFrame &src);
  void BuildTables();
  void Resample(const ByteMap &map, int n, const QuorvelPlane &d, const QuorvelPlane &s, int pixel16);
  int PackedRoutine(const QuorvelFrame &dst, const QuorvelFrame &src);
  int Packed16Routine(const QuorvelFrame &dst, const QuorvelFrame &src);
  int PlanarRoutine(const QuorvelFrame &dst, const QuorvelFrame &src);
  int SemiPlanarRoutine(const QuorvelFrame &dst, const QuorvelFrame &src);

  int32_t m_RowBytes = 0;
  int32_t m_ParamCopies[3] = {0, 0, 0};
  int32_t m_TableWidth = -1; // the width the tables were built for
  uint8_t m_PackedW[kMaxWidth][4] = {};
  int32_t m_Packed[kMaxWidth][4] = {};
  uint8_t m_Gather[kMaxWidth * 4] = {};
  uint8_t m_LumaW[kMaxWidth][2] = {};
  uint8_t m_ChromaW[kMaxWidth][2] = {};
  int32_t m_LumaIdx[kMaxWidth][2] = {};
  int32_t m_ChromaIdx[kMaxWidth][2] = {};
  // Each format has its own map, all built with the tables, so that frames
  // of one format never disturb another's.
  ByteMap m_MapLuma, m_MapChroma, m_MapNV, m_MapYUY2, m_MapUYVY, m_MapRGB24, m_MapRGB32;
  Routine m_Routine = nullptr;
  const ByteMap *m_PackedMap = nullptr; // the map of the packed byte formats
  const QuorvelKernels *m_K = &kQuorvelPlain;
};
