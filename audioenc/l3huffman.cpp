/*
 * Builds the Huffman table descriptors from constant code and length arrays, and codes pairs of
 * spectrum values with them. InitHuffmanTables must run first; SelectHuffmanTable then sets the
 * shared pointer current, which both pair coders read without a check, so they may be called only
 * after it has returned 0. The total lengths include sign and escape bits, and the coders report
 * their bit counts from them.
 */
#include "audioenc/l3huffman.h"

#include <cstring>

namespace {
#include "audioenc/l3huffman_tables.inc"

int8_t diff_store[20][256];
const huffcodetab *current = nullptr;

struct table_source {
  uint32_t dim;
  uint32_t linbits;
  const uint16_t *codes;
  const uint8_t *lengths;
};

// Tables 16 to 23 share one set of code words and 24 to 31 another; within a set only linbits
// differs. Numbers with no code words, such as 4 and 14, get null pointers, and InitHuffmanTables
// leaves their descriptors zeroed.
table_source source_of(int t) {
  switch (t) {
  case 1: return {2, 0, kCodes1, kLens1};
  case 2: return {3, 0, kCodes2, kLens2};
  case 3: return {3, 0, kCodes3, kLens3};
  case 5: return {4, 0, kCodes5, kLens5};
  case 6: return {4, 0, kCodes6, kLens6};
  case 7: return {6, 0, kCodes7, kLens7};
  case 8: return {6, 0, kCodes8, kLens8};
  case 9: return {6, 0, kCodes9, kLens9};
  case 10: return {8, 0, kCodes10, kLens10};
  case 11: return {8, 0, kCodes11, kLens11};
  case 12: return {8, 0, kCodes12, kLens12};
  case 13: return {16, 0, kCodes13, kLens13};
  case 15: return {16, 0, kCodes15, kLens15};
  default: break;
  }
  static const uint32_t kLin16[8] = {1, 2, 3, 4, 6, 8, 10, 13};
  static const uint32_t kLin24[8] = {4, 5, 6, 7, 8, 9, 11, 13};
  if (t >= 16 && t <= 23)
    return {16, kLin16[t - 16], kCodes16, kLens16};
  if (t >= 24 && t <= 31)
    return {16, kLin24[t - 24], kCodes24, kLens24};
  return {0, 0, nullptr, nullptr};
}
} // namespace

huffcodetab huffmanTables[34];
const huff_pair huffmanPairs[20] = {{2, 3},   {5, 6},   {7, 8},   {7, 9},   {10, 11},
                                    {10, 12}, {13, 15}, {15, 24}, {16, 24}, {17, 24},
                                    {18, 24}, {19, 24}, {20, 25}, {20, 26}, {21, 27},
                                    {21, 28}, {22, 29}, {22, 30}, {23, 30}, {23, 31}};
const int8_t *huffmanDifferences[20];

void InitHuffmanTables() {
  std::memset(huffmanTables, 0, sizeof(huffmanTables));
  for (int t = 1; t < 32; ++t) {
    const table_source s = source_of(t);
    if (!s.codes)
      continue;
    huffcodetab &h = huffmanTables[t];
    h.xCount = h.yCount = s.dim;
    h.linbits = s.linbits;
    h.linmax = (1u << s.linbits) - 1u;
    h.codes = s.codes;
    h.lengths = s.lengths;
    for (uint32_t x = 0; x < s.dim; ++x)
      for (uint32_t y = 0; y < s.dim; ++y) {
        // In table 24, the pair (15, 3) costs its code length plus 2 sign bits plus 4 linbits.
        uint32_t n = s.lengths[x * s.dim + y] + (x != 0) + (y != 0);
        if (t >= 16) {
          n += (x == 15 ? s.linbits : 0) + (y == 15 ? s.linbits : 0);
        }
        h.total[x * s.dim + y] = (uint8_t)n;
      }
  }
  for (int t = 32; t < 34; ++t) {
    huffcodetab &h = huffmanTables[t];
    h.xCount = 1;
    h.yCount = 16;
    h.codes = t == 32 ? kCodes32 : kCodes33;
    h.lengths = t == 32 ? kLens32 : kLens33;
    // The bits of p are the four values themselves, and each 1 needs a sign: p = 9 adds two bits.
    for (int p = 0; p < 16; ++p)
      h.total[p] = (uint8_t)(h.lengths[p] + ((p >> 3) & 1) + ((p >> 2) & 1) + ((p >> 1) & 1) + (p & 1));
  }
  for (int k = 0; k < 20; ++k) {
    const huffcodetab &a = huffmanTables[huffmanPairs[k].first];
    const huffcodetab &b = huffmanTables[huffmanPairs[k].second];
    for (uint32_t x = 0; x < a.xCount; ++x)
      for (uint32_t y = 0; y < a.yCount; ++y) {
        const uint32_t i = x * a.yCount + y;
        // A positive entry means the second table codes this pair in fewer bits, so the sum over a
        // region tells which of the two is cheaper.
        diff_store[k][i] = (int8_t)((int)a.total[i] - (int)b.total[x * b.yCount + y]);
      }
    huffmanDifferences[k] = diff_store[k];
  }
}

int SelectHuffmanTable(int table) {
  if (table <= 0 || table > 33) {
    current = nullptr;
    return 1;
  }
  current = &huffmanTables[table];
  return 0;
}

int HuffmanCodeCompactSmall(int x, int y, uint32_t signx, uint32_t signy, uint32_t *code,
                            int *bits) {
  // Rows go by x: in table 2, with three columns, the pair (1, 2) is entry 5.
  const uint32_t idx = (uint32_t)x * current->yCount + (uint32_t)y;
  uint32_t c = current->codes[idx];
  if (x)
    c = (c << 1) | (signx & 1u);
  if (y)
    c = (c << 1) | (signy & 1u);
  *code = c;
  *bits = current->total[idx];
  return *bits;
}

int HuffmanCodeCompactBig(int x, int y, uint32_t signx, uint32_t signy, uint32_t *code,
                          uint32_t *ext, int *cbits, int *xbits) {
  uint32_t e = 0;
  // The extension holds x's escape, x's sign, y's escape and y's sign, in that order. With 4
  // linbits, x = 20, y = 3 and signs 0 and 1, e goes 5, 10, 21 and takes 4 + 1 + 1 = 6 bits.
  if (x > 14) {
    e = (uint32_t)(x - 15);
    x = 15;
  }
  if (x)
    e = (e << 1) | (signx & 1u);
  if (y > 14) {
    e = (e << current->linbits) | (uint32_t)(y - 15);
    y = 15;
  }
  if (y)
    e = (e << 1) | (signy & 1u);
  const uint32_t idx = (uint32_t)x * current->yCount + (uint32_t)y;
  *code = current->codes[idx];
  *cbits = current->lengths[idx];
  *xbits = current->total[idx] - current->lengths[idx];
  *ext = e;
  return *cbits + *xbits;
}
