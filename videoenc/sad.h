#pragma once
// Block-matching measures used by motion estimation. The six dispatched
// measures exist in several processor forms, declared by name in
// kernels.h; callers inside the encoder always go through the kernel table.
#include <cstdint>

#include "videoenc/kernels.h"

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

// One form each, called directly.
int BlockSadBi16(const uint8_t *rf, const uint8_t *rb, const uint8_t *cur, int lx, int hxf, int hyf,
                 int hxb, int hyb, int h);
int BlockSse16(const uint8_t *ref, const uint8_t *cur, int lx, int hx, int hy, int h);

// Leaves the MMX register state so that floating-point code may follow.
// The MMX forms above already do this before they return; the searches call
// it once more at their end so that a form that did not still leaves a
// clean state.
void ClearMmxState();
