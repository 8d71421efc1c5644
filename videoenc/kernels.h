#pragma once
// The encoder's processor-dependent inner loops, reached only through the
// process-wide table that InitKernelDispatch fills from the processor
// feature word (dispatch.cpp).
//
// Every variant of every entry is declared below by name, so tests can call
// each one directly, and is listed once in the registry (kKernelRows) with
// the feature bits it needs. Variant suffixes name the newest instruction
// set a variant uses: _plain (none), _mmx (MMX), _isse (MMX extensions /
// integer SSE), _sse2, _sse3; a variant file carries the same suffix and
// only that file gets the matching compiler flags. The build refuses a file
// that uses SSE2 intrinsics under a name that does not promise them.
//
// Owners of the definitions:
//  - V1: Convert* (entries 1-9): conv_yuv*.cpp, conv_rgb*.cpp.
//  - V2: ForwardDct, WeightCoefficients, InverseDct (dct*/idct*),
//        QuantIntra, QuantNonIntra, DequantIntra, DequantNonIntra (quant*),
//        AddPrediction, SubPrediction, StoreIntraBlock, LoadIntraBlock (recon*).
//  - V3: HalfPelPlanes, Decimate2x2 (search*), BlockSad8, BlockSad16,
//        BlockSadAvg16, BlockVariance16, BlockMeanDev16, BlockMeanDev8 (sad*),
//        PredictComponent, CopyPrediction (predict*).
// A variant that has no processor-specific form of its own may simply call
// its plain twin, but every name below must be defined.
#include <cstddef>
#include <cstdint>

#include "platform/cpucheck.h"

// Input conversion: the frame's three plane pointers (Y, Cb, Cr), the
// caller's picture, width, signed height, luma pitch, chroma pitch.
typedef int (*t_ConvertFn)(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,
                           uint32_t luma_pitch, uint32_t chroma_pitch);
typedef void (*t_BlockFn)(int16_t *block);
typedef void (*t_HalfPelPlanesFn)(const uint8_t *ref, uint8_t *h, uint8_t *v, uint8_t *d,
                                  int width, int height);
typedef void (*t_Decimate2x2Fn)(const uint8_t *src, uint8_t *dst, int width, int height);
typedef int (*t_BlockSad8Fn)(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit);
typedef int (*t_BlockSad16Fn)(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy,
                              int h, int limit);
typedef int (*t_BlockSadAvg16Fn)(const uint8_t *pa, const uint8_t *pb, const uint8_t *cur, int lx,
                                 int h);
typedef int (*t_BlockStatFn)(const uint8_t *block, int lx);
// source, destination, source pitch, destination pitch, width, height, x, y,
// dx, dy (half-pel vector parts), average.
typedef void (*t_PredictFn)(const uint8_t *src, uint8_t *dst, int lx, int lx2, int w, int h,
                            int x, int y, int dx, int dy, int average);
typedef int (*t_QuantIntraFn)(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix,
                              int q);
typedef int (*t_QuantNonIntraFn)(int16_t *src, int16_t *dst, const uint16_t *matrix, int q);
typedef void (*t_DequantIntraFn)(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix,
                                 int q);
typedef void (*t_DequantNonIntraFn)(int16_t *src, int16_t *dst, const uint16_t *matrix, int q);
// (pred, cur, cur step, pred pitch, block)
typedef void (*t_PredBlockFn)(const uint8_t *pred, uint8_t *cur, int cur_step, int pred_pitch,
                              int16_t *block);
typedef void (*t_SubPredFn)(const uint8_t *pred, const uint8_t *cur, int cur_step, int pred_pitch,
                            int16_t *block);
typedef void (*t_StoreIntraFn)(uint8_t *cur, int cur_step, const int16_t *block);
typedef void (*t_LoadIntraFn)(const uint8_t *cur, int cur_step, int16_t *block);

