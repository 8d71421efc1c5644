// The virtual allocation table of an unfinalised recorder disc, and the
// DVD-VR lookup through it.
#include "disc/lnvatreader.h"

#include "LIBLINUX/windows.h"
#include "disc/discbytes.h"
#include "disc/lncdrom.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using disc::Le16;
using disc::Le32;

// Turns a file entry sector into a block lookup table and uses it to locate DVD-VR files.
// ParseFileEntry copies and checks the entry, then hands its allocation area to ParseVat, which
// fills the entries GetVatEntry reads. FindVrFiles parses the last sector of the second track this
// way, maps virtual blocks through the table and reads the file's allocation descriptors. A failed
// parse leaves the table empty.
LnVatReader::LnVatReader() : ea_(nullptr), alloc_(nullptr), impl_(nullptr), entries_(nullptr), count_(0) {
  memset(fe_, 0, sizeof fe_);
  memset(vat_, 0, sizeof vat_);
}

LnVatReader::~LnVatReader() { Reset(); }

// Leaves alloc_ alone: ParseFileEntry passes it to ParseVat, which calls this before copying from
// it.
void LnVatReader::ResetVat() {
  delete[] impl_;
  delete[] entries_;
  impl_ = nullptr;
  entries_ = nullptr;
  count_ = 0;
  ZeroMemory(vat_, sizeof vat_);
}

void LnVatReader::Reset() {
  ResetVat();
  delete[] ea_;
  delete[] alloc_;
  ea_ = nullptr;
  alloc_ = nullptr;
  ZeroMemory(fe_, sizeof fe_);
}

uint32_t LnVatReader::NumFiles() const { return Le32(vat_ + 136); }
uint32_t LnVatReader::NumDirectories() const { return Le32(vat_ + 140); }
uint32_t LnVatReader::PreviousVat() const { return Le32(vat_ + 132); }

int LnVatReader::ParseFileEntry(const uint8_t *data, size_t length) {
  if (!data || length > sizeof fe_) {
    Reset();
    return 0;
  }
  Reset();
  memcpy(fe_, data, length);
  // Tag 261 marks an ECMA-167 file entry, whose fixed part is 176 bytes.
  if (length < 176 || Le16(fe_) != 261) {
    Reset();
    return 0;
  }
  // The sum is taken in 64 bits so that two huge lengths cannot wrap past the check; a 2048-byte
  // entry leaves 1872 bytes for both areas.
  const uint32_t ea_len = Le32(fe_ + 168), ad_len = Le32(fe_ + 172);
  // Both areas must lie inside the entry that was handed in.
  if (uint64_t(176) + ea_len + ad_len > length) {
    Reset();
    return 0;
  }
  if (ea_len) {
    ea_ = new (std::nothrow) uint8_t[ea_len];
    if (!ea_) {
      Reset();
      return 0;
    }
    memcpy(ea_, fe_ + 176, ea_len);
  }
  // No allocation area still counts as success, with an empty table.
  if (ad_len == 0) return 1;
  alloc_ = new (std::nothrow) uint8_t[ad_len];
  if (!alloc_) {
    Reset();
    return 0;
  }
  memcpy(alloc_, fe_ + 176 + ea_len, ad_len);
  if (!ParseVat(alloc_, ad_len)) {
    Reset();
    return 0;
  }
  return 1;
}

int LnVatReader::ParseVat(const uint8_t *data, size_t length) {
  ResetVat();
  if (!data || length > sizeof vat_) return 0;
  memcpy(vat_, data, length);
  const uint32_t header = Le16(vat_), impl_len = Le16(vat_ + 2);
  // The header must be the 2.00 layout and hold its implementation-use area.
  if (length < 152 || header < 152 || header > length || uint64_t(152) + impl_len > header) {
    ResetVat();
    return 0;
  }
  if (impl_len) {
    impl_ = new (std::nothrow) uint8_t[impl_len];
    if (!impl_) {
      ResetVat();
      return 0;
    }
    memcpy(impl_, vat_ + 152, impl_len);
  }
  // A trailing remainder of one to three bytes is dropped. With length 2048 and header 152 this
  // gives 474 entries.
  const uint32_t count = uint32_t((length - header) / 4);
  if (count) {
    entries_ = new (std::nothrow) uint32_t[count];
    if (!entries_) {
      ResetVat();
      return 0;
    }
    for (uint32_t k = 0; k < count; k++) entries_[k] = Le32(vat_ + 152 + impl_len + 4 * k);
  }
  count_ = count;
  return 1;
}

