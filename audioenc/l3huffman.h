#pragma once
// Huffman tables of the Layer III spectrum: the big-value tables 0..31 and
// the count1 (quadruple) tables A and B as numbers 32 and 33.
#include <cstdint>

struct huffcodetab {
  uint32_t xCount, yCount; // table dimension (1 x 16 for the count1 tables)
  uint32_t linbits;
  uint32_t linmax; // 2^linbits - 1
  const uint16_t *codes;
  const uint8_t *lengths;
  // Code length, plus a sign bit per non-zero value, plus linbits for each
  // value of 15 in tables 16..31.
  uint8_t total[256];
};

extern huffcodetab huffmanTables[34];
// Difference tables of the bit counter: entry x * yCount + y of the pair's
// first table holds total length under the first minus under the second.
struct huff_pair {
  int first, second;
};
extern const huff_pair huffmanPairs[20];
extern const int8_t *huffmanDifferences[20];

// Fills the descriptors and the difference tables (may run more than once).
void InitHuffmanTables();

// 1 for table 0 (nothing is coded with it); otherwise makes the table current
// for the coders below and returns 0.
int SelectHuffmanTable(int table);
// Tables 1..13: code word with the sign bits appended; returns its length.
int HuffmanCodeCompactSmall(int x, int y, uint32_t signx, uint32_t signy, uint32_t *code,
                            int *bits);
// Tables 15..31: code word and the escape/sign extension; returns both
// lengths summed.
int HuffmanCodeCompactBig(int x, int y, uint32_t signx, uint32_t signy, uint32_t *code,
                          uint32_t *ext, int *cbits, int *xbits);
