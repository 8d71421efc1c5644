// ISO 9660 and UDF lookups read sector by sector from the drive, with the
// relocations of a UDF sparable partition.
#include "disc/discbytes.h"
#include "disc/lncdrom.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using disc::Le16;
using disc::Le32;
using disc::Le64;

namespace {
constexpr uint32_t kSector = 2048;
// Bounds on sizes that come from the disc: no real table or folder of a
// video disc comes near them, and they keep a damaged disc from asking for
// gigabytes.
constexpr uint32_t kMaxSparingBytes = 56 + 65535 * 8;
constexpr uint32_t kMaxPathTableBytes = 1u << 20;
constexpr uint32_t kMaxDirBytes = 1u << 22;
constexpr uint32_t kMaxDescriptorSectors = 64;
// Ends the walk along continued allocation descriptors when a damaged chain leads back to itself.
constexpr int kMaxExtentHops = 64;

bool IsSep(char c) { return c == '/' || c == '\\'; }

// Empty components vanish, so "/video_ts//a.ifo" gives "video_ts" and "a.ifo", and a path of
// separators alone gives an empty list, which callers have to handle.
std::vector<std::string> SplitPath(const char *p) {
  std::vector<std::string> names;
  std::string cur;
  for (; *p; p++) {
    if (IsSep(*p)) {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) names.push_back(cur);
  return names;
}

// The casts to unsigned char matter: toupper is undefined for negative values, which bytes from
// 0x80 up would be where char is signed.
bool SameText(const char *a, size_t na, const std::string &b) {
  if (na != b.size()) return false;
  for (size_t i = 0; i < na; i++)
    if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// An ISO 9660 identifier names the wanted file when it is the whole name,
// optionally followed by ";version", with the lone "." of a name without
// extension ignored.
bool IsoNameMatches(const uint8_t *id, size_t n, const std::string &want) {
  const char *s = reinterpret_cast<const char *>(id);
  const void *semi = memchr(s, ';', n);
  // "VIDEO_TS.IFO;1" shrinks from 14 to 12 characters here. "README.;1" becomes "README." and then
  // loses its dot below, unless the wanted name ends in a dot itself.
  if (semi) n = size_t(static_cast<const char *>(semi) - s);
  if (n > 0 && s[n - 1] == '.' && (want.empty() || want.back() != '.')) n--;
  return SameText(s, n, want);
}

// Rounds up: 2048 bytes give 1, 2049 give 2 and 0 gives 0. The 64-bit argument keeps the addition
// from wrapping for lengths near 4 GB.
uint32_t Sectors(uint64_t bytes) { return uint32_t((bytes + kSector - 1) / kSector); }
} // namespace

// --- sector reads through the relocation tables -----------------------------

int LnCdrom::ReadSectors(uint32_t a, void *buf, uint32_t n, int streaming) {
  if (reloc_count_ == 0) return ReadSectorsRaw(a, buf, n, streaming);
  uint8_t *out = static_cast<uint8_t *>(buf);
  if (!out) return 0;
  // Splits the request wherever a relocated run of 16 sectors begins or ends. With source 1000
  // mapped to 5000, a read of 40 sectors from 990 becomes 10 sectors at 990, 16 at 5000 and 14 at
  // 1016.
  while (n > 0) {
    uint32_t at = a, chunk = n;
    // The sources are in ascending order, so the first entry whose 16 sectors end beyond a is the
    // nearest one that can touch this request. The sums are 64-bit because a source near the top
    // of the range would wrap.
    uint32_t i = 0;
    while (i < reloc_count_ && !(uint64_t(a) < uint64_t(reloc_src_[i]) + 16)) i++;
    if (i < reloc_count_ && uint64_t(reloc_src_[i]) < uint64_t(a) + n) {
      if (a < reloc_src_[i]) {
        chunk = reloc_src_[i] - a;
      } else {
        chunk = std::min<uint32_t>(n, reloc_src_[i] + 16 - a);
        // A request may begin inside a run: sector 1005 with source 1000 and target 5000 is read
        // at 5005, and at most 11 sectors are left in that run.
        at = reloc_dst_[i] + (a - reloc_src_[i]);
      }
    }
    // One failed piece fails the whole read, although earlier pieces are already in the buffer.
    if (!ReadSectorsRaw(at, out, chunk, streaming)) return 0;
    a += chunk;
    out += size_t(chunk) * kSector;
    n -= chunk;
  }
  return 1;
}

// --- UDF ---------------------------------------------------------------------

int LnCdrom::LoadSparingTable(uint32_t location, uint32_t size, uint32_t part_start) {
  // The table has a 56-byte head, so a smaller size would wrap the subtraction that counts the
  // entries below.
  if (size <= 55 || size > kMaxSparingBytes) return 0;
  const uint32_t n = Sectors(size);
  std::vector<uint8_t> t(size_t(n) * kSector);
  if (!ReadSectorsRaw(location, t.data(), n, 0)) return 0;
  if (memcmp(t.data() + 17, "*UDF Sparing Table", 18) != 0) return 0;
  // Takes the smaller of what the size has room for and what the table claims. A size of 2048 has
  // room for (2048 - 56) / 8 = 249 entries.
  const uint32_t entries = std::min<uint32_t>((size - 56) / 8, Le16(t.data() + 48));
  if (!reloc_src_.Resize(entries) || !reloc_dst_.Resize(entries)) {
    reloc_count_ = 0;
    return 0;
  }
  uint32_t count = 0;
  for (uint32_t k = 0; k < entries; k++) {
    const uint8_t *e = t.data() + 56 + 8 * k;
    const uint32_t orig = Le32(e), mapped = Le32(e + 4);
    // Originals from 0xFFFFFFF0 up are marks for unused or defective entries, not packet
    // addresses, so they must not become sources.
    if (orig >= 0xFFFFFFF0u) continue;
    // The original is relative to the partition and needs its start added; the mapped location is
    // already an absolute sector.
    reloc_src_[count] = part_start + orig;
    reloc_dst_[count] = mapped;
    count++;
  }
  // Stable: an insertion sort keeps entries of one source in table order.
  for (uint32_t k = 1; k < count; k++) {
    // The order is what the search in ReadSectors depends on: it stops at the first entry that
    // ends beyond its address, so an unsorted table would hide nearer entries.
    const uint32_t s = reloc_src_[k], d = reloc_dst_[k];
    uint32_t j = k;
    for (; j > 0 && reloc_src_[j - 1] > s; j--) {
      reloc_src_[j] = reloc_src_[j - 1];
      reloc_dst_[j] = reloc_dst_[j - 1];
    }
    reloc_src_[j] = s;
    reloc_dst_[j] = d;
  }
  // ReadSectors begins to relocate from here on, which is why the count is set after the entries
  // are filled and sorted.
  reloc_count_ = count;
  return 1;
}

// Finds the partition start and the root folder's 16-byte ICB, loading the relocations on the way.
// The anchor comes from the caller or from sector 256. It returns 1 even when no file set
// descriptor turns up, and root_icb16 is then left as it was, so callers clear it beforehand.
int LnCdrom::LoadSparablePartition(uint32_t *part_start, uint8_t *root_icb16, void *, void *,
                                   const uint8_t *anchor, uint32_t fileset_location) {
  uint8_t a[kSector];
  if (anchor) {
    memcpy(a, anchor, kSector);
  } else if (!ReadSectorsRaw(256, a, 1, 0)) {
    return 0;
  }
  if (Le16(a) != 2) return 0;
  uint32_t len = Le32(a + 16), loc = Le32(a + 20);
  // The anchor holds two extents, the main descriptor sequence and its reserve. The reserve is
  // taken when the main one is shorter than 16 sectors; a read error in the main one does not lead
  // to it.
  if (len / kSector < 16) {
    len = Le32(a + 24);
    loc = Le32(a + 28);
    if (len / kSector < 16) return 0;
  }
  const uint32_t count = std::min<uint32_t>(len / kSector, kMaxDescriptorSectors);
  uint32_t pstart = 0, fs_len = kSector, fs_loc = fileset_location;
  bool have_lvd = false, sparable = false;
  uint32_t st_loc = 0, st_size = 0;
  uint8_t s[kSector];
  for (uint32_t k = 0; k < count; k++) {
    if (!ReadSectorsRaw(loc + k, s, 1, 0)) return 0;
    const uint32_t tag = Le16(s);
    if (tag == 5) {
      pstart = Le32(s + 188);
    } else if (tag == 6) {
      have_lvd = true;
      // The top two bits of an extent length hold its type and are masked off. The location that
      // follows is counted from the partition start.
      fs_len = Le32(s + 248) & 0x3FFFFFFFu;
      fs_loc = Le32(s + 252);
      // Accepts the first partition map when it is of type 2, 64 bytes long, names at least one
      // sparing table and carries the sparable identifier. The location and size taken are those
      // for the first table.
      if (s[440] == 2 && s[441] == 64 && s[482] != 0 && memcmp(s + 445, "*UDF Sparable Partition", 23) == 0) {
        sparable = true;
        st_loc = Le32(s + 488);
        st_size = Le32(s + 484);
      }
    } else if (tag == 8) {
      break;
    }
  }
  // The sparing table is read once the whole sequence is known: its sources
  // are relative to the partition, whose descriptor may follow the logical
  // volume descriptor.
  if (sparable && reloc_count_ == 0) LoadSparingTable(st_loc, st_size, pstart);
  if (!have_lvd) fs_loc = fileset_location;
  if (part_start) *part_start = pstart;
  const uint32_t fs_sectors = std::min<uint32_t>(std::max<uint32_t>(Sectors(fs_len), 1), kMaxDescriptorSectors);
  for (uint32_t k = 0; k < fs_sectors; k++) {
    // Read through the relocations, as this lies inside the partition, whereas the volume
    // descriptors above are read raw. The table therefore has to be loaded before this loop.
    if (!ReadSectors(pstart + fs_loc + k, s, 1, 0)) break;
    const uint32_t tag = Le16(s);
    if (tag == 8) break;
    if (tag == 256) {
      if (root_icb16) memcpy(root_icb16, s + 400, 16);
      break;
    }
  }
  return 1;
}

// The value of *search on entry picks the job. Zero describes the entry itself: mode 1 writes the
// byte size of its descriptor list, mode 2 the list, and another mode a pair of length and
// partition-relative block. Nonzero looks name up in the folder; on a match out gets the 16-byte
// ICB, and *search becomes 1 for a folder or 0 for a file.
int LnCdrom::ReadUdfIcb(uint32_t part_start, const char *name, const uint8_t *icb16, void *out, int *search,
                        int mode, uint8_t *file_type) {
  if (!icb16 || !search) return 0;
  const uint32_t icb_len = Le32(icb16) & 0x3FFFFFFFu, lbn = Le32(icb16 + 4);
  const uint32_t n = std::min<uint32_t>(std::max<uint32_t>(Sectors(icb_len), 1), 2);
  std::vector<uint8_t> fe(size_t(n) * kSector);
  if (!ReadSectors(part_start + lbn, fe.data(), n, 0)) return 0;
  const uint32_t tag = Le16(fe.data());
  // Tag 261 is a file entry and 266 an extended one, whose later fields lie further on: the
  // descriptor area starts at 216 instead of 176.
  if (tag != 261 && tag != 266) return 0;
  if (file_type) *file_type = fe[27];
  const bool efe = tag == 266;
  const uint64_t info_len = Le64(fe.data() + 56);
  const uint64_t recorded = Le64(fe.data() + (efe ? 72 : 64));
  const uint32_t ea_len = Le32(fe.data() + (efe ? 208 : 168));
  const uint32_t ad_len = Le32(fe.data() + (efe ? 212 : 172));
  const size_t base = efe ? 216 : 176;
  // Both lengths come from the disc. The 64-bit sum cannot wrap, and the check keeps the
  // descriptors inside the first sector, so the reads below stay in the buffer.
  if (uint64_t(base) + ea_len + ad_len > kSector) return 0;
  const uint8_t *ad = fe.data() + base + ea_len;
  const uint32_t ad_type = Le16(fe.data() + 34) & 7;
  const size_t ad_size = ad_type == 1 ? 16 : 8;
  (void)recorded;

  if (*search == 0) {
    if (mode == 1 || mode == 2) {
      std::vector<LnShortAd> list;
      std::vector<uint8_t> ext(kSector);
      const uint8_t *p = ad;
      uint32_t len = ad_len;
      // Types 0 and 1 are short and long descriptors of 8 and 16 bytes. Data embedded in the entry
      // has no descriptors, so the list stays empty and its size is 0.
      for (int hop = 0; ad_type <= 1 && hop < kMaxExtentHops; hop++) {
        const uint32_t count = len / uint32_t(ad_size);
        bool follow = false;
        uint32_t next = 0;
        for (uint32_t k = 0; k < count; k++) {
          const uint32_t l = Le32(p + k * ad_size), pos = Le32(p + k * ad_size + 4);
          if ((l & 0x3FFFFFFFu) == 0) break;
          // An extent of type 3 in the last slot points to a further block of descriptors: with
          // ad_len 16 and short descriptors, a second length of 0xC0000800 continues the list at
          // its position.
          if (k + 1 == count && (l >> 30) == 3) {
            follow = true;
            next = pos;
            break;
          }
          // The length is stored with its type bits, so users of the list must mask the top two.
          list.push_back({l, pos});
        }
        if (!follow) break;
        if (!ReadSectors(part_start + next, ext.data(), 1, 0)) return 0;
        // The continuation block has a 24-byte head with the length of its descriptors at 20. The
        // clamp to 2024 keeps a bad length inside the sector.
        len = std::min<uint32_t>(Le32(ext.data() + 20), kSector - 24);
        p = ext.data() + 24;
      }
      if (mode == 2) {
        // Nothing here knows the capacity of out. It must have the size that mode 1 reports, and
        // both modes share the same walk, so the two agree.
        if (out && !list.empty()) memcpy(out, list.data(), list.size() * sizeof(LnShortAd));
      } else if (out) {
        *static_cast<uint32_t *>(out) = uint32_t(list.size() * sizeof(LnShortAd));
      }
      return 1;
    }
    // The extent of the data: the first descriptor's position and the
    // file's length in bytes. A file held inside its entry lies at the
    // entry's own block.
    uint32_t pos = lbn;
    if (ad_type <= 1 && ad_len >= ad_size) pos = Le32(ad + 4);
    // The caller takes the length as a signed 32-bit number, so a 3 GB file is reported as
    // 2147483647 instead of turning negative.
    uint32_t pair[2] = {uint32_t(std::min<uint64_t>(info_len, 0x7FFFFFFFu)), pos};
    if (out) memcpy(out, pair, sizeof pair);
    return 1;
  }

  // Look the name up among this folder's file identifiers.
  if (!name) return 0;
  std::vector<uint8_t> dir;
  const uint8_t *d = nullptr;
  size_t dlen = 0;
  // The entry's own flags say where the identifiers are; guessing from the
  // first bytes would take a descriptor whose length ends in 0x0101 for an
  // identifier.
  const bool embedded = ad_type == 3;
  if (embedded) {
    d = ad;
    dlen = size_t(std::min<uint64_t>(info_len, ad_len));
  } else {
    if (ad_len < ad_size) return 0;
    const uint32_t l = Le32(ad) & 0x3FFFFFFFu, pos = Le32(ad + 4);
    // An information length of 0 falls back to the extent's own length, and the cap bounds the
    // allocation that follows.
    const uint64_t want = std::min<uint64_t>(std::min<uint64_t>(l, info_len ? info_len : l), kMaxDirBytes);
    const uint32_t ns = Sectors(want);
    if (ns == 0) return 0;
    dir.resize(size_t(ns) * kSector);
    if (!ReadSectors(part_start + pos, dir.data(), ns, 0)) return 0;
    d = dir.data();
    dlen = size_t(want);
  }
  const std::string wanted(name);
  size_t o = 0;
  while (o + 38 <= dlen) {
    const uint8_t *f = d + o;
    if (Le16(f) != 257) return 0;
    const uint32_t l_fi = f[19], l_iu = Le16(f + 36);
    // The name and the implementation-use area have lengths from the disc, so both must fit in the
    // data before either is touched.
    if (o + 38 + l_iu + l_fi > dlen) return 0;
    const bool deleted = (f[18] & 0x04) != 0;
    const uint32_t icb_length = Le32(f + 20) & 0x3FFFFFFFu;
    // Passes over deleted entries, entries without an ICB, and the parent entry, which has no
    // name. It also ensures that id[0] exists.
    if (!deleted && icb_length != 0 && l_fi > 0) {
      const uint8_t *id = f + 38 + l_iu;
      std::string got;
      if (id[0] == 16) {
        // Names with compression code 16 use two bytes per character, high byte first, and the low
        // byte is kept. A field of 17 bytes gives 8 characters.
        for (uint32_t k = 0; k < (l_fi - 1) / 2; k++) got += char(id[1 + 2 * k + 1]);
      } else {
        got.assign(reinterpret_cast<const char *>(id + 1), l_fi - 1);
      }
      if (SameText(got.data(), got.size(), wanted)) {
        *search = (f[18] >> 1) & 1;
        if (out) memcpy(out, f + 20, 16);
        return 1;
      }
    }
    // Identifiers are padded to a multiple of 4: with no implementation-use area and a 9-byte
    // name, 47 bytes advance the offset by 48.
    o += (38 + l_iu + l_fi + 3) & ~size_t(3);
  }
  return 0;
}

// icb16 goes in as the root folder's ICB and comes out as that of the last name found. The result
// is -1 for a folder, 1 for a file and 0 for failure; a path without names is the root itself and
// gives -1.
int LnCdrom::WalkUdfPath(const char *path, uint32_t part_start, uint8_t *icb16, void *) {
  if (!path || !icb16) return 0;
  int folder = 1;
  for (const std::string &name : SplitPath(path)) {
    int search = 1;
    uint8_t next[16];
    if (!ReadUdfIcb(part_start, name.c_str(), icb16, next, &search, 0, nullptr)) return 0;
    memcpy(icb16, next, 16);
    folder = search;
  }
  return folder ? -1 : 1;
}

int LnCdrom::GetUdfExtent(const char *path, int32_t *start, int32_t *size) {
  uint32_t ps = 0;
  uint8_t icb[16] = {};
  if (!LoadSparablePartition(&ps, icb, nullptr, nullptr, nullptr, 0)) return 0;
  const int r = WalkUdfPath(path, ps, icb, nullptr);
  if (r == 0) return 0;
  // A start and size of -1 mark a folder. FindIso uses the same marks, and FolderExists tests for
  // them.
  if (r < 0) {
    if (start) *start = -1;
    if (size) *size = -1;
    return 1;
  }
  int search = 0;
  uint32_t pair[2];
  if (!ReadUdfIcb(ps, nullptr, icb, pair, &search, 0, nullptr)) return 0;
  if (start) *start = int32_t(ps + pair[1]);
  if (size) *size = int32_t(pair[0]);
  return 1;
}

// Gives the byte count that the buffer for GetUdfAllocation must have, so call it first. The count
// is cleared at the start and stays 0 on failure; a folder counts as failure.
int LnCdrom::GetUdfAllocationSize(const char *path, uint32_t *bytes, uint8_t *file_type) {
  if (bytes) *bytes = 0;
  uint32_t ps = 0;
  uint8_t icb[16] = {};
  if (!LoadSparablePartition(&ps, icb, nullptr, nullptr, nullptr, 0)) return 0;
  if (WalkUdfPath(path, ps, icb, nullptr) != 1) return 0;
  int search = 0;
  return ReadUdfIcb(ps, nullptr, icb, bytes, &search, 1, file_type);
}

int LnCdrom::GetUdfAllocation(const char *path, LnShortAd *out) {
  uint32_t ps = 0;
  uint8_t icb[16] = {};
  if (!LoadSparablePartition(&ps, icb, nullptr, nullptr, nullptr, 0)) return 0;
  if (WalkUdfPath(path, ps, icb, nullptr) != 1) return 0;
  int search = 0;
  return ReadUdfIcb(ps, nullptr, icb, out, &search, 2, nullptr);
}

// --- ISO 9660 ----------------------------------------------------------------

int LnCdrom::ReadIsoSectorRetried(uint32_t lba, uint8_t *buf) {
  // The added 1 guarantees a first attempt when the retry setting is 0.
  const uint32_t tries = MaxReadTries() + 1;
  for (uint32_t k = 0; k < tries; k++)
    if (ReadSectors(lba, buf, 1, 0)) return 1;
  return 0;
}

// Folders are resolved through the path table alone, without reading their directories; the
// directory of the last folder is then scanned for the file. A folder name longer than 8
// characters is refused before any read.
int LnCdrom::FindIso(const uint8_t *pvd, const char *path, bool want_folder, int32_t *start, int32_t *size) {
  const std::vector<std::string> names = SplitPath(path);
  if (names.empty()) return 0;
  const size_t folders = want_folder ? names.size() : names.size() - 1;
  for (size_t k = 0; k < folders; k++)
    if (names[k].size() > 8) return 0;

  const uint32_t pt_size = Le32(pvd + 132), pt_loc = Le32(pvd + 140);
  if (pt_size == 0 || pt_size > kMaxPathTableBytes) return 0;
  const uint32_t pt_sectors = Sectors(pt_size);
  std::vector<uint8_t> pt(size_t(pt_sectors) * kSector);
  if (!ReadSectors(pt_loc, pt.data(), pt_sectors, 0)) return 0;

  struct Rec {
    uint32_t extent, parent;
    const uint8_t *name;
    uint32_t len;
  };
  std::vector<Rec> recs;
  for (size_t o = 0; o + 8 <= pt_size;) {
    const uint32_t l = pt[o];
    if (l == 0 || o + 8 + l > pt_size) break;
    recs.push_back({Le32(&pt[o + 2]), Le16(&pt[o + 6]), &pt[o + 8], l});
    // A record is 8 bytes plus its name, padded to an even length: names of 7 and 8 characters
    // both take 16 bytes.
    o += 8 + l + (l & 1);
  }
  if (recs.empty()) return 0;
  size_t cur = 0; // the root is record 1
  for (size_t k = 0; k < folders; k++) {
    // Parent numbers in the table count from 1, so children of index cur carry cur + 1. The search
    // can start at cur because the table lists a folder before its children.
    size_t i = cur;
    for (; i < recs.size(); i++)
      if (recs[i].parent == cur + 1 &&
          SameText(reinterpret_cast<const char *>(recs[i].name), recs[i].len, names[k]))
        break;
    if (i == recs.size()) return 0;
    cur = i;
  }
  if (want_folder) {
    if (start) *start = -1;
    if (size) *size = -1;
    return 1;
  }

  const std::string &last = names.back();
  uint8_t buf[kSector];
  const uint32_t dir = recs[cur].extent;
  if (!ReadIsoSectorRetried(dir, buf)) return 0;
  // The folder's own record (".") gives the extent's length; the scan ends
  // there.
  if (buf[0] < 34) return 0;
  const uint32_t dir_size = std::min<uint32_t>(Le32(buf + 10), kMaxDirBytes);
  const uint32_t vsn_bits = Le16(buf + 28);
  uint32_t sector = 0, off = 0;
  while (uint64_t(sector) * kSector + off < dir_size) {
    const uint32_t len = buf[off];
    // Directory records do not cross sectors, so a zero length means that the rest of this sector
    // is padding and the scan goes on in the next one.
    if (len == 0) {
      sector++;
      off = 0;
      if (uint64_t(sector) * kSector >= dir_size) break;
      if (!ReadIsoSectorRetried(dir + sector, buf)) return 0;
      continue;
    }
    if (off + 33 > kSector) return 0;
    const uint32_t id_len = buf[off + 32];
    if (len < 33 + id_len || off + len > kSector) return 0;
    // Stops at a record whose volume number has a bit that the folder's own lacks: own number 1
    // and record number 2 leave 2, and the lookup fails.
    if (Le16(buf + off + 28) & ~vsn_bits) return 0;
    if (IsoNameMatches(buf + off + 33, id_len, last)) {
      if (buf[off + 25] & 0x02) {
        if (start) *start = -1;
        if (size) *size = -1;
      } else {
        if (start) *start = int32_t(Le32(buf + off + 2));
        if (size) *size = int32_t(Le32(buf + off + 10));
      }
      return 1;
    }
    off += len;
    if (off >= kSector) {
      sector++;
      off -= kSector;
      if (uint64_t(sector) * kSector >= dir_size) break;
      if (!ReadIsoSectorRetried(dir + sector, buf)) return 0;
    }
  }
  return 0;
}

// Looks for the UDF mark in sectors 17 to 31 and remembers the answer, so later calls cost no
// reads while probe_done_ stays set. Four characters are compared, which covers both NSR02 and
// NSR03.
bool LnCdrom::UdfPresent() {
  if (!probe_done_) {
    udf_present_ = 0;
    uint8_t s[kSector];
    for (uint32_t k = 17; k <= 31; k++)
      if (ReadSectorsRaw(k, s, 1, 0) && memcmp(s + 1, "NSR0", 4) == 0) {
        udf_present_ = 1;
        break;
      }
    probe_done_ = 1;
  }
  return udf_present_ != 0;
}

int LnCdrom::FindFile(const char *path, int32_t *start, int32_t *size) {
  if (!path || !Inquiry(path[0])) return 0;
  const size_t fl = strlen(folder_);
  // Turns a path below the mount folder into a path on the disc. The test of the next character
  // keeps "/mnt/dvd" from being cut off "/mnt/dvd2/a".
  if (fl && strncmp(path, folder_, fl) == 0 && (path[fl] == 0 || IsSep(path[fl]))) path += fl;
  if (IsSep(*path)) path++;
  if (!*path) return 0;
  const size_t pl = strlen(path);
  const bool want_folder = IsSep(path[pl - 1]);
  if (SplitPath(path).empty()) return 0;

  uint8_t pvd[kSector];
  if (!ReadSectorsRaw(16, pvd, 1, 0)) return 0;
  const bool iso = memcmp(pvd + 1, "CD001", 5) == 0;
  // On a disc with both file systems UDF is asked first, and ISO 9660 serves as the fallback when
  // the name is not found there. Without an ISO volume the UDF answer is final.
  if (!iso || UdfPresent()) {
    int32_t s = 0, z = 0;
    int r = GetUdfExtent((std::string("/") + path).c_str(), &s, &z);
    if (r == 1 && want_folder && s != -1) r = 0; // a file where a folder was asked for
    if (r == 0 && !want_folder) r = FindVrFiles(path, &s, &z, nullptr, nullptr);
    if (r == 1) {
      if (start) *start = s;
      if (size) *size = z;
      return 1;
    }
    if (!iso) return r;
  }
  return FindIso(pvd, path, want_folder, start, size);
}

int LnCdrom::FolderExists(const char *path) {
  int32_t s = 0, z = 0;
  // The size is no help here; the start of -1 is what tells a folder from a file.
  return FindFile(path, &s, &z) == 1 && s == -1 ? 1 : 0;
}

// Returns 0 when nothing is found and -1 for a folder or in mode 2, so a usable start is greater
// than 0.
int32_t LnCdrom::GetFileStart(const char *path) {
  if (mode_ == 2) return -1;
  int32_t s = 0, z = 0;
  return FindFile(path, &s, &z) ? s : 0;
}

int32_t LnCdrom::GetFileSize(const char *path) {
  int32_t s = 0, z = 0;
  return FindFile(path, &s, &z) ? z : 0;
}

// --- volume identification ---------------------------------------------------

namespace {
// Copies a volume name by the capacity rule: the 32-byte identifier, and
// the 128-byte set identifier behind it when there is room for both; the
// text is always terminated inside the capacity.
void PutVolumeName(char *name, size_t cap, const char *id32, const char *set128) {
  if (!name || cap == 0) return;
  memset(name, 0, cap);
  if (cap >= 160) {
    memcpy(name, id32, 32);
    // A capacity of 160 leaves room for 127 characters of the set identifier, and the last byte
    // keeps the NUL from the memset.
    memcpy(name + 32, set128, std::min<size_t>(128, cap - 1 - 32));
  } else {
    memcpy(name, id32, std::min<size_t>(32, cap - 1));
  }
}

// UDF d-string of n bytes (compression byte, characters, length byte) as
// plain text of n bytes, padded with NULs.
void DString(const uint8_t *d, size_t n, char *out) {
  memset(out, 0, n);
  size_t len = d[n - 1];
  // The length counts the compression byte, so 9 means 8 single-byte characters. A length that is
  // zero or beyond the field gives empty text, and the accepted ones leave at least the last two
  // bytes of out as NUL.
  if (len == 0 || len > n - 1) return;
  size_t o = 0;
  if (d[0] == 16) {
    for (size_t k = 1; k + 1 < len && k + 1 < n; k += 2) out[o++] = char(d[k + 1]);
  } else if (d[0] == 8) {
    for (size_t k = 1; k < len; k++) out[o++] = char(d[k]);
  }
}
} // namespace

int LnCdrom::ReadPrimaryVolume(uint8_t *s) {
  // Most writers put the sequence at sector 32; otherwise the anchor says
  // where it is.
  if (ReadSectorsRaw(32, s, 1, 0) && Le16(s) == 1) return 1;
  uint8_t a[kSector];
  if (!ReadSectorsRaw(256, a, 1, 0) || Le16(a) != 2) return 0;
  const uint32_t loc = Le32(a + 20);
  const uint32_t n = std::min<uint32_t>(Le32(a + 16) / kSector, kMaxDescriptorSectors);
  for (uint32_t k = 0; k < n; k++) {
    if (!ReadSectorsRaw(loc + k, s, 1, 0)) return 0;
    if (Le16(s) == 1) return 1;
    if (Le16(s) == 8) break;
  }
  return 0;
}

// The name is written before the date capacity is checked, so a result of 0 can come with a filled
// name. That check applies even when date is null: 17 bytes are needed for ISO 9660 and 12 for
// UDF.
int LnCdrom::GetVolumeInfo(const char *folder, char *name, size_t name_cap, uint32_t *counter, void *, void *,
                           char *date, size_t date_cap) {
  uint8_t s[kSector];
  if (!ReadSectorsRaw(16, s, 1, 0)) return 0;
  if (memcmp(s + 1, "CD001", 5) == 0) {
    PutVolumeName(name, name_cap, reinterpret_cast<const char *>(s + 40), reinterpret_cast<const char *>(s + 190));
    if (date_cap < 17) return 0;
    // Copies the 17 raw bytes without a terminator. The UDF branch copies a 12-byte binary
    // timestamp instead, so the two results cannot be parsed alike.
    if (date) memcpy(date, s + 813, 17);
  } else {
    bool nsr = false;
    for (uint32_t k = 17; k <= 31 && !nsr; k++)
      nsr = ReadSectorsRaw(k, s, 1, 0) && memcmp(s + 1, "NSR0", 4) == 0;
    if (!nsr || !ReadPrimaryVolume(s)) return 0;
    char id[32], set[128];
    DString(s + 24, 32, id);
    DString(s + 72, 128, set);
    PutVolumeName(name, name_cap, id, set);
    if (date_cap < 12) return 0;
    if (date) memcpy(date, s + 376, 12);
  }
  if (folder && counter) {
    static const char *const kIfo[] = {"%s/video_ts/video_ts.ifo", "%s/VIDEO_TS/video_ts.ifo",
                                       "%s/video_ts/VIDEO_TS.IFO", "%s/VIDEO_TS/VIDEO_TS.IFO"};
    for (const char *fmt : kIfo) {
      char p[512];
      snprintf(p, sizeof p, fmt, folder);
      if (FILE *f = fopen(p, "rb")) {
        if (fseek(f, 41, SEEK_SET) == 0) {
          const int c = fgetc(f);
          // Adds to the caller's value rather than replacing it, so the counter must be
          // initialised before the call. The first spelling that opens ends the search, even if
          // its byte cannot be read.
          if (c != EOF) *counter += uint32_t(c);
        }
        fclose(f);
        break;
      }
    }
  }
  return 1;
}
