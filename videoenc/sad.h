#pragma once
// Block-matching measures used by motion estimation. Each measure that the
// kernel table dispatches exists in several processor forms; the suffix
// names the form (_C plain, _MMX, _ISSE integer SSE, _SSE3). Callers inside
// the encoder always go through the kernel table; the forms are named here so
// that the dispatch and the tests can reach each one.
#include <cstdint>

typedef int (*t_BlockSad8)(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit);
typedef int (*t_BlockSad16)(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h,
                            int limit);
typedef int (*t_BlockSadAvg16)(const uint8_t *a, const uint8_t *b, const uint8_t *cur, int lx, int h);
typedef int (*t_BlockVariance16)(const uint8_t *blk, int lx);
typedef int (*t_BlockMeanDev16)(const uint8_t *blk, int lx);
typedef int (*t_BlockMeanDev8)(const uint8_t *blk, int lx);

// |i| and i*i for i in -1024..1023; index with AbsTable[i] (the pointers
// point at entry 0 of the 2048-entry arrays).
extern int32_t *const AbsTable;
extern int32_t *const SquareTable;
// Cache-line geometry used by the MMX and integer-SSE 8-byte loads.
extern int CacheLineMask;
extern int CacheSplitLow;
extern int CacheSplitHigh;

// Fills the two tables and picks the cache-line values from the feature word.
void InitDistanceTables(uint32_t features);

int BlockSad8_C(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit);
int BlockSad8_MMX(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit);
int BlockSad8_ISSE(const uint8_t *ref, const uint8_t *cur, int lx, int h, int limit);

int BlockSad16_C(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h, int limit);
int BlockSad16_MMX(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h, int limit);
int BlockSad16_ISSE(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h, int limit);
int BlockSad16_SSE3(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h, int limit);

int BlockSadAvg16_C(const uint8_t *a, const uint8_t *b, const uint8_t *cur, int lx, int h);
int BlockSadAvg16_MMX(const uint8_t *a, const uint8_t *b, const uint8_t *cur, int lx, int h);
int BlockSadAvg16_ISSE(const uint8_t *a, const uint8_t *b, const uint8_t *cur, int lx, int h);

int BlockVariance16_C(const uint8_t *blk, int lx);
int BlockVariance16_ISSE(const uint8_t *blk, int lx);

int BlockMeanDev16_C(const uint8_t *blk, int lx);
int BlockMeanDev16_MMX(const uint8_t *blk, int lx);
int BlockMeanDev16_ISSE(const uint8_t *blk, int lx);

int BlockMeanDev8_C(const uint8_t *blk, int lx);
int BlockMeanDev8_MMX(const uint8_t *blk, int lx);
int BlockMeanDev8_ISSE(const uint8_t *blk, int lx);

// One form each, called directly.
int BlockSadBi16(const uint8_t *rf, const uint8_t *rb, const uint8_t *cur, int lx, int hxf, int hyf,
                 int hxb, int hyb, int h);
int BlockSse16(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h);

// Leaves the MMX register state so that floating-point code may follow.
// The MMX forms above already do this before they return; the searches call
// it once more at their end so that a form that did not still leaves a
// clean state.
void ClearMmxState();
