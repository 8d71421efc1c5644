/*
 * Fills the two data records of a navigation pack from one t_VobuInfo and finds them again inside
 * a pack. Each record writer clears its whole record first, so that fields it does not set read as
 * zero, then stores big-endian values at fixed offsets. Those offsets count from the byte after
 * the substream id, so code that starts from a packet adds 6 header bytes and 1 id byte.
 * WriteNavPackSCR uses FindNavSubstream to patch the DSI's first field in place.
 */
#include "mpegsys/navpack.h"

#include "mpegsys/psutil.h"

#include <cstring>

namespace {

// Keeps the low 32 bits only; the 64-bit times and clock values wrap here.
void Put32(uint8_t *p, uint64_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void Put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint8_t Bcd(uint64_t tens, uint64_t units) { return uint8_t(((tens & 15) << 4) | (units & 15)); }

} // namespace

// At code 1, t = 5495400 is 61060 ms, giving 00 01 01; the 5400 ticks left in the second make
// frame 1, so the last byte is 0x41. Hours wrap at 100, and codes other than 1 and 3 leave the
// frame number at 0.
void WriteBcdTime(uint8_t *p, uint64_t t, uint8_t code) {
  uint64_t ms = t / 90;
  p[0] = Bcd((ms % 360000000) / 36000000, (ms % 36000000) / 3600000);
  p[1] = Bcd((ms % 3600000) / 600000, (ms % 600000) / 60000);
  p[2] = Bcd((ms % 60000) / 10000, (ms % 10000) / 1000);
  uint64_t frames = 0;
  if (code == 3) frames = (t % 90000) / 3003;
  else if (code == 1) frames = (t % 90000) / 3600;
  p[3] = uint8_t((uint32_t(code) << 6) | (((frames / 10) & 3) << 4) | (frames % 10));
}

int WritePCI(uint8_t *dst, const t_VobuInfo *info) {
  if (!dst || !info) return 0;
  std::memset(dst, 0, NAV_PCI_SIZE);
  Put32(dst + 0, info->nv_pck_lbn);
  Put32(dst + 12, info->vobu_s_ptm);
  Put32(dst + 16, info->vobu_e_ptm);
  Put32(dst + 20, info->vobu_se_e_ptm);
  WriteBcdTime(dst + 24, info->c_eltm, info->frame_rate_code);
  dst[960] = 1;
  return NAV_PCI_SIZE;
}

int WriteDSI(uint8_t *dst, const t_VobuInfo *info) {
  if (!dst || !info) return 0;
  std::memset(dst, 0, NAV_DSI_SIZE);
  Put32(dst + 0, info->nv_pck_scr);
  Put32(dst + 4, info->nv_pck_lbn);
  Put32(dst + 8, info->vobu_ea);
  for (uint32_t i = 0; i < 3; ++i) Put32(dst + 12 + 4 * i, i < info->ref_count ? info->ref_ea[i] : 0);
  Put16(dst + 24, info->vob_idn & 0xFFFF);
  dst[27] = uint8_t(info->c_idn);
  WriteBcdTime(dst + 28, info->c_eltm, info->frame_rate_code);
  Put32(dst + 44, info->vob_v_s_ptm);
  Put32(dst + 48, info->vob_v_e_ptm);
  // A null table counts as empty, and unused slots get NAV_SRI_NONE rather than zero. The 42
  // entries end at 234 + 168 = 402, just where the audio fields begin.
  uint32_t n = info->search_table ? info->search_count : 0;
  if (n > NAV_SRI_ENTRIES) n = NAV_SRI_ENTRIES;
  for (uint32_t i = 0; i < NAV_SRI_ENTRIES; ++i)
    Put32(dst + 234 + 4 * i, i < n ? info->search_table[i] : NAV_SRI_NONE);
  uint32_t na = info->a_count > 8 ? 8 : info->a_count;
  for (uint32_t i = 0; i < na; ++i) Put16(dst + 402 + 2 * i, info->a_synca[i] & 0xFFFF);
  return NAV_DSI_SIZE;
}

const uint8_t *FindNavSubstream(const uint8_t *pack, const uint8_t *end, int which) {
  if (!pack || !end || end <= pack) return nullptr;
  const uint8_t *p = FirstPacket(pack, end, true);
  if (!p || end - p < 7 || !IsStartCodePrefix(p) || p[3] != 0xBF) return nullptr;
  // The id byte after the packet header is 0 for the PCI and 1 for the DSI.
  uint8_t want = which ? 0 : 1;
  while (p && end - p >= 7) {
    if (!IsStartCodePrefix(p)) return nullptr;
    if (p[3] == 0xBF && p[6] == want) return p;
    uint32_t len = (uint32_t(p[4]) << 8) | p[5];
    // Keeps p from stepping past end. A PCI packet at 38 with length 980 leads to 38 + 6 + 980 =
    // 1024, the DSI packet.
    if (uint64_t(end - p) < 6 + uint64_t(len)) return nullptr;
    p += 6 + len;
  }
  return nullptr;
}

uint8_t *FindVobuSearchTable(uint8_t *dsi_packet, uint32_t length) {
  if (!dsi_packet || length < 6 + 1 + 234 + 4 * NAV_SRI_ENTRIES) return nullptr;
  return dsi_packet + 6 + 1 + 234;
}

bool WriteNavPackSCR(uint8_t *pack, uint32_t length, uint64_t scr_base) {
  if (!pack) return false;
  if (length > NAV_PACK_SIZE) length = NAV_PACK_SIZE;
  const uint8_t *dsi = FindNavSubstream(pack, pack + length, 0);
  if (!dsi || dsi + 7 + 4 > pack + length) return false;
  // The search returns a const pointer, so the writable address is rebuilt from pack.
  Put32(pack + (dsi - pack) + 7, scr_base);
  return true;
}
