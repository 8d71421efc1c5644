// Simulated MMC drive: decodes the command blocks and answers from a disc
// image, the way a drive behind the Linux cdrom and SCSI generic drivers
// does.
// Disc images pass 2 GB; the i386 build needs 64-bit file offsets for them.
#define _FILE_OFFSET_BITS 64
#include "mmcdrive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tu {
namespace {
uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
void Put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
bool IsDvdProfile(uint16_t p) { return p >= 0x10 && p <= 0x2B; }
} // namespace

MmcDrive *MmcDrive::current = nullptr;

MmcDrive::MmcDrive(const std::string &image) : image_(image) {
  if (image_.empty()) return;
  img_fd_ = ::open(image_.c_str(), O_RDONLY);
  if (img_fd_ < 0) return;
  struct stat st;
  if (fstat(img_fd_, &st) == 0) blocks_ = uint32_t(st.st_size / 2048);
}

MmcDrive::MmcDrive(const uint8_t *data, size_t size) : image_("(memory)"), mem_(data, data + size / 2048 * 2048) {
  blocks_ = uint32_t(mem_.size() / 2048);
}

MmcDrive::~MmcDrive() {
  if (img_fd_ >= 0) ::close(img_fd_);
  if (current == this) current = nullptr;
}

void MmcDrive::Put(uint32_t lba, const std::vector<uint8_t> &sector) {
  std::vector<uint8_t> s(sector);
  s.resize(2048);
  for (auto &e : extra_)
    if (e.first == lba) {
      e.second = s;
      return;
    }
  extra_.emplace_back(lba, s);
}

std::vector<uint8_t> MmcDrive::Get(uint32_t lba) {
  std::vector<uint8_t> s(2048);
  Sense sense;
  if (!ReadBlocks(lba, 1, s.data(), &sense)) s.clear();
  return s;
}

std::vector<MmcTrack> MmcDrive::Tracks() const {
  if (!tracks.empty() || image_.empty()) return tracks;
  MmcTrack t;
  t.size = blocks_;
  return {t};
}

int MmcDrive::Open(const char *p, int flags, int mode) {
  MmcDrive *d = current;
  if (d && p) {
    d->opened.push_back(p);
    if (d->path == p) {
      if (d->open_fails) {
        errno = ENOENT;
        return -1;
      }
      // A real descriptor number, so that nothing else can be handed the
      // same one while the drive is open.
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd >= 0) d->fd_ = fd;
      return fd;
    }
  }
  return ::open(p, flags, mode);
}

int MmcDrive::Close(int fd) {
  if (current && fd >= 0 && fd == current->fd_) current->fd_ = -1;
  return ::close(fd);
}

int MmcDrive::Ioctl(int fd, unsigned long request, void *arg) {
  MmcDrive *d = current;
  if (!d || fd < 0 || fd != d->fd_) return ::ioctl(fd, request, arg);
  switch (request) {
  case CDROM_SEND_PACKET: return d->Packet(arg);
  case SG_IO: return d->ScsiGeneric(arg);
  case CDROM_DRIVE_STATUS: {
    d->drive_status_requests++;
    if (!d->drive_status_script.empty()) {
      const int s = d->drive_status_script.front();
      d->drive_status_script.erase(d->drive_status_script.begin());
      return s;
    }
    return d->drive_status;
  }
  case CDROM_DISC_STATUS:
    if (d->disc_status < 0) {
      errno = EIO;
      return -1;
    }
    return d->disc_status;
  case CDROMREADTOCHDR: {
    const std::vector<MmcTrack> t = d->Tracks();
    if (t.empty() || !arg) {
      errno = EIO;
      return -1;
    }
    auto *h = static_cast<cdrom_tochdr *>(arg);
    h->cdth_trk0 = 1;
    h->cdth_trk1 = uint8_t(std::min<size_t>(t.size(), 99));
    return 0;
  }
  case CDROMREADTOCENTRY: {
    const std::vector<MmcTrack> t = d->Tracks();
    auto *e = static_cast<cdrom_tocentry *>(arg);
    if (t.empty() || !e) {
      errno = EIO;
      return -1;
    }
    uint32_t lba;
    bool data;
    if (e->cdte_track == CDROM_LEADOUT) {
      lba = t.back().start + t.back().size;
      data = t.back().data;
    } else if (e->cdte_track >= 1 && e->cdte_track <= t.size()) {
      lba = t[e->cdte_track - 1].start;
      data = t[e->cdte_track - 1].data;
    } else {
      errno = EINVAL;
      return -1;
    }
    e->cdte_adr = 1;
    e->cdte_ctrl = data ? CDROM_DATA_TRACK : 0;
    if (e->cdte_format == CDROM_MSF) {
      const uint32_t a = lba + 150;
      e->cdte_addr.msf.minute = uint8_t(a / (60 * 75));
      e->cdte_addr.msf.second = uint8_t(a / 75 % 60);
      e->cdte_addr.msf.frame = uint8_t(a % 75);
    } else {
      e->cdte_addr.lba = int(lba);
    }
    return 0;
  }
  default: errno = ENOTTY; return -1;
  }
}

