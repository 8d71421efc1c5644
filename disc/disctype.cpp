// What kind of video disc is in the drive or the mount folder.
#include "LIBLINUX/windows.h"
#include "disc/discbytes.h"
#include "disc/lncdrom.h"
#include "platform/deviceio.h"
#include "platform/dprint.h"

#include <cstdio>
#include <cstring>
#include <linux/cdrom.h>
#include <sys/stat.h>
#include <vector>

using disc::Be32;

namespace {
bool LocalFolder(const char *base, const char *sub) {
  char p[256];
  snprintf(p, sizeof p, "%s/%s", base, sub);
  struct stat st;
  return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// Compared over its 12 characters, without the terminating NUL, against the first bytes of a
// 16-sector read.
const char kSignature[] = "DVDV-TMPVMGI";
} // namespace

bool LnCdrom::IsRsat(const uint8_t *p) { return p && memcmp(p, "RSAT", 4) == 0; }

// t must hold 32768 bytes, 16 sectors of 2048, the same amount that FindRsat copies out, so one
// buffer serves both.
void LnCdrom::DefaultRsat(uint8_t *t) {
  memset(t, 0, 32768);
  memcpy(t, "RSAT", 4);
  t[6] = 0xFF;
  t[7] = 0xFF;
  t[8] = 0x01;
  t[16] = 0x80;
  t[17] = 0x00;
  t[18] = 0x0F;
  t[19] = 0x80;
}

// A return of 1 does not mean that the drive answered: a null kind is the one case that gives 0,
// and when both drive commands fail, kind and status are 0. Callers therefore test the kind bits.
int LnCdrom::GetDiscKind(uint32_t *kind, uint32_t *status) {
  if (!kind) return 0;
  *kind = 0;
  uint8_t d[512];
  if (GetConfiguration(0, 0x800, d)) {
    switch (d[7]) {
    case 0x08: *kind = DISC_KIND_CDROM; break;
    case 0x09: *kind = DISC_KIND_CDR; break;
    case 0x0A: *kind = DISC_KIND_CDRW; break;
    case 0x10: *kind = DISC_KIND_DVDROM; break;
    case 0x11: *kind = DISC_KIND_DVDR; break;
    case 0x12: *kind = DISC_KIND_DVDRAM; break;
    case 0x13:
    case 0x14: *kind = DISC_KIND_DVDRW; break;
    case 0x1A: *kind = DISC_KIND_DVDPRW; break;
    case 0x1B: *kind = DISC_KIND_DVDPR; break;
    default: break;
    }
  }
  uint32_t st = 0;
  if (ReadDiscInformation(0x800, d)) {
    st = d[2] & 3;
    // Used when the profile gave no kind. With d[2] = 0x11 the status is 1 and bit 0x10 is set, so
    // the kind becomes 4.
    if (*kind == 0) *kind = st == 0 ? 2 : (d[2] & 0x10) ? 4 : 1;
  }
  if (status) *status = st;
  return 1;
}

// Answers 0x20 for a disc that carries the signature and 0xFC for everything else, read errors
// included. It does not return 0, so compare with 0x20.
int LnCdrom::IsUnfinalizedDvdVideo(char) {
  if (!letter_) return 0xFC;
  uint32_t kind = 0, status = 0;
  if (!GetDiscKind(&kind, &status) || !(kind & (DISC_KIND_DVDR | DISC_KIND_DVDRW))) return 0xFC;
  std::vector<LnTrackRecord> tracks;
  if (!ReadTracks(&tracks)) return 0xFC;
  std::vector<uint8_t> buf(16 * 2048);
  auto signed_at = [&](uint32_t lba) {
    return ReadSectors(lba, buf.data(), 16, 0) && memcmp(buf.data(), kSignature, 12) == 0;
  };
  if (!(kind & DISC_KIND_DVDR)) {
    if (signed_at(0x300) || signed_at(0x2C0)) return 0x20;
    return 0xFC;
  }
  const size_t n = tracks.size();
  // The track indexing below needs n - 3 to be valid, so short lists are settled here: just two
  // tracks with the second one's next writable sector at 0x3000 are accepted.
  if (n < 4) return n == 2 && tracks[1].next_writable == 0x3000 ? 0x20 : 0xFC;
  const LnTrackRecord &a = tracks[n - 3], &b = tracks[n - 2];
  // Looks at the last 16 sectors of the track: start 1000 and size 160 give sector 1144. The first
  // test keeps the unsigned subtraction from wrapping.
  if (a.start + a.size >= 16 && signed_at(a.start + a.size - 16)) return 0x20;
  if (signed_at(b.start)) return 0x20;
  return 0xFC;
}

// A result of 1 means either that a block was found and copied to out, or that a DVD+R does not
// have two tracks, in which case out is untouched. No drive letter gives 0xFC, which is nonzero
// too.
int LnCdrom::FindRsat(char, uint8_t *out) {
  if (!letter_) return 0xFC;
  uint32_t kind = 0, status = 0;
  if (!GetDiscKind(&kind, &status)) return 0;
  if (!(kind & DISC_KIND_DVDPR)) return 0;
  std::vector<LnTrackRecord> tracks;
  if (!ReadTracks(&tracks)) return 0;
  if (tracks.size() != 2) return 1;
  uint32_t blocking = GetBlockingFactor();
  // With a step of 0 the three candidates would all be the next writable sector itself.
  if (blocking == 0) blocking = 16;
  std::vector<uint8_t> buf(16 * 2048);
  for (uint32_t k = 1; k <= 3; k++) {
    // Steps back from the write position: next writable 5000 and blocking 16 try 4984, 4968 and
    // 4952. The product is 64 bits wide and is checked before the subtraction, so neither can
    // wrap.
    const uint64_t back = uint64_t(k) * blocking;
    if (back > tracks[1].next_writable) break;
    const uint32_t cand = tracks[1].next_writable - uint32_t(back);
    if (cand <= tracks[1].start) continue;
    if (ReadSectors(cand, buf.data(), 16, 0) && IsRsat(buf.data())) {
      if (out) memcpy(out, buf.data(), 32768);
      return 1;
    }
  }
  return 0;
}

int LnCdrom::GetDiscType(const char *path) {
  const char letter = path ? path[0] : 0;
  if (mode_ == 2) {
    if (LocalFolder(folder_, "video_ts")) return DISC_TYPE_FOLDER_DVD;
    if (LocalFolder(folder_, "dvd_rtav")) return DISC_TYPE_FOLDER_VR;
    return DISC_TYPE_UNKNOWN;
  }
  DPrint("GetDiscType\n");
  std::vector<uint8_t> rsat(32768);
  DefaultRsat(rsat.data());
  bool ready = false;
  // A drive that is still spinning up gets five polls with 50 ms after each failure, 250 ms of
  // sleep in all.
  for (int k = 0; k < 5 && !ready; k++) {
    ready = GetDriveStatus(letter) == 1;
    if (!ready) Sleep(50);
  }
  if (!ready) return DISC_TYPE_NO_DISC;
  const int status = Dev().ioctl(fd_, CDROM_DISC_STATUS, nullptr);
  if (status == CDS_AUDIO || status == CDS_MIXED)
    return FolderExists("/mpegav") || FolderExists("/segment") ? DISC_TYPE_VCD : DISC_TYPE_CDDA;
  if (status != CDS_NO_INFO && status != CDS_DATA_1) return DISC_TYPE_UNKNOWN;
  auto dvd_video = [&] { return FolderExists("/video_ts") || FolderExists("/VIDEO_TS"); };
  if (ReadPhysicalFormat() == 1) {
    uint32_t kind = 0, st = 0;
    GetDiscKind(&kind, &st);
    if (st == 0) return DISC_TYPE_BLANK;
    // These tests come before the folder lookups because such a disc may show a DVD folder as
    // well. Status 2 skips them.
    if (st == 1 || st == 3) {
      if (IsUnfinalizedDvdVideo(letter) == 0x20) {
        DPrint("DISC_TYPE_DVD_UNFINALIZE\n");
        return DISC_TYPE_DVD_UNFINALIZE;
      }
      if (FindRsat(letter, rsat.data()) != 0) {
        DPrint("DISC_TYPE_DVD_UNFINALIZE_DVDPR\n");
        return DISC_TYPE_DVD_UNFINALIZE_DVDPR;
      }
    }
    if (dvd_video()) {
      DPrint("DISC_TYPE_DVD\n");
      return DISC_TYPE_DVD;
    }
    if (FolderExists("/dvd_rtav") || FolderExists("/DVD_RTAV")) {
      DPrint("DISC_TYPE_VR\n");
      return DISC_TYPE_VR;
    }
  }
  if (FolderExists("/mpegav") || FolderExists("/segment") || FolderExists("/svcd")) return DISC_TYPE_VCD;
  if (dvd_video()) {
    DPrint("DISC_TYPE_DVD\n");
    return DISC_TYPE_DVD;
  }
  return DISC_TYPE_DATA;
}

int LnCdrom::IsPlayableDisc(const char *path, int letter_flag) {
  if (!path || !*path) path = GetFolder();
  int type;
  if (letter_flag == 0) {
    type = GetDiscType(path);
  } else {
    const char one[2] = {path[0], 0};
    type = GetDiscType(one);
  }
  // The cases are the numeric values of the DISC_TYPE constants, so a new type counts as
  // unplayable until its number is added here.
  switch (type) {
  case 0: case 1: case 2: case 6: case 7: case 8: case 9: case 10: case 12: return 1;
  default: return 0;
  }
}
