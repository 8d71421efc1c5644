/*
 * Provides the groundwork shared by the encoder's layers: packing the frame header, feeding
 * protected fields to the CRC, mapping rates to indexes, and element-wise float loops. For each
 * frame, derive_frame_params fills the frame_params from the header and, in Layer II, has
 * select_allocation_table copy one of five prebuilt tables into working_alloc. layer2_crc takes
 * its field widths from that shared table, so it must run after derive_frame_params.
 */
#include "audioenc/common.h"
#include "audioenc/kernels.h"
#include "audioenc/rounding.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

const double sample_rates[2][4] = {
    {22.05, 24.0, 16.0, 0.0}, // MPEG-2 low sampling frequencies
    {44.1, 48.0, 32.0, 0.0},  // MPEG-1
};

const int32_t bitrate_table[2][3][15] = {
    {
        // MPEG-2 (low sampling frequencies)
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
    {
        // MPEG-1
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    },
};

const uint32_t bit_masks[33] = {
    0x0u,        0x1u,        0x3u,        0x7u,        0xFu,        0x1Fu,       0x3Fu,
    0x7Fu,       0xFFu,       0x1FFu,      0x3FFu,      0x7FFu,      0xFFFu,      0x1FFFu,
    0x3FFFu,     0x7FFFu,     0xFFFFu,     0x1FFFFu,    0x3FFFFu,    0x7FFFFu,    0xFFFFFu,
    0x1FFFFFu,   0x3FFFFFu,   0x7FFFFFu,   0xFFFFFFu,   0x1FFFFFFu,  0x3FFFFFFu,  0x7FFFFFFu,
    0xFFFFFFFu,  0x1FFFFFFFu, 0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu,
};

// One table serves the whole program. select_allocation_table reloads it only when the number
// cached in frame_params changes, so that number must keep matching what was last copied here.
alloc_table_t working_alloc;

const int32_t alloc_sblimits[5] = {27, 30, 8, 12, 30};

namespace {

// Quantisation classes: levels, grouped code word, bits per code word.
struct qclass {
  uint32_t levels, grouping, bits;
};
// Grouping 1 suits few levels: three samples of 3 levels give 27 combinations, which fit 5 bits, 5
// levels give 125 in 7 bits and 9 give 729 in 10.
const qclass kClasses[17] = {
    {3, 1, 5},      {5, 1, 7},      {7, 3, 3},      {9, 1, 10},     {15, 3, 4},
    {31, 3, 5},     {63, 3, 6},     {127, 3, 7},    {255, 3, 8},    {511, 3, 9},
    {1023, 3, 10},  {2047, 3, 11},  {4095, 3, 12},  {8191, 3, 13},  {16383, 3, 14},
    {32767, 3, 15}, {65535, 3, 16},
};

// A group of consecutive subbands that share an allocation field width and
// the list of classes its allocation values select (value v -> classes[v-1]).
struct band_group {
  // Both first and last are inclusive. Allocation value 0 selects no class, so count is 2^nbal -
  // 1: a 3-bit field has 7.
  int first, last, nbal, count;
  int classes[15];
};

// 27 and 30 subbands (higher rates).
const band_group kTabAB[] = {
    {0, 2, 4, 15, {0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    {3, 10, 4, 15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16}},
    {11, 22, 3, 7, {0, 1, 2, 3, 4, 5, 16}},
    {23, 29, 2, 3, {0, 1, 16}},
};
// 8 and 12 subbands (lower rates).
const band_group kTabCD[] = {
    {0, 1, 4, 15, {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {2, 11, 3, 7, {0, 1, 3, 4, 5, 6, 7}},
};
// Low sampling frequencies, 30 subbands.
const band_group kTabLsf[] = {
    {0, 3, 4, 15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    {4, 10, 3, 7, {0, 1, 3, 4, 5, 6, 7}},
    {11, 29, 2, 3, {0, 1, 3}},
};

// Expands the groups into one row per subband. Rows from sblimit up stay zero, and the clipping
// lets two limits share one group list: kTabAB built with 27 fills only subbands 23 to 26 of its
// last group.
void build_table(const band_group *groups, int ngroups, int sblimit, alloc_table_t t) {
  std::memset(t, 0, sizeof(alloc_table_t));
  for (int g = 0; g < ngroups; ++g) {
    for (int sb = groups[g].first; sb <= groups[g].last && sb < sblimit; ++sb) {
      t[sb][0].code_bits = (uint32_t)groups[g].nbal;
      for (int v = 1; v <= groups[g].count; ++v) {
        const qclass &q = kClasses[groups[g].classes[v - 1]];
        t[sb][v].levels = q.levels;
        t[sb][v].code_bits = q.bits;
        t[sb][v].grouping = q.grouping;
        t[sb][v].quant_class = (uint32_t)groups[g].classes[v - 1];
      }
    }
  }
}

struct alloc_tables {
  alloc_table_t t[5];
  alloc_tables() {
    build_table(kTabAB, 4, 27, t[0]);
    build_table(kTabAB, 4, 30, t[1]);
    build_table(kTabCD, 2, 8, t[2]);
    build_table(kTabCD, 2, 12, t[3]);
    build_table(kTabLsf, 3, 30, t[4]);
  }
};
const alloc_tables &tables() {
  static const alloc_tables a;
  return a;
}

struct pow2q_table {
  float v[301];
  pow2q_table() {
    for (int k = -100; k <= 200; ++k)
      v[k + 100] = (float)std::pow(2.0, k / 4.0);
  }
};

} // namespace

void write_frame_header(const frame_params *fr, bit_stream_struc *bs) {
  const frame_header *h = fr->header;
  write_bits(bs, 0xFFF, 12);
  write_bits(bs, (uint32_t)h->version, 1);
  write_bits(bs, (uint32_t)(4 - h->layer), 2);
  write_bits(bs, h->error_protection ? 0u : 1u, 1);
  write_bits(bs, (uint32_t)h->bitrate_index, 4);
  write_bits(bs, (uint32_t)h->sampling_frequency, 2);
  write_bits(bs, (uint32_t)h->padding, 1);
  write_bits(bs, (uint32_t)h->private_bit, 1);
  write_bits(bs, (uint32_t)h->mode, 2);
  write_bits(bs, (uint32_t)h->mode_ext, 2);
  write_bits(bs, (uint32_t)h->copyright, 1);
  write_bits(bs, (uint32_t)h->original, 1);
  write_bits(bs, (uint32_t)h->emphasis, 2);
}

// Restarts the CRC at 0xFFFF and feeds the last 16 header bits. Order and widths must match
// write_frame_header, or a decoder would compute a different check word.
static void crc_header_fields(const frame_header *h, uint32_t *crc) {
  *crc = 0xFFFF;
  crc16_update((uint32_t)h->bitrate_index, 4, crc);
  crc16_update((uint32_t)h->sampling_frequency, 2, crc);
  crc16_update((uint32_t)h->padding, 1, crc);
  crc16_update((uint32_t)h->private_bit, 1, crc);
  crc16_update((uint32_t)h->mode, 2, crc);
  crc16_update((uint32_t)h->mode_ext, 2, crc);
  crc16_update((uint32_t)h->copyright, 1, crc);
  crc16_update((uint32_t)h->original, 1, crc);
  crc16_update((uint32_t)h->emphasis, 2, crc);
}

// From joint_bound up both channels share one allocation, so only channel 0 is fed. Two channels
// with a bound of 8 give 8 * 2 + 24 = 40 fields.
void layer1_crc(const frame_params *fr, const uint32_t allocation[2][32], uint32_t *crc) {
  crc_header_fields(fr->header, crc);
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < ((sb < fr->joint_bound) ? fr->channel_count : 1); ++ch)
      crc16_update(allocation[ch][sb], 4, crc);
}

void layer2_crc(const frame_params *fr, const uint32_t allocation[2][32],
                const uint32_t scfsi[2][32], uint32_t *crc) {
  crc_header_fields(fr->header, crc);
  const int sblimit = fr->sblimit;
  for (int sb = 0; sb < sblimit; ++sb)
    for (int ch = 0; ch < ((sb < fr->joint_bound) ? fr->channel_count : 1); ++ch)
      crc16_update(allocation[ch][sb], (int)working_alloc[sb][0].code_bits, crc);
  // The selection stays separate per channel even above joint_bound, and counts only where the
  // allocation is non-zero. allocation[1] must therefore hold the shared value there too, or
  // channel 1's bits drop out of the CRC.
  for (int sb = 0; sb < sblimit; ++sb)
    for (int ch = 0; ch < fr->channel_count; ++ch)
      if (allocation[ch][sb])
        crc16_update(scfsi[ch][sb], 2, crc);
}

int sample_rate_to_index(int rate_hz, int32_t *version) {
  switch (rate_hz) {
  case 44100: *version = 1; return 0;
  case 48000: *version = 1; return 1;
  case 32000: *version = 1; return 2;
  case 22050: *version = 0; return 0;
  case 24000: *version = 0; return 1;
  case 16000: *version = 0; return 2;
  default: return -1;
  }
}

// Rounds up, which relies on ascending table rows: 100 kbit/s in MPEG-1 Layer III gives index 8,
// the entry for 112. Zero or less gives index 0.
int bitrate_to_index(int layer, int kbits, int version) {
  if (layer < 1 || layer > 3 || version < 0 || version > 1)
    return -1;
  for (int i = 0; i < 15; ++i)
    if (bitrate_table[version][layer - 1][i] >= kbits)
      return i;
  return -1;
}

int joint_bound_of(int layer, int mode_ext) {
  static const int bounds[3][4] = {{4, 8, 12, 16}, {4, 8, 12, 16}, {0, 4, 8, 16}};
  if (layer < 1 || layer > 3 || mode_ext < 0 || mode_ext > 3)
    return -1;
  return bounds[layer - 1][mode_ext];
}

// The order matters: select_allocation_table divides the bit rate by channel_count, and
// joint_bound falls back to sblimit, so each must be set before its use.
void derive_frame_params(frame_params *fr) {
  const frame_header *h = fr->header;
  fr->channel_mode = h->mode;
  fr->channel_mode_ext = h->mode_ext;
  fr->channel_count = (h->mode == 3) ? 1 : 2;
  fr->sblimit = (h->layer == 2) ? select_allocation_table(fr) : 32;
  // Mode 1 is joint stereo; otherwise the bound equals sblimit and no subband is shared. In Layer
  // II the bound can exceed sblimit, such as 16 against 8, so loops must still stop at sblimit.
  if (h->mode == 1) {
    int jb = joint_bound_of(h->layer, h->mode_ext);
    fr->joint_bound = jb < 0 ? fr->sblimit : jb;
  } else {
    fr->joint_bound = fr->sblimit;
  }
}

int select_allocation_table(frame_params *fr) {
  const frame_header *h = fr->header;
  int ver = h->version ? 1 : 0;
  int bi = h->bitrate_index;
  if (bi < 0 || bi > 14)
    bi = 0;
  int sf = h->sampling_frequency;
  if (sf < 0 || sf > 2)
    sf = 0;
  int cc = fr->channel_count > 0 ? fr->channel_count : 1;
  // The choice rests on the rate per channel: MPEG-1 stereo at 192 kbit/s gives r = 96, which
  // selects table 1 at 44.1 kHz but table 0 at 48 kHz.
  int r = bitrate_table[ver][1][bi] / cc;
  int f = (int)sample_rates[ver][sf];
  int table;
  if (ver == 1) {
    if ((f == 48 && r >= 56) || (r >= 56 && r <= 80))
      table = 0;
    else if (f != 48 && r >= 96)
      table = 1;
    else if (f != 32 && r <= 48)
      table = 2;
    else
      table = 3;
  } else {
    table = 4;
  }
  // A repeated table skips the copy and returns the limit already in fr, so the caller must store
  // the result in fr->sblimit. An initial alloc_table of -1 forces the first load.
  if (table != fr->alloc_table) {
    fr->alloc_table = table;
    return read_bit_alloc(table, working_alloc);
  }
  return fr->sblimit;
}

int read_bit_alloc(int tab, alloc_table_t dest) {
  if (tab < 0 || tab > 4)
    tab = 0;
  // dest is a pointer here, so the size must come from the type; sizeof(dest) would cover only the
  // pointer.
  std::memcpy(dest, tables().t[tab], sizeof(alloc_table_t));
  return alloc_sblimits[tab];
}

float pow_2_quart(int k) {
  static const pow2q_table t;
  if (k > 200)
    k = 200;
  if (k < -100)
    k = -100;
  return t.v[k + 100];
}

void vec_product_plain(const float *a, const float *b, float *out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = a[i] * b[i];
}
void vec_window_convert_plain(const int16_t *s, const float *w, float *out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = (float)s[i] * w[i];
}
void vec_convert_plain(const int16_t *s, float *out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = (float)s[i];
}
void vec_energy_plain(const float *re, const float *im, float *out, int n) {
  for (int i = 0; i < n; ++i) {
    // Round each product to single precision as the 4-wide form does.
    volatile float r2 = re[i] * re[i], i2 = im[i] * im[i];
    out[i] = r2 + i2;
  }
}
void vec_scale_plain(const float *a, float g, float *out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = a[i] * g;
}
void vec_power_floor_plain(const float *re, const float *im, float *out, int n, float floor) {
  for (int i = 0; i < n; ++i) {
    // Going through volatile floats stops the compiler from fusing multiply and add into one step,
    // which would round differently from the SSE form.
    volatile float r2 = re[i] * re[i], i2 = im[i] * im[i];
    const float p = r2 + i2;
    out[i] = p < floor ? floor : p;
  }
}
void vec_abs_sign_plain(const float *x, float *absx, int32_t *sign, int n) {
  for (int i = 0; i < n; ++i) {
    absx[i] = std::fabs(x[i]);
    sign[i] = x[i] < 0.0f ? 1 : 0;
  }
}
void vec_ms_rotate_plain(float *left, float *right, int n) {
  for (int i = 0; i < n; ++i) {
    // Both results are taken before either array is overwritten. The factor 1/sqrt(2) preserves
    // energy: 1 and 1 become about 1.414 and 0.
    volatile float s = left[i] + right[i], d = left[i] - right[i];
    left[i] = s * 0.70710677f;
    right[i] = d * 0.70710677f;
  }
}

namespace {
inline bool aligned16(const void *p) { return ((uintptr_t)p & 15u) == 0; }
inline bool vec4(int n) { return n > 0 && (n & 3) == 0; }
} // namespace

// The SSE form uses aligned loads and stores, which fault on other addresses, and steps by 4, so n
// = 6 would also touch elements 6 and 7. Such calls go to the plain loop.
void vec_product(const float *a, const float *b, float *out, int n) {
  const t_AudioKernels &k = vec4(n) && aligned16(a) && aligned16(b) && aligned16(out) ? AudioKernels() : PlainAudioKernels();
  k.vec_product(a, b, out, n);
}
void vec_window_convert(const int16_t *s, const float *w, float *out, int n) {
  const t_AudioKernels &k = vec4(n) && aligned16(w) && aligned16(out) ? AudioKernels() : PlainAudioKernels();
  k.vec_window_convert(s, w, out, n);
}
void vec_convert(const int16_t *s, float *out, int n) {
  const t_AudioKernels &k = vec4(n) && aligned16(out) ? AudioKernels() : PlainAudioKernels();
  k.vec_convert(s, out, n);
}
void vec_energy(const float *re, const float *im, float *out, int n) {
  const t_AudioKernels &k = vec4(n) && aligned16(re) && aligned16(im) && aligned16(out) ? AudioKernels() : PlainAudioKernels();
  k.vec_energy(re, im, out, n);
}
// No check is needed: the 4-wide form uses unaligned access and handles the last n % 4 elements
// singly.
void vec_scale(const float *a, float g, float *out, int n) { AudioKernels().vec_scale(a, g, out, n); }
void vec_power_floor(const float *re, const float *im, float *out, int n, float floor) {
  const t_AudioKernels &k = vec4(n) && aligned16(re) && aligned16(im) && aligned16(out) ? AudioKernels() : PlainAudioKernels();
  k.vec_power_floor(re, im, out, n, floor);
}
void vec_abs_sign(const float *x, float *absx, int32_t *sign, int n) {
  const t_AudioKernels &k = vec4(n) && aligned16(x) && aligned16(absx) && aligned16(sign) ? AudioKernels() : PlainAudioKernels();
  k.vec_abs_sign(x, absx, sign, n);
}
void vec_ms_rotate(float *left, float *right, int n) {
  const t_AudioKernels &k = vec4(n) && aligned16(left) && aligned16(right) ? AudioKernels() : PlainAudioKernels();
  k.vec_ms_rotate(left, right, n);
}
float vec_sum(const float *a, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i)
    s += a[i];
  return s;
}
float vec_abs_diff_sum(const float *a, const float *b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i)
    s += std::fabs(a[i] - b[i]);
  return s;
}

// Requests at least 1 byte, because calloc may return null for 0 and null must mean failure.
void *alloc_zeroed(unsigned long bytes) { return std::calloc(1, bytes ? bytes : 1); }
void free_and_clear(void **p) {
  if (p && *p) {
    std::free(*p);
    *p = nullptr;
  }
}
int swap_word_bytes(uint16_t *words, int count) {
  for (int i = 0; words && i < count; ++i)
    words[i] = (uint16_t)((words[i] >> 8) | (words[i] << 8));
  return count;
}
int host_byte_order() {
  uint32_t v = 0x41424344u;
  char b[4];
  std::memcpy(b, &v, 4);
  if (std::memcmp(b, "ABCD", 4) == 0)
    return 1;
  if (std::memcmp(b, "DCBA", 4) == 0)
    return 2;
  return 0;
}