int MmcDrive::Packet(void *arg) {
  auto *c = static_cast<cdrom_generic_command *>(arg);
  if (!c) {
    errno = EFAULT;
    return -1;
  }
  MmcCommand m = {};
  memcpy(m.cdb, c->cmd, 12);
  m.length = c->buflen;
  m.direction = c->data_direction;
  if (c->data_direction == CGC_DATA_WRITE && c->buffer) m.out.assign(c->buffer, c->buffer + c->buflen);
  uint32_t done = 0;
  Sense s;
  const bool ok = Execute(c->cmd, c->data_direction == CGC_DATA_READ ? c->buffer : nullptr,
                          c->data_direction == CGC_DATA_READ ? c->buflen : 0,
                          c->data_direction == CGC_DATA_WRITE ? c->buffer : nullptr, &done, &s);
  m.ok = ok;
  log.push_back(m);
  if (!ok) {
    if (c->sense) {
      uint8_t *p = reinterpret_cast<uint8_t *>(c->sense);
      memset(p, 0, sizeof(request_sense));
      p[0] = 0x70;
      p[2] = s.key;
      p[7] = 10;
      p[12] = s.asc;
      p[13] = s.ascq;
    }
    c->stat = 2;
    errno = EIO;
    return -1;
  }
  if (c->data_direction == CGC_DATA_READ) c->buflen -= std::min(done, c->buflen);
  else c->buflen = 0;
  return 0;
}

int MmcDrive::ScsiGeneric(void *arg) {
  auto *h = static_cast<sg_io_hdr_t *>(arg);
  if (!h || h->interface_id != 'S') {
    errno = ENOSYS;
    return -1;
  }
  MmcCommand m = {};
  const unsigned n = std::min<unsigned>(h->cmd_len, 12);
  if (h->cmdp) memcpy(m.cdb, h->cmdp, n);
  m.length = h->dxfer_len;
  m.direction = h->dxfer_direction;
  m.sg = true;
  m.interface_id = h->interface_id;
  m.dxfer_direction = h->dxfer_direction;
  m.cmd_len = h->cmd_len;
  m.mx_sb_len = h->mx_sb_len;
  m.timeout = h->timeout;
  m.flags = h->flags;
  m.iovec_count = h->iovec_count;
  m.sbp_set = h->sbp != nullptr;
  if (sg_fail_ioctl) {
    m.ok = false;
    log.push_back(m);
    errno = ENODEV;
    return -1;
  }
  uint8_t *in = h->dxfer_direction == SG_DXFER_FROM_DEV ? static_cast<uint8_t *>(h->dxferp) : nullptr;
  const uint8_t *out = h->dxfer_direction == SG_DXFER_TO_DEV ? static_cast<const uint8_t *>(h->dxferp) : nullptr;
  if (out) m.out.assign(out, out + h->dxfer_len);
  uint32_t done = 0;
  Sense s;
  const bool ok = Execute(m.cdb, in, in ? h->dxfer_len : 0, out, &done, &s);
  m.ok = ok;
  log.push_back(m);
  h->host_status = 0;
  h->msg_status = 0;
  h->duration = 1;
  if (ok) {
    h->status = 0;
    h->masked_status = 0;
    h->driver_status = 0;
    h->sb_len_wr = 0;
    h->info = SG_INFO_OK;
    h->resid = int(h->dxfer_len - std::min(done, h->dxfer_len));
  } else {
    h->status = 0x02;        // CHECK CONDITION
    h->masked_status = 0x01; // its value shifted right by one
    h->driver_status = 0x08; // DRIVER_SENSE
    h->info = SG_INFO_CHECK;
    h->resid = int(h->dxfer_len);
    uint8_t sense[18] = {0x70, 0, s.key, 0, 0, 0, 0, 10, 0, 0, 0, 0, s.asc, s.ascq};
    const unsigned w = std::min<unsigned>(h->mx_sb_len, sizeof sense);
    if (h->sbp) memcpy(h->sbp, sense, w);
    h->sb_len_wr = uint8_t(h->sbp ? w : 0);
  }
  return 0;
}

