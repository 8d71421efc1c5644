// The drive object, its settings, and the drive commands it sends through
// the cdrom driver's packet request.
#include "disc/lncdrom.h"

#include "LIBLINUX/registry.h"
#include "LIBLINUX/windows.h"
#include "disc/discbytes.h"
#include "platform/cpucheck.h"
#include "platform/deviceio.h"
#include "platform/dprint.h"
#include "platform/settings.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>

using disc::Be16;
using disc::Be32;
using disc::PutBe16;
using disc::PutBe32;

#if defined(__i386__)
// The packet record is the kernel's: its layout on the system's own target.
static_assert(sizeof(cdrom_generic_command) == 44, "cdrom_generic_command layout");
static_assert(offsetof(cdrom_generic_command, buffer) == 12 && offsetof(cdrom_generic_command, buflen) == 16 &&
                  offsetof(cdrom_generic_command, stat) == 20 && offsetof(cdrom_generic_command, sense) == 24 &&
                  offsetof(cdrom_generic_command, data_direction) == 28 &&
                  offsetof(cdrom_generic_command, quiet) == 32 && offsetof(cdrom_generic_command, timeout) == 36,
              "cdrom_generic_command fields");
#endif

namespace {
// A runaway setting must not turn a bad sector into an endless walk.
constexpr uint32_t kMaxReadTriesCap = 64;
// Shared by all LnCdrom objects: each constructor stores the setting anew, and the atomic lets
// MaxReadTries run on another thread meanwhile.
std::atomic<uint32_t> g_max_read_tries{3};

// Copies at most cap - 1 bytes of text and terminates it.
void CopyText(char *dst, size_t cap, const char *src) {
  // A cap of 32 takes at most 31 characters. A null src gives an empty string, and cap must be at
  // least 1 because the terminator is written in any case.
  size_t n = 0;
  if (src)
    while (n + 1 < cap && src[n]) {
      dst[n] = src[n];
      n++;
    }
  dst[n] = 0;
}

const char *ErrorText() { return strerror(errno); }
} // namespace

uint32_t LnCdrom::MaxReadTries() { return g_max_read_tries.load(); }

LnCdrom::LnCdrom()
    : fd_(-1), atapi_(nullptr), letter_(0), mode_(2), rsat_(nullptr), reloc_count_(0), probe_done_(0),
      udf_present_(0) {
  SelectCopyRoutine();
  sector_.Resize(4096);
  folder_[0] = 0;
  device_[0] = 0;

  uint32_t tries = GetSettingDWORD("MAXREADTRIES", 3);
  // A setting of 100 is stored as 64; 0 passes through unchanged.
  g_max_read_tries.store(tries > kMaxReadTriesCap ? kMaxReadTriesCap : tries);

  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Corvanthel\\Pelmar", 0, 0, &key) == ERROR_SUCCESS) {
    char text[32];
    DWORD size = sizeof text;
    if (RegQueryValueEx(key, "CDROMFOLDER", nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size) ==
        ERROR_SUCCESS) {
      // A registry string may be stored without its terminator; the forced zero keeps CopyText
      // from running past the array.
      text[sizeof text - 1] = 0;
      CopyText(folder_, sizeof folder_, text);
    }
    // The first query replaced size with the length it found, so the full capacity is set again.
    size = sizeof text;
    if (RegQueryValueEx(key, "CDROMDEVICE", nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size) ==
        ERROR_SUCCESS) {
      text[sizeof text - 1] = 0;
      CopyText(device_, sizeof device_, text);
    }
    RegCloseKey(key);
  }
  // Defaults fill only what the registry left empty; the environment variables below override
  // both.
  if (!folder_[0]) CopyText(folder_, sizeof folder_, "/mnt/cdrom");
  if (!device_[0]) CopyText(device_, sizeof device_, "/dev/cdrom");

  // Folder mode never opens a device: fd_ stays -1, and Packet then fails each command without an
  // ioctl.
  if (const char *f = getenv("CDROMFOLDER")) {
    CopyText(folder_, sizeof folder_, f);
    mode_ = 2;
    return;
  }
  if (const char *d = getenv("CDROMDEVICE")) CopyText(device_, sizeof device_, d);
  // O_NONBLOCK lets the open succeed with no disc in the drive.
  fd_ = Dev().open(device_, O_RDONLY | O_NONBLOCK, 0);
  if (fd_ < 0) {
    DPrint("%s Open Error:%s\n", device_, ErrorText());
    DPrint("Check if your device has right permission\n");
    fd_ = -1;
  }
  uint8_t cmd[12] = {0x12, 0, 0, 0, 0x60};
  uint8_t data[96];
  // An INQUIRY serves as the probe. After a failed open Packet returns 0, giving mode 2; a drive
  // that opens but does not answer also gives mode 2, with fd_ left open.
  mode_ = Packet(cmd, data, sizeof data, CGC_DATA_READ) ? 1 : 2;
  probe_done_ = 0;
  udf_present_ = 0;
}

