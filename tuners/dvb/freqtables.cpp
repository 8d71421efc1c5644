// The built-in frequency tables, chosen by international dialling code.
#include <vector>

#include "tuners/dvb/dvbrecords.h"

namespace {
using Table = std::vector<DVBFreqEntry>;

// Both end channels are included. Run(t, 5, 12, 177500, 7000, 8) adds eight entries, from 177500
// kHz for channel 5 to 226500 for channel 12.
void Run(Table &t, uint32_t ch0, uint32_t ch1, uint32_t f0, uint32_t step, uint32_t bw) {
  for (uint32_t c = ch0; c <= ch1; ++c) t.push_back({f0 + (c - ch0) * step, c, bw});
}

// Twelve entries with channel n at index n - 1, which the change to t[3][8] relies on.
void VhfBlockV(Table &t) {
  t.push_back({50500, 1, 8});
  t.push_back({52000, 2, 8});
  t.push_back({57500, 3, 8});
  t.push_back({64500, 4, 8});
  Run(t, 5, 12, 177500, 7000, 8);
}

// Each of the 50 centres from 474000 to 866000 kHz is listed with neighbours 167 kHz below and
// above, so a scan also tries transmitters that send with the usual offset of a sixth of a
// megahertz. The centre gets channel 14 + 3k, and the last triple is 160 to 162.
void UhfTriples(Table &t) {
  for (uint32_t k = 0; k < 50; ++k) {
    const uint32_t c = 474000 + 8000 * k;
    t.push_back({c - 167, 13 + 3 * k, 8});
    t.push_back({c, 14 + 3 * k, 8});
    t.push_back({c + 167, 15 + 3 * k, 8});
  }
}

// Indexed by the result of TableOf, 1 to 18; t[0] stays empty. The order of the entries is the
// order in which ScanThread tunes them.
struct Tables {
  Table t[19];
  Tables() {
    // 1: Taiwan
    const uint32_t tw[9][2] = {{24, 533000}, {25, 539000}, {26, 545000}, {27, 551000}, {28, 557000},
                               {29, 563000}, {32, 581000}, {34, 593000}, {35, 599000}};
    for (auto &e : tw) t[1].push_back({e[1], e[0], 6});
    // 2: Australia
    const uint32_t au[80] = {
        46250,  57250,  64250,  86250,  95250,  102250, 138250, 175250, 177500, 182250, 189250,
        191625, 196250, 205500, 205625, 209250, 212500, 216250, 219500, 223250, 226500, 262500,
        527250, 534250, 536500, 536625, 541250, 543500, 543625, 548250, 550500, 555250, 557500,
        557625, 562250, 564500, 569250, 571500, 576250, 578500, 585500, 585625, 592500, 599500,
        604250, 611250, 618250, 620500, 625250, 632250, 639250, 641500, 646250, 653250, 660250,
        662500, 667250, 674250, 681250, 683500, 688250, 695250, 702250, 709250, 711500, 716250,
        723250, 730250, 737250, 744250, 751250, 758250, 765250, 772250, 779250, 786250, 793250,
        800250, 807250, 814250};
    // The channel here is just the position in the list, 1 to 80.
    for (uint32_t i = 0; i < 80; ++i) t[2].push_back({au[i], i + 1, 7});
    // 3 to 6: block V then the UHF triples; Germany's channel 9 is 7 MHz wide.
    for (int n = 3; n <= 6; ++n) {
      VhfBlockV(t[n]);
      UhfTriples(t[n]);
    }
    // Index 8 is channel 9 at 205500 kHz.
    t[3][8].BandwidthMHz = 7;
    // 7: as table 4 without the triple ends around 658000 and 666000.
    {
      Table full;
      VhfBlockV(full);
      UhfTriples(full);
      for (const DVBFreqEntry &e : full) {
        // These are the upper end of the triple around 658000 (channel 84) and the lower end of
        // the one around 666000 (channel 85). Taking 2 from the channels that follow closes the
        // gap: 658000 keeps 83 and 666000 goes from 86 to 84.
        if (e.FrequencyKHz == 658167 || e.FrequencyKHz == 665833) continue;
        DVBFreqEntry x = e;
        if (e.FrequencyKHz >= 666000) x.Channel -= 2;
        t[7].push_back(x);
      }
    }
    // 8: the Americas and their neighbours; the bandwidth field carries 8.
    Run(t[8], 1, 3, 55250, 6000, 8);
    t[8].push_back({77250, 4, 8});
    t[8].push_back({83250, 5, 8});
    Run(t[8], 6, 12, 175250, 6000, 8);
    Run(t[8], 13, 68, 471250, 6000, 8);
    Run(t[9], 1, 69, 474166, 8000, 8);
    Run(t[10], 1, 68, 474000, 8000, 8);
    // 11: the United Kingdom, South Africa, Hong Kong
    const uint32_t uk[78] = {
        474000, 474166, 482166, 490166, 498000, 498166, 498833, 505833, 506166, 514166, 522000,
        522166, 530166, 538000, 538166, 546166, 554000, 554166, 562166, 570166, 578000, 578166,
        586166, 594166, 602166, 610166, 618000, 618166, 626166, 634167, 641833, 642000, 642166,
        650166, 658166, 666000, 666166, 673833, 674166, 682166, 690000, 690166, 698000, 698166,
        706000, 706166, 714166, 722166, 730000, 730166, 738000, 738166, 746000, 746166, 753833,
        754000, 754167, 762000, 762166, 770000, 770166, 777833, 778000, 778166, 786000, 786166,
        794000, 794166, 801833, 802166, 810166, 818166, 825833, 826166, 834167, 842166, 850000,
        850166};
    for (uint32_t i = 0; i < 78; ++i) t[11].push_back({uk[i], i + 1, 8});
    // Carries the numbering on from 79, up to channel 99 at 1018166 kHz.
    for (uint32_t i = 0; i < 21; ++i) t[11].push_back({858166 + 8000 * i, 79 + i, 8});
    t[11][60].Channel = 51;
    // 12
    const uint32_t it12[12][2] = {{1, 49750},  {2, 59250},  {3, 77250},  {4, 85250},
                                  {5, 93250},  {6, 175250}, {7, 183250}, {8, 191250},
                                  {8, 199250}, {9, 207250}, {10, 215250}, {11, 223250}};
    for (auto &e : it12) t[12].push_back({e[1], e[0], 8});
    Run(t[12], 12, 60, 471250, 8000, 8);
    // 13
    VhfBlockV(t[13]);
    // Only the centres are listed, but numbered as in UhfTriples: 14, 17, 20 and on to 161.
    for (uint32_t k = 0; k < 50; ++k) t[13].push_back({474000 + 8000 * k, 14 + 3 * k, 8});
    // 14: Ireland
    const uint32_t ie[5] = {45750, 53750, 61750, 175250, 183750};
    for (uint32_t i = 0; i < 5; ++i) t[14].push_back({ie[i], i + 1, 8});
    Run(t[14], 6, 10, 191250, 8000, 8);
    // 15: Italy
    const uint32_t itf[34] = {53750,  59750,  82750,  175250, 183750, 192250, 201250, 203500, 210250,
                              212500, 217250, 219500, 224250, 226500, 474000, 482000, 498000, 506000,
                              514000, 538000, 602000, 610000, 634000, 650000, 674000, 682000, 706000,
                              714000, 722000, 770000, 818000, 834000, 842000, 850000};
    // Index 11 is 219500 kHz and index 14 is 474000, the first UHF entry. These and the rest of
    // UHF are 8 MHz wide, the other VHF entries 7.
    for (uint32_t i = 0; i < 34; ++i)
      t[15].push_back({itf[i], i + 1, uint32_t(i == 11 || i >= 14 ? 8 : 7)});
    // 16: New Zealand
    const uint32_t nz[4] = {45250, 55250, 62250, 175250};
    for (uint32_t i = 0; i < 4; ++i) t[16].push_back({nz[i], i + 1, 7});
    Run(t[16], 5, 11, 182250, 7000, 7);
    // 17
    const uint32_t nl[5] = {50500, 52000, 57500, 64500, 175500};
    for (uint32_t i = 0; i < 5; ++i) t[17].push_back({nl[i], i + 1, 7});
    Run(t[17], 6, 12, 184500, 7000, 7);
    Run(t[17], 13, 61, 474000, 8000, 8);
    // 18: every other code
    Run(t[18], 1, 3, 48500, 8000, 8);
    Run(t[18], 4, 11, 178000, 8000, 8);
    Run(t[18], 12, 60, 474000, 8000, 8);
    // A 7 MHz plan follows the 8 MHz one, with channels running on from 61 to 116. A frequency can
    // therefore occur twice: 48500 is channel 1 at 8 MHz and channel 61 at 7 MHz.
    const uint32_t low[6] = {48500, 59500, 66500, 88500, 97500, 104500};
    for (uint32_t i = 0; i < 6; ++i) t[18].push_back({low[i], 61 + i, 7});
    Run(t[18], 67, 74, 177500, 7000, 7);
    Run(t[18], 75, 116, 529500, 7000, 7);
  }
};

// Codes without a case get table 18, so the index is within the array for whatever country is
// passed. Codes 43, 45 and 30 have tables of their own, though the three are filled alike.
int TableOf(int code) {
  switch (code) {
  case 886: return 1;
  case 61: return 2;
  case 49: return 3;
  case 43: return 4;
  case 45: return 5;
  case 30: return 6;
  case 32: return 7;
  case 1: case 62: case 63: case 82: case 84: case 90: case 264: case 268: case 370: case 371:
  case 372: return 8;
  case 500: return 9;
  case 33: return 10;
  case 27: case 44: case 852: return 11;
  case 36: case 40: case 373: return 12;
  case 34: case 46: case 60: case 65: case 66: case 91: case 92: case 94: case 98: case 230:
  case 351: case 352: case 356: case 386: case 389: case 421: case 972: return 13;
  case 353: return 14;
  case 39: return 15;
  case 64: return 16;
  case 31: case 47: case 358: return 17;
  default: return 18;
  }
}
} // namespace

bool GetDVBFreqTable(int country, uint32_t *count, const DVBFreqEntry **table) {
  if (!count || !table) return false;
  // Built on the first call and kept until the process ends, so the pointer handed out stays valid
  // for the scan thread without a copy. The language guarantees a single construction even if two
  // threads arrive together.
  static const Tables tables;
  const Table &t = tables.t[TableOf(country)];
  *count = uint32_t(t.size());
  *table = t.data();
  return true;
}