// The 64-bit result keeps an entry of 0xFFFFFFFF distinct from -1.
int64_t LnVatReader::GetVatEntry(uint32_t block) const {
  if (block >= count_) return -1;
  return entries_[block];
}

int LnCdrom::FindVrFiles(const char *path, int32_t *start, int32_t *size, LnShortAd *extents,
                         uint32_t *capacity) {
  if (!path) return 0;
  std::string p(path);
  for (char &c : p) c = char(toupper(static_cast<unsigned char>(c)));
  uint32_t vblock;
  // The IFO test must come first: /DVD_RTAV/VR_MANGR.IFO also matches the folder test below and
  // would get block 3.
  if (p.find("VR_MANGR.IFO") != std::string::npos)
    vblock = 4;
  else if (p.find("VR_MOVIE.VRO") != std::string::npos)
    vblock = 3;
  else if (p.find("DVD_RTAV") != std::string::npos && p.find(".VRO") == std::string::npos &&
           p.find(".BUP") == std::string::npos)
    vblock = 3;
  else
    return 0;

  std::vector<LnTrackRecord> tracks;
  if (!ReadTracks(&tracks) || tracks.size() < 2) return 0;
  const LnTrackRecord &t2 = tracks[1];
  // Below sector 256, last - 256 would wrap around.
  if (t2.size == 0 || uint64_t(t2.start) + t2.size - 1 < 256) return 0;
  const uint32_t last = t2.start + t2.size - 1;
  uint8_t *buf = sector_.data();
  if (!buf || sector_.size() < 4096) return 0;
  if (!ReadSectorsRaw(last - 256, buf, 1, 0) || !ReadSectorsRaw(last, buf + 2048, 1, 0)) return 0;
  LnVatReader vat;
  if (!vat.ParseFileEntry(buf + 2048, 2048)) return 0;
  const int64_t fsd = vat.GetVatEntry(0);
  if (fsd < 0) return 0;
  uint32_t ps = 0;
  uint8_t root[16];
  if (!LoadSparablePartition(&ps, root, nullptr, nullptr, buf, uint32_t(fsd))) return 0;
  const int64_t lb = vat.GetVatEntry(vblock);
  if (lb < 0) return 0;
  uint8_t icb[16] = {};
  icb[1] = 0x10; // 4096 bytes
  // The block number is stored little-endian: 0x00012345 becomes 45 23 01 00.
  icb[4] = uint8_t(lb);
  icb[5] = uint8_t(lb >> 8);
  icb[6] = uint8_t(lb >> 16);
  icb[7] = uint8_t(lb >> 24);
  int search = 0;
  uint32_t bytes = 0;
  // The first call gets the byte count, at 8 bytes per descriptor, and the second fills the vector
  // sized from it.
  if (!ReadUdfIcb(ps, nullptr, icb, &bytes, &search, 1, nullptr)) return 0;
  const uint32_t n = bytes / 8;
  std::vector<LnShortAd> ads(n);
  if (n && !ReadUdfIcb(ps, nullptr, icb, ads.data(), &search, 2, nullptr)) return 0;
  if (start) *start = n ? int32_t(ps + ads[0].position) : -1;
  if (size) {
    uint64_t total = 0;
    // The top two bits hold the extent type, so 0x80000800 counts as 2048 bytes.
    for (const LnShortAd &a : ads) total += a.length & 0x3FFFFFFFu;
    *size = int32_t(std::min<uint64_t>(total, 0x7FFFFFFF));
  }
  // Descriptors are copied only if all fit. With room for 4 and 6 found, nothing is copied,
  // *capacity becomes 6 and the result is still 1, so callers must compare.
  if (extents && capacity && n <= *capacity && n) memcpy(extents, ads.data(), n * sizeof(LnShortAd));
  if (capacity && *capacity < n) *capacity = n;
  return 1;
}