LnCdrom::~LnCdrom() {
  letter_ = 0;
  if (fd_ >= 0) Dev().close(fd_);
  fd_ = -1;
  probe_done_ = 0;
  udf_present_ = 0;
}

int LnCdrom::ClearRelocations() {
  reloc_count_ = 0;
  return 1;
}

int LnCdrom::Packet(const uint8_t cmd[12], void *buf, uint32_t len, int dir, uint8_t *sense,
                    uint32_t *resid) {
  if (fd_ < 0) return 0;
  cdrom_generic_command cgc;
  memset(&cgc, 0, sizeof cgc);
  // After a short transfer the rest of the buffer reads as zeros instead of stale bytes, which
  // callers parsing fixed offsets rely on.
  if (buf && len) memset(buf, 0, len);
  cgc.buffer = static_cast<unsigned char *>(buf);
  cgc.buflen = buf ? len : 0;
  cgc.data_direction = uint8_t(dir);
  memcpy(cgc.cmd, cmd, 12);
  cgc.sense = reinterpret_cast<request_sense *>(sense);
  const int r = Dev().ioctl(fd_, CDROM_SEND_PACKET, &cgc);
  // After the ioctl buflen is read as the number of bytes not transferred; ReadCdSectors and
  // ReadSubchannel subtract it from the size they asked for.
  if (resid) *resid = cgc.buflen;
  return r < 0 ? 0 : 1;
}

char LnCdrom::Inquiry(char letter) {
  if (fd_ < 0) return 0;
  if (letter_ && letter_ == char(toupper(static_cast<unsigned char>(letter)))) return letter_;
  uint8_t cmd[12] = {0x12, 0, 0, 0, 0x60};
  uint8_t data[96];
  if (Packet(cmd, data, sizeof data, CGC_DATA_READ)) {
    // A high nibble of 2 or more in byte 3 is enough (0x21 gives 2); only a lower value costs the
    // extra command in ReadsDvd.
    if ((data[3] >> 4) >= 2 || ReadsDvd() == 1) {
      letter_ = letter;
      return letter;
    }
  }
  return 0;
}

int LnCdrom::ReadsDvd() {
  uint8_t cmd[12] = {0x5A, 8, 0x2A, 0, 0, 0, 0, 0, 0x40};
  uint8_t data[64];
  if (!Packet(cmd, data, sizeof data, CGC_DATA_READ)) return 0;
  // The command suppresses block descriptors, so the page starts right after the 8-byte mode
  // header. The mask drops the flag bits above the page code (0xAA becomes 0x2A), and bit 3 of the
  // page's third byte says the drive reads DVD-ROM.
  return (data[8] & 0x3F) == 0x2A && (data[10] & 0x08) ? 1 : 0;
}

int LnCdrom::SetSpeed(uint16_t speed) {
  uint8_t cmd[12] = {0xBB};
  PutBe16(cmd + 2, speed);
  return Packet(cmd, nullptr, 0, CGC_DATA_WRITE);
}

int LnCdrom::ReadSectorsRaw(uint32_t lba, void *buf, uint32_t count, int streaming) {
  // Keeps the byte length within a signed 32-bit value: 1048575 sectors pass, 1048576 are refused.
  if (!buf || uint64_t(count) * 2048 > 0x7FFFFFFFu) return 0;
  if (rsat_) {
    const uint32_t p = lba / 16;
    if (p < 992) {
      // The table maps packets of 16 sectors, with big-endian entries starting at byte 2048.
      // Sector 35 is in packet 2, at offset 2056; an entry of 0x80001000 there moves it to 0x1000
      // + 3 = 4099. Without the top bit the sector stays where it is. Only the first sector of a
      // request is looked up, and the rest follow it. The table belongs to the caller and must
      // outlive its use here.
      const uint32_t e = Be32(rsat_ + 2048 + 4 * p);
      if (e & 0x80000000u) lba = (e & 0x3FFFFFFFu) + lba % 16;
    }
  }
  uint8_t cmd[12] = {0xA8};
  PutBe32(cmd + 2, lba);
  PutBe32(cmd + 6, count);
  if (streaming) cmd[10] = 0x80;
  return Packet(cmd, buf, count * 2048, CGC_DATA_READ);
}