bool MmcDrive::Faulted(uint8_t op, uint32_t lba, uint32_t n, Sense *s) {
  for (MmcFault &f : faults) {
    if (f.times == 0) continue;
    if (f.opcode != 0xFF && f.opcode != op) continue;
    if (op == 0xA8 || op == 0xBE) {
      const uint64_t end = uint64_t(lba) + (n ? n : 1) - 1;
      if (end < f.first || lba > f.last) continue;
    }
    if (f.times > 0) f.times--;
    *s = {f.key, f.asc, f.ascq};
    return true;
  }
  return false;
}

bool MmcDrive::ReadBlocks(uint32_t lba, uint32_t n, uint8_t *buf, Sense *s) {
  if (uint64_t(lba) + n > blocks_) {
    *s = {5, 0x21, 0}; // logical block address out of range
    return false;
  }
  for (uint32_t k = 0; k < n; k++) {
    uint8_t *dst = buf + size_t(k) * 2048;
    bool done = false;
    for (auto &e : extra_)
      if (e.first == lba + k) {
        memcpy(dst, e.second.data(), 2048);
        done = true;
      }
    if (done) continue;
    if (!mem_.empty()) {
      memcpy(dst, &mem_[size_t(lba + k) * 2048], 2048);
      continue;
    }
    if (pread(img_fd_, dst, 2048, off_t(lba + k) * 2048) != 2048) {
      *s = {3, 0x11, 0};
      return false;
    }
  }
  return true;
}

