#pragma once
// The Layer III quantiser's kernel: ix[i] = nint(|xr[i]| s)^(3/4) for n
// lines, by the 1/32-step table below 2047.5/32 and by the power above, at
// step s (a power of 2^(1/4)). Both forms give the same integers on every
// input, signed, denormal or infinite ones included; they return the
// largest value they wrote (0 for n = 0).
#include <cstdint>

uint32_t l3_quantize_plain(const float *xr, uint32_t *ix, int n, float s);
uint32_t l3_quantize_sse(const float *xr, uint32_t *ix, int n, float s);

// What both forms share, so that they agree bit for bit on either build.
// One line (the form the vector one falls back to).
uint32_t l3_quantize_line(float x, float s);
// Lines beyond the table by the power itself, which l3_quantize_line's
// faster way must match.
uint32_t l3_quantize_line_by_power(float x, float s);
// The first table index that quantises to v or more, v = 1..4 (the
// table's values rise with the index).
int l3_quant_value_limit(int v);
// The table of nint(k / 32)^(3/4), 2048 entries, with the entries below
// 0.75 on the 3/4-power scale at 0 (filled by init_quant_table).
const int32_t *l3_quant_table();