int LnCdrom::ReadCdSectors(uint32_t sector_size, uint32_t lba, void *buf, uint32_t count) {
  // letter_ is set by a successful Inquiry, which therefore has to come first. The count limit
  // matches the three bytes the command has for it.
  if (!letter_ || !buf || count > 0xFFFFFF) return -1;
  // Any size other than 2368 is read as 2352.
  const uint32_t size = sector_size == 2368 ? 2368 : 2352;
  if (uint64_t(size) * count > 0x7FFFFFFFu) return -1;
  uint8_t cmd[12] = {0xBE};
  PutBe32(cmd + 2, lba);
  cmd[6] = uint8_t(count >> 16);
  cmd[7] = uint8_t(count >> 8);
  cmd[8] = uint8_t(count);
  // Selects sync, headers, user data and error correction bytes, together the full 2352 bytes of a
  // sector; the 2 in byte 10 adds 16 bytes of Q subchannel, making 2368.
  cmd[9] = 0xF8;
  cmd[10] = size == 2368 ? 2 : 0;
  uint32_t resid = 0;
  if (!Packet(cmd, buf, size * count, CGC_DATA_READ, nullptr, &resid)) return -1;
  // Without the clamp an oversized remainder would wrap the subtraction below. Three 2352-byte
  // sectors with 2352 bytes left over return 4704.
  if (resid > size * count) resid = size * count;
  return int(size * count - resid);
}

int LnCdrom::ReadRawCdSectors(uint32_t lba, void *buf, uint32_t count) {
  // A short transfer also yields 0; only the -1 of ReadCdSectors is passed on as a failure.
  return ReadCdSectors(2368, lba, buf, count) == -1 ? -1 : 0;
}

int LnCdrom::ReadSubchannel(uint8_t *buf16) {
  if (!letter_ || !buf16) return -1;
  uint8_t cmd[12] = {0x42, 0, 0x40, 1, 0, 0, 0, 0, 16};
  uint32_t resid = 0;
  if (!Packet(cmd, buf16, 16, CGC_DATA_READ, nullptr, &resid)) return -1;
  return resid > 16 ? 0 : int(16 - resid);
}

int LnCdrom::StartStopUnit(uint8_t value) {
  // Unlocks the tray first, since a locked drive refuses to eject. A failure here is only logged,
  // and the start/stop command below decides the result.
  uint8_t allow[12] = {0x1E};
  if (!Packet(allow, nullptr, 0, CGC_DATA_NONE)) DPrint("error17=%s,cmd=%d\n", ErrorText(), value);
  uint8_t cmd[12] = {0x1B, 1, 0, 0, value};
  if (!Packet(cmd, nullptr, 0, CGC_DATA_NONE)) {
    DPrint("error18=%s\n", ErrorText());
    return 0;
  }
  return 1;
}

int LnCdrom::LoadUnload(uint8_t value) {
  uint8_t cmd[12] = {0xA6, 0, 0, 0, value};
  if (!Packet(cmd, nullptr, 0, CGC_DATA_NONE)) {
    DPrint("error19=%s\n", ErrorText());
    return 0;
  }
  return 1;
}

int LnCdrom::LockTray(int allow) {
  // The command's bit means prevent, so the argument is inverted: 0 locks the tray, any other
  // value unlocks it.
  uint8_t cmd[12] = {0x1E, 0, 0, 0, uint8_t(allow == 0 ? 1 : 0)};
  return Packet(cmd, nullptr, 0, CGC_DATA_NONE);
}

