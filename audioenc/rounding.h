#pragma once
// Processor paths of the audio encoder and its two float-to-integer
// conversions. The encoder asks the processor itself (CPUID) and does not
// look at the library-wide CPU probe or its CPUCHECK setting.
#include <cstdint>

// 0 or 1, written by probe_simd_flags(). Kernels with a 4-wide SSE form test
// sse_present on every call; nothing reads mmx_present.
extern int32_t sse_present;
extern int32_t mmx_present;

// Four groups of four 32-bit lanes, 16-byte aligned: magnitude mask
// 0x7FFFFFFF, per-lane flag 1, sign bit 0x80000000, 0.70710677f.
extern uint32_t sse_mask_block[16];

// CPUID leaf 1: mmx_present = EDX bit 23, sse_present = EDX bit 25.
void probe_simd_flags();
// Fills sse_mask_block; run at every encoder initialisation.
void load_sse_masks();

// Conversion in the current rounding mode (the encoder keeps it at round to
// nearest, ties to even): 2.5 -> 2, 3.5 -> 4, -2.5 -> -2.
int32_t round_even(float x);
// Round half away from zero: 2.5 -> 3, -2.5 -> -3. The half is added in a
// precision wide enough that the sum is exact.
int32_t round_away(float x);