// The 30 entries, in table order.
struct t_KernelTable {
  t_ConvertFn ConvertI420;             // 1
  t_ConvertFn ConvertYV12;             // 2
  t_ConvertFn ConvertYUY2;             // 3
  t_ConvertFn ConvertUYVY;             // 4
  t_ConvertFn ConvertVYUY;             // 5
  t_ConvertFn ConvertRGB24;            // 6
  t_ConvertFn ConvertRGB32;            // 7
  t_ConvertFn ConvertRGB555;           // 8
  t_ConvertFn ConvertRGB565;           // 9
  t_BlockFn ForwardDct;                // 10
  t_BlockFn WeightCoefficients;        // 11
  t_BlockFn InverseDct;                // 12
  t_HalfPelPlanesFn HalfPelPlanes;     // 13
  t_Decimate2x2Fn Decimate2x2;         // 14
  t_BlockSad8Fn BlockSad8;             // 15
  t_BlockSad16Fn BlockSad16;           // 16
  t_BlockSadAvg16Fn BlockSadAvg16;     // 17
  t_BlockStatFn BlockVariance16;       // 18
  t_BlockStatFn BlockMeanDev16;        // 19
  t_BlockStatFn BlockMeanDev8;         // 20
  t_PredictFn PredictComponent;        // 21
  t_PredictFn CopyPrediction;          // 22
  t_QuantIntraFn QuantIntra;           // 23
  t_QuantNonIntraFn QuantNonIntra;     // 24
  t_DequantIntraFn DequantIntra;       // 25
  t_DequantNonIntraFn DequantNonIntra; // 26
  t_PredBlockFn AddPrediction;         // 27
  t_SubPredFn SubPrediction;           // 28
  t_StoreIntraFn StoreIntraBlock;      // 29
  t_LoadIntraFn LoadIntraBlock;        // 30
};
static_assert(sizeof(t_KernelTable) == 30 * sizeof(void *), "30 entry points");

// Entry numbers (0-based), in table order.
enum t_KernelSlot : uint8_t {
  K_ConvertI420, K_ConvertYV12, K_ConvertYUY2, K_ConvertUYVY, K_ConvertVYUY, K_ConvertRGB24,
  K_ConvertRGB32, K_ConvertRGB555, K_ConvertRGB565, K_ForwardDct, K_WeightCoefficients,
  K_InverseDct, K_HalfPelPlanes, K_Decimate2x2, K_BlockSad8, K_BlockSad16, K_BlockSadAvg16,
  K_BlockVariance16, K_BlockMeanDev16, K_BlockMeanDev8, K_PredictComponent, K_CopyPrediction,
  K_QuantIntra, K_QuantNonIntra, K_DequantIntra, K_DequantNonIntra, K_AddPrediction,
  K_SubPrediction, K_StoreIntraBlock, K_LoadIntraBlock, K_SLOT_COUNT
};
static_assert(K_SLOT_COUNT == 30, "one slot per entry");

// One variant of one entry: the slot it fills, its name, the feature bits
// the processor must have to run it, and how it goes into a table. Within a
// slot rows go from plain (first, needing nothing) to most preferred; the
// dispatch installs the last row whose bits the processor has.
struct t_KernelRow {
  t_KernelSlot slot;
  const char *name;
  uint32_t needs;
  void (*install)(t_KernelTable *table);
};
extern const t_KernelRow kKernelRows[];
extern const size_t kKernelRowCount;

// The fixed-point transform family (forward and inverse DCT, weighting,
// quantisers) works on transposed coefficient blocks, with transposed
// matrices and scan orders to match; it needs MMX and, being written with
// SSE2 instructions, SSE2. Every stage that depends on the block layout asks
// this one question, so the layout always agrees with the kernels installed.
constexpr uint32_t kFixedPointTransformNeeds = CPU_MMX | CPU_SSE2;
constexpr bool TransposedBlocks(uint32_t features) {
  return (features & kFixedPointTransformNeeds) == kFixedPointTransformNeeds;
}