bool MmcDrive::Execute(const uint8_t *cdb, uint8_t *buf, uint32_t len, const uint8_t *out, uint32_t *done,
                       Sense *s) {
  const uint8_t op = cdb[0];
  const bool media = !image_.empty() && (img_fd_ >= 0 || !mem_.empty());
  std::vector<uint8_t> r;
  uint32_t alloc = 0xFFFFFFFFu;
  auto no_medium = [&] {
    *s = {2, 0x3A, 0};
    return false;
  };
  auto bad_field = [&] {
    *s = {5, 0x24, 0};
    return false;
  };
  const uint32_t lba = Be32(cdb + 2);
  if (op == 0xA8) reads++;
  if (Faulted(op, lba, op == 0xA8 ? Be32(cdb + 6) : op == 0xBE ? (uint32_t(cdb[6]) << 16 | Be16(cdb + 7)) : 0, s))
    return false;
  const std::vector<MmcTrack> trk = Tracks();
  switch (op) {
  case 0x00: // TEST UNIT READY
    if (!media) return no_medium();
    return true;
  case 0x12: // INQUIRY
    if (!answer_inquiry) {
      *s = {5, 0x20, 0};
      return false;
    }
    r.assign(96, 0);
    r[0] = 0x05;
    r[1] = 0x80;
    r[3] = inquiry_byte3;
    r[4] = 91;
    memcpy(&r[8], "BRASTEL SIMULATED DRIVE 1.00", 28);
    alloc = cdb[4];
    break;
  case 0x5A: // MODE SENSE(10)
    if ((cdb[2] & 0x3F) != 0x2A) return bad_field();
    r.assign(8 + 28, 0);
    Put16(&r[0], uint32_t(r.size() - 2));
    r[8] = 0x2A;
    r[9] = 26;
    r[10] = reads_dvd ? 0x3B : 0x03;
    alloc = Be16(cdb + 7);
    break;
  case 0xBB: // SET CD SPEED
  case 0x1E: // PREVENT ALLOW MEDIUM REMOVAL
  case 0xA6: // LOAD UNLOAD
    return true;
  case 0x1B: // START STOP UNIT
    tray = cdb[4];
    return true;
  case 0xB6: // SET STREAMING
    if (!out || Be16(cdb + 9) < 28) return bad_field();
    return true;
  case 0xA8: { // READ(12)
    if (!media) return no_medium();
    const uint32_t n = Be32(cdb + 6);
    if (uint64_t(n) * 2048 > len) return bad_field();
    if (!ReadBlocks(lba, n, buf, s)) return false;
    *done = n * 2048;
    return true;
  }
  case 0xBE: { // READ CD
    if (!media) return no_medium();
    const uint32_t n = uint32_t(cdb[6]) << 16 | Be16(cdb + 7);
    const uint32_t size = cdb[9] == 0xF8 ? (cdb[10] == 2 ? 2368 : 2352) : 2048;
    if (uint64_t(n) * size > len) return bad_field();
    std::vector<uint8_t> user(size_t(n) * 2048);
    if (!ReadBlocks(lba, n, user.data(), s)) return false;
    for (uint32_t k = 0; k < n; k++) {
      uint8_t *d = buf + size_t(k) * size;
      memset(d, 0, size);
      if (size == 2048) {
        memcpy(d, &user[size_t(k) * 2048], 2048);
        continue;
      }
      memset(d + 1, 0xFF, 10); // sync
      const uint32_t a = lba + k + 150;
      d[12] = uint8_t(a / 4500 / 10 * 16 + a / 4500 % 10);
      d[13] = uint8_t(a / 75 % 60 / 10 * 16 + a / 75 % 60 % 10);
      d[14] = uint8_t(a % 75 / 10 * 16 + a % 75 % 10);
      d[15] = 1; // mode 1
      memcpy(d + 16, &user[size_t(k) * 2048], 2048);
    }
    *done = n * size;
    return true;
  }
  case 0x42: // READ SUB-CHANNEL
    if (!media) return no_medium();
    r.assign(16, 0);
    r[1] = 0x15;
    Put16(&r[2], 12);
    r[4] = 1;
    r[5] = 0x14;
    r[6] = 1;
    r[7] = 1;
    alloc = Be16(cdb + 7);
    break;
  case 0xAD: // READ DVD STRUCTURE
    if (!media) return no_medium();
    if (!IsDvdProfile(profile)) {
      *s = {5, 0x30, 0x02}; // cannot read medium: incompatible format
      return false;
    }
    if (cdb[7] != 0) return bad_field();
    r.assign(4 + 2048, 0);
    Put16(&r[0], 2050);
    r[4] = profile == 0x1B ? 0xA1 : profile == 0x11 ? 0x25 : 0x01;
    r[5] = 0x0F;
    r[6] = 0x01;
    alloc = Be16(cdb + 8);
    break;
  case 0x46: { // GET CONFIGURATION
    const uint32_t rt = cdb[1] & 3, first = Be16(cdb + 2);
    std::vector<std::vector<uint8_t>> features;
    std::vector<uint8_t> f0 = {0x00, 0x00, 0x03, 0x04, 0, 0, 0x01, 0};
    Put16(&f0[4], profile);
    features.push_back(f0);
    std::vector<uint8_t> f10 = {0x00, 0x10, 0x01, 0x08, 0, 0, 0x08, 0x00, 0, 0, 0, 0};
    Put16(&f10[8], blocking);
    if (media) features.push_back(f10);
    r.assign(8, 0);
    Put16(&r[6], media ? profile : 0);
    for (const auto &f : features) {
      const uint32_t code = Be16(f.data());
      if (code < first || (rt == 2 && code != first) || (rt == 1 && !(f[2] & 1))) continue;
      r.insert(r.end(), f.begin(), f.end());
    }
    Put32(&r[0], uint32_t(r.size() - 4));
    alloc = Be16(cdb + 7);
    break;
  }
  case 0x51: { // READ DISC INFORMATION
    if (!media) return no_medium();
    uint32_t sessions = 0;
    for (const auto &t : trk) sessions = std::max(sessions, t.session);
    const uint32_t last = uint32_t(trk.size());
    r.assign(34, 0);
    Put16(&r[0], 32);
    const uint8_t last_state = mmc_disc_status == 2 ? 3 : mmc_disc_status == 1 ? 1 : 0;
    r[2] = uint8_t((erasable ? 0x10 : 0) | last_state << 2 | (mmc_disc_status & 3));
    r[3] = 1;
    r[4] = uint8_t(sessions);
    r[5] = 1;
    r[6] = uint8_t(last);
    r[9] = uint8_t(sessions >> 8);
    r[11] = uint8_t(last >> 8);
    alloc = Be16(cdb + 7);
    break;
  }
  case 0x52: { // READ TRACK INFORMATION
    if (!media) return no_medium();
    if ((cdb[1] & 3) != 1) return bad_field();
    const uint32_t t = Be32(cdb + 2);
    if (t == 0 || t > trk.size()) return bad_field();
    const MmcTrack &k = trk[t - 1];
    r.assign(48, 0);
    Put16(&r[0], 46);
    r[2] = uint8_t(t);
    r[3] = uint8_t(k.session);
    r[5] = k.data ? 0x04 : 0x00;
    r[6] = uint8_t((k.packet ? 0x30 : 0) | 0x01);
    r[7] = k.next_writable ? 0x01 : 0;
    Put32(&r[8], k.start);
    Put32(&r[12], k.next_writable);
    Put32(&r[16], k.free_blocks);
    Put32(&r[20], k.packet_size);
    Put32(&r[24], k.size);
    r[32] = uint8_t(t >> 8);
    r[33] = uint8_t(k.session >> 8);
    alloc = Be16(cdb + 7);
    break;
  }
  default:
    *s = {5, 0x20, 0}; // invalid command operation code
    return false;
  }
  const uint32_t n = std::min<uint32_t>(std::min<uint32_t>(uint32_t(r.size()), alloc), buf ? len : 0);
  if (n) memcpy(buf, r.data(), n);
  *done = n;
  return true;
}

} // namespace tu
