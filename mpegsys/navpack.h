#pragma once
// The DVD-Video navigation pack: the presentation control packet (PCI) and
// the data search packet (DSI) that head every video object unit, filled from
// the per-VOBU record the navigation multiplexer keeps.
#include <cstdint>

struct t_VobuInfo {
  uint64_t vobu_s_ptm;
  uint64_t vobu_e_ptm;
  uint64_t vobu_se_e_ptm;
  uint64_t c_eltm;
  uint32_t nv_pck_lbn;
  uint8_t frame_rate_code; // 1 = 25 frames/s, 3 = 29.97 frames/s
  uint64_t vob_v_s_ptm;
  uint64_t vob_v_e_ptm;
  uint32_t vob_idn;
  uint32_t c_idn;
  uint64_t nv_pck_scr;
  uint32_t vobu_ea;
  uint32_t ref_ea[3];
  uint32_t ref_count;
  uint32_t a_synca[8];
  uint32_t a_count;
  const uint32_t *search_table;
  uint32_t search_count;
};

enum : uint32_t {
  NAV_PACK_SIZE = 2048,
  NAV_PCI_SIZE = 979,
  NAV_DSI_SIZE = 1017,
  NAV_PCI_PACKET = 38,   // offset of the PCI packet start in the pack
  NAV_DSI_PACKET = 1024, // offset of the DSI packet start in the pack
  NAV_SRI_ENTRIES = 42,
  NAV_SRI_NONE = 0x3FFFFFFF,
};

// Four bytes of hours, minutes, seconds (BCD) and a frame byte from a 90 kHz
// count.
void WriteBcdTime(uint8_t *p, uint64_t t, uint8_t frame_rate_code);
// 979 / 1017, or 0 when either pointer is null.
int WritePCI(uint8_t *dst, const t_VobuInfo *info);
int WriteDSI(uint8_t *dst, const t_VobuInfo *info);
// The 00 00 01 BF start of the PCI packet (which != 0) or of the DSI packet
// (which == 0); null when the pack does not start with private stream 2
// after its headers or the packet is not found before end.
const uint8_t *FindNavSubstream(const uint8_t *pack, const uint8_t *end, int which);
// The first byte of the DSI's VOBU search table, from the DSI packet start;
// null when it lies beyond length bytes.
uint8_t *FindVobuSearchTable(uint8_t *dsi_packet, uint32_t length);
// Writes the SCR base into the DSI's nv_pck_scr; false when the pack holds
// no DSI within its first 2048 bytes.
bool WriteNavPackSCR(uint8_t *pack, uint32_t length, uint64_t scr_base);