// The process-wide table (filled by CM2VEncCore::InitKernelDispatch).
extern t_KernelTable Kernels;
// Fills a table for a given feature word; InitKernelDispatch uses it with
// the probe's word, tests with injected words.
void FillKernelTable(t_KernelTable *table, uint32_t features);

#define M2V_DECLARE_CONVERT(name)                                                                  \
  int name(uint8_t **planes, const uint8_t *src, uint32_t width, int32_t height,                   \
           uint32_t luma_pitch, uint32_t chroma_pitch)

// 1-9 (V1)
M2V_DECLARE_CONVERT(ConvertI420_plain);
M2V_DECLARE_CONVERT(ConvertI420_mmx);
M2V_DECLARE_CONVERT(ConvertI420_isse);
M2V_DECLARE_CONVERT(ConvertYV12_plain);
M2V_DECLARE_CONVERT(ConvertYV12_mmx);
M2V_DECLARE_CONVERT(ConvertYV12_isse);
M2V_DECLARE_CONVERT(ConvertYUY2_plain);
M2V_DECLARE_CONVERT(ConvertYUY2_mmx);
M2V_DECLARE_CONVERT(ConvertYUY2_isse);
M2V_DECLARE_CONVERT(ConvertYUY2_sse2);
M2V_DECLARE_CONVERT(ConvertUYVY_plain);
M2V_DECLARE_CONVERT(ConvertUYVY_mmx);
M2V_DECLARE_CONVERT(ConvertUYVY_isse);
M2V_DECLARE_CONVERT(ConvertVYUY_plain);
M2V_DECLARE_CONVERT(ConvertVYUY_mmx);
M2V_DECLARE_CONVERT(ConvertVYUY_isse);
M2V_DECLARE_CONVERT(ConvertRGB24_plain);
M2V_DECLARE_CONVERT(ConvertRGB24_sse2);
M2V_DECLARE_CONVERT(ConvertRGB24_isse);
M2V_DECLARE_CONVERT(ConvertRGB32_plain);
M2V_DECLARE_CONVERT(ConvertRGB32_sse2);
M2V_DECLARE_CONVERT(ConvertRGB32_isse);
M2V_DECLARE_CONVERT(ConvertRGB555_plain);
M2V_DECLARE_CONVERT(ConvertRGB555_sse2);
M2V_DECLARE_CONVERT(ConvertRGB555_isse);
M2V_DECLARE_CONVERT(ConvertRGB565_plain);
M2V_DECLARE_CONVERT(ConvertRGB565_sse2);
M2V_DECLARE_CONVERT(ConvertRGB565_isse);

// 10-12 (V2): fixed-point forms in SSE2; WeightCoefficients needs MMX
// extensions as well.
void ForwardDct_plain(int16_t *block);
void ForwardDct_sse2(int16_t *block);
void WeightCoefficients_plain(int16_t *block);
void WeightCoefficients_sse2(int16_t *block);
void InverseDct_plain(int16_t *block);
void InverseDct_sse2(int16_t *block);

// 13-14 (V3)
void HalfPelPlanes_plain(const uint8_t *ref, uint8_t *h, uint8_t *v, uint8_t *d, int width,
                         int height);
void HalfPelPlanes_mmx(const uint8_t *ref, uint8_t *h, uint8_t *v, uint8_t *d, int width,
                       int height);
void HalfPelPlanes_isse(const uint8_t *ref, uint8_t *h, uint8_t *v, uint8_t *d, int width,
                        int height);
void Decimate2x2_plain(const uint8_t *src, uint8_t *dst, int width, int height);
void Decimate2x2_mmx(const uint8_t *src, uint8_t *dst, int width, int height);
void Decimate2x2_isse(const uint8_t *src, uint8_t *dst, int width, int height);

