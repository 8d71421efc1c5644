#pragma once
// Variable-length code tables of the picture data (ISO/IEC 13818-2 Annex B;
// MPEG-1 uses the same codes) and the coefficient scan orders. Codes are
// stored without their sign bit; a length of 0 marks a combination without a
// code.
#include <cstdint>

struct t_VLC {
  uint16_t code;
  uint8_t len;
};

extern const t_VLC AddrIncTable[33];     // increment 1..33 at index 0..32
extern const t_VLC MbTypeTable[3][32];   // [picture type - 1][macroblock type]
extern const t_VLC CbpTable[64];         // coded_block_pattern_420
extern const t_VLC MotionCodeTable[17];  // |motion_code|, sign appended when not 0
extern const t_VLC DcLumTable[12];       // dct_dc_size_luminance
extern const t_VLC DcChromTable[12];     // dct_dc_size_chrominance
// DCT coefficients: runs 0-1 with levels 1-40 and runs 2-31 with levels 1-5,
// table zero and table one.
extern const t_VLC CoefTable0Run01[2][40];
extern const t_VLC CoefTable0Run2[30][5];
extern const t_VLC CoefTable1Run01[2][40];
extern const t_VLC CoefTable1Run2[30][5];

// The code of (run, |level|) in table zero (0) or one (1); len 0 when none.
t_VLC CoefCode(int table, int run, int level);

// Coefficient codes by run (0-63) and signed level (index level + 64, for
// levels -63 to 63), for one load per coefficient with no sign to work out:
// ((code << 1) | sign) << 5 | (length + 1); 0 where the table has no code.
struct t_CoefLookup {
  uint32_t e[64][128];
};
extern const t_CoefLookup CoefLookup[2]; // table zero, table one
enum { COEF_LOOKUP_LEN_BITS = 5, COEF_LOOKUP_LEVEL_BIAS = 64 };

// Escape for an address increment above 33; coefficient escape prefix.
enum { ADDRINC_ESCAPE = 0x08, ADDRINC_ESCAPE_LEN = 11, COEF_ESCAPE = 0x01, COEF_ESCAPE_LEN = 6 };

// ScanOrder[alternate][transposed][n] is declared in m2venccore.h.
extern const uint8_t ScanOrder[2][2][64];