int LnCdrom::SetStreaming(uint32_t start, uint32_t end, uint32_t read_size) {
  uint8_t cmd[12] = {0xB6};
  // Parameter list length, 0x1C = 28, the size of the descriptor d; the two must change together.
  cmd[10] = 0x1C;
  uint8_t d[28] = {};
  // A read_size of 0 sets the bit that asks the drive to restore its default speeds.
  d[0] = read_size == 0 ? 4 : 0;
  PutBe32(d + 4, start);
  PutBe32(d + 8, end);
  PutBe32(d + 12, read_size & 0xFFFF);
  // Rates are given as kilobytes per period in milliseconds, so with 1000 the size is simply
  // kilobytes per second. The write pair below repeats the read values.
  PutBe32(d + 16, 1000);
  PutBe32(d + 20, read_size & 0xFFFF);
  PutBe32(d + 24, 1000);
  uint8_t sense[64] = {};
  // Packet clears the data buffer before sending, so the descriptor goes
  // through a copy that is filled afterwards.
  if (fd_ < 0) return 0;
  cdrom_generic_command cgc;
  memset(&cgc, 0, sizeof cgc);
  memcpy(cgc.cmd, cmd, 12);
  cgc.buffer = d;
  cgc.buflen = sizeof d;
  cgc.data_direction = CGC_DATA_WRITE;
  cgc.sense = reinterpret_cast<request_sense *>(sense);
  if (Dev().ioctl(fd_, CDROM_SEND_PACKET, &cgc) < 0) {
    DPrint("SetStreaming(): err=(%s), sense.key=%x, sense.asc=%x, sense.ascq=%x\n", ErrorText(), sense[2] & 0xF,
           sense[12], sense[13]);
    return 0;
  }
  return 1;
}

int LnCdrom::ReadPhysicalFormat() {
  uint8_t cmd[12] = {0xAD};
  PutBe16(cmd + 8, 0x0804);
  uint8_t data[2052];
  if (!Packet(cmd, data, sizeof data, CGC_DATA_READ)) {
    DPrint("GPCMD_READ_DVD_STRUCTURE failed\n");
    return 0;
  }
  // The answer starts with a big-endian length that leaves out its own two bytes: a full 2052-byte
  // answer carries 2050 = 0x0802, hence a first byte of 8.
  return data[0] == 8 ? 1 : 0;
}

int LnCdrom::GetConfiguration(uint16_t feature, uint16_t alloc, uint8_t *out512) {
  uint8_t cmd[12] = {0x46, 2};
  PutBe16(cmd + 2, feature);
  PutBe16(cmd + 7, alloc);
  uint8_t data[512];
  if (!Packet(cmd, data, sizeof data, CGC_DATA_READ)) return 0;
  // The caller's buffer must hold 512 bytes whatever alloc is. It is left untouched on failure,
  // and bytes the drive did not fill are zero.
  if (out512) memcpy(out512, data, sizeof data);
  return 1;
}

int LnCdrom::ReadDiscInformation(uint16_t alloc, uint8_t *out512) {
  uint8_t cmd[12] = {0x51};
  PutBe16(cmd + 7, alloc);
  uint8_t data[512];
  if (!Packet(cmd, data, sizeof data, CGC_DATA_READ)) return 0;
  if (out512) memcpy(out512, data, sizeof data);
  return 1;
}

int LnCdrom::ReadTrackInformation(uint32_t track, uint16_t alloc, uint8_t *out512) {
  uint8_t cmd[12] = {0x52, 1};
  PutBe32(cmd + 2, track);
  PutBe16(cmd + 7, alloc);
  uint8_t data[512];
  if (!Packet(cmd, data, sizeof data, CGC_DATA_READ)) return 0;
  if (out512) memcpy(out512, data, sizeof data);
  return 1;
}

int LnCdrom::GetDriveStatus(char letter) {
  // Forgetting the letter forces Inquiry to query the drive again rather than answer from its
  // earlier result.
  letter_ = 0;
  const char id = Inquiry(letter);
  if (fd_ < 0) return 0;
  const int status = Dev().ioctl(fd_, CDROM_DRIVE_STATUS, reinterpret_cast<void *>(intptr_t(CDSL_CURRENT)));
  return id && status == CDS_DISC_OK ? 1 : 0;
}