// 15-20 (V3); BlockVariance16 has no MMX form in the MMX-only set.
int BlockSad8_plain(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit);
int BlockSad8_mmx(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit);
int BlockSad8_isse(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit);
int BlockSad16_plain(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h,
                     int limit);
int BlockSad16_mmx(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h,
                   int limit);
int BlockSad16_isse(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h,
                    int limit);
int BlockSad16_sse3(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h,
                    int limit);
int BlockSadAvg16_plain(const uint8_t *pa, const uint8_t *pb, const uint8_t *cur, int lx, int h);
int BlockSadAvg16_mmx(const uint8_t *pa, const uint8_t *pb, const uint8_t *cur, int lx, int h);
int BlockSadAvg16_isse(const uint8_t *pa, const uint8_t *pb, const uint8_t *cur, int lx, int h);
int BlockVariance16_plain(const uint8_t *block, int lx);
int BlockVariance16_isse(const uint8_t *block, int lx);
int BlockMeanDev16_plain(const uint8_t *block, int lx);
int BlockMeanDev16_mmx(const uint8_t *block, int lx);
int BlockMeanDev16_isse(const uint8_t *block, int lx);
int BlockMeanDev8_plain(const uint8_t *block, int lx);
int BlockMeanDev8_mmx(const uint8_t *block, int lx);
int BlockMeanDev8_isse(const uint8_t *block, int lx);

// 21-22 (V3)
#define M2V_DECLARE_PREDICT(name)                                                                  \
  void name(const uint8_t *src, uint8_t *dst, int lx, int lx2, int w, int h, int x, int y, int dx, \
            int dy, int average)
M2V_DECLARE_PREDICT(PredictComponent_plain);
M2V_DECLARE_PREDICT(PredictComponent_mmx);
M2V_DECLARE_PREDICT(PredictComponent_isse);
M2V_DECLARE_PREDICT(CopyPrediction_plain);
M2V_DECLARE_PREDICT(CopyPrediction_mmx);
M2V_DECLARE_PREDICT(CopyPrediction_isse);
M2V_DECLARE_PREDICT(CopyPrediction_sse2);
M2V_DECLARE_PREDICT(CopyPrediction_sse3);

// 23-26 (V2): the fixed-point forms serve both the MMX and the extended set
// (given SSE2).
int QuantIntra_plain(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix, int q);
int QuantIntra_sse2(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix, int q);
int QuantNonIntra_plain(int16_t *src, int16_t *dst, const uint16_t *matrix, int q);
int QuantNonIntra_sse2(int16_t *src, int16_t *dst, const uint16_t *matrix, int q);
void DequantIntra_plain(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix, int q);
void DequantIntra_sse2(int16_t *src, int16_t *dst, int dc_prec, const uint16_t *matrix, int q);
void DequantNonIntra_plain(int16_t *src, int16_t *dst, const uint16_t *matrix, int q);
void DequantNonIntra_sse2(int16_t *src, int16_t *dst, const uint16_t *matrix, int q);

// 27-30 (V2)
void AddPrediction_plain(const uint8_t *pred, uint8_t *cur, int cur_step, int pred_pitch,
                         int16_t *block);
void AddPrediction_sse2(const uint8_t *pred, uint8_t *cur, int cur_step, int pred_pitch,
                       int16_t *block);
void SubPrediction_plain(const uint8_t *pred, const uint8_t *cur, int cur_step, int pred_pitch,
                         int16_t *block);
void SubPrediction_sse2(const uint8_t *pred, const uint8_t *cur, int cur_step, int pred_pitch,
                       int16_t *block);
void StoreIntraBlock_plain(uint8_t *cur, int cur_step, const int16_t *block);
void StoreIntraBlock_sse2(uint8_t *cur, int cur_step, const int16_t *block);
void LoadIntraBlock_plain(const uint8_t *cur, int cur_step, int16_t *block);
void LoadIntraBlock_sse2(const uint8_t *cur, int cur_step, int16_t *block);