int LnCdrom::ReadToc(char, uint8_t *out, size_t capacity) {
  if (fd_ < 0 || !out) return 0;
  cdrom_tochdr hdr;
  memset(&hdr, 0, sizeof hdr);
  if (Dev().ioctl(fd_, CDROMREADTOCHDR, &hdr) < 0) return 0;
  const unsigned first = hdr.cdth_trk0, last = hdr.cdth_trk1;
  if (first < 1 || last < first || last > 99) return 0;
  // The lead-out entry is written as track last + 1, at 8 * last + 4, and ends 8 bytes later. With
  // 12 tracks that is 108 bytes.
  if (capacity < size_t(8) * last + 12) return 0;
  const uint16_t length = uint16_t((last - first) * 8 + 12);
  memcpy(out, &length, 2);
  out[2] = uint8_t(first);
  out[3] = uint8_t(last);
  for (unsigned t = first; t <= last + 1; t++) {
    cdrom_tocentry e;
    memset(&e, 0, sizeof e);
    e.cdte_track = uint8_t(t == last + 1 ? CDROM_LEADOUT : t);
    e.cdte_format = CDROM_MSF;
    if (Dev().ioctl(fd_, CDROMREADTOCENTRY, &e) < 0) return 0;
    // The place follows from the track number, not from the loop count: track 1 goes to offset 4,
    // right behind the header. If the first track is 5, its entry is at 36 and bytes 4 to 35 are
    // not written.
    uint8_t *d = out + 8 * t - 4;
    memset(d, 0, 8);
    d[1] = uint8_t(e.cdte_adr << 4 | (e.cdte_ctrl & 0xF));
    d[2] = uint8_t(t);
    // Turns minute, second and frame into a sector number at 75 frames per second, less the 150
    // frames before sector 0: 00:02:00 gives 0, 10:00:00 gives 44850.
    const int32_t lba = (int32_t(e.cdte_addr.msf.minute) * 60 + e.cdte_addr.msf.second) * 75 +
                        e.cdte_addr.msf.frame - 150;
    PutBe32(d + 4, uint32_t(lba));
  }
  return 1;
}

int LnCdrom::Eject(char letter, int eject) {
  if (!Inquiry(letter)) return 0;
  // 2 ejects, 3 below closes the tray and 1 starts the disc. When loading, only the close decides
  // the result; the outcomes of the two later commands are ignored.
  if (eject) return StartStopUnit(2);
  if (!StartStopUnit(3)) return 0;
  LoadUnload(3);
  StartStopUnit(1);
  return 1;
}

bool LnCdrom::ReadTracks(std::vector<LnTrackRecord> *tracks) {
  tracks->clear();
  uint8_t info[512];
  if (!ReadDiscInformation(0x800, info)) return false;
  const uint32_t first = info[3];
  // The last track number is split over two bytes, high part in byte 11: 1 there and 4 in byte 6
  // give 260.
  const uint32_t last = uint32_t(info[11]) * 256 + info[6];
  if (last < first) return true;
  tracks->reserve(last - first + 1);
  for (uint32_t t = first; t <= last; t++) {
    LnTrackRecord r = {};
    r.track = t;
    uint8_t ti[512];
    // When the query fails the record is still added, with just its track number set, so the list
    // keeps one entry per track.
    if (ReadTrackInformation(t, 0x800, ti)) {
      r.packet = (ti[6] >> 5) & 1;
      r.session = uint32_t(ti[33]) * 256 + ti[3];
      r.start = Be32(ti + 8);
      r.next_writable = Be32(ti + 12);
      r.free_blocks = Be32(ti + 16);
      r.packet_size = Be32(ti + 20);
      r.size = Be32(ti + 24);
    }
    tracks->push_back(r);
  }
  return true;
}

int LnCdrom::ReadTrackList(uint32_t *count, LnTrackRecord *records, uint32_t capacity) {
  if (!count || !records) return 0;
  std::vector<LnTrackRecord> tracks;
  if (!ReadTracks(&tracks)) return 0;
  *count = uint32_t(tracks.size());
  // The count is already stored, so a caller with too little room learns how many records to
  // provide; none are copied in that case.
  if (tracks.size() > capacity) return 0;
  for (size_t i = 0; i < tracks.size(); i++) records[i] = tracks[i];
  return 1;
}

uint32_t LnCdrom::GetBlockingFactor() {
  uint8_t data[512];
  if (!GetConfiguration(0x10, 0x80, data)) return 0;
  // Offset 16 skips the 8-byte answer header, the 4-byte feature header and the 4-byte block size.
  // If the drive leaves the feature out, the cleared buffer makes this 0, the same as a failed
  // command.
  return Be16(data + 16);
}
