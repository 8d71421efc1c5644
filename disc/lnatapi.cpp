/*
 * Builds 12-byte drive commands in a member block and sends them through SG_IO. A command method
 * clears the block, fills in its opcode and fields, then calls the virtual Send, which
 * LnScsiGeneric implements by tying block, sense area and data buffer into one request record.
 * These are members, so they hold the last command until the next one replaces them. TestUnitReady
 * reports an outcome; the other command methods return nothing, leaving the sense bytes and the
 * request record to tell how it went. Open has to succeed before a command can reach a drive.
 */
#include "disc/lnatapi.h"

#include "platform/deviceio.h"

#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <mutex>
#include <sys/ioctl.h>

#if defined(__i386__)
static_assert(sizeof(sg_io_hdr_t) == 64, "sg_io_hdr layout");
#endif

namespace {
void Be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Be16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// Every SG_IO request of the process goes through one lock: drives behind
// one host adapter do not like interleaved requests from several objects.
std::mutex &SgLock() {
  static std::mutex m;
  return m;
}
} // namespace

LnAtapi::LnAtapi() : fd_(-1), drive_value_(0), user_value_(0) {
  memset(cmd_, 0, sizeof cmd_);
  memset(sense_, 0, sizeof sense_);
  memset(&hdr_, 0, sizeof hdr_);
}

LnAtapi::~LnAtapi() { Close(); }

int LnAtapi::Open(const char *path) {
  // Closing first keeps a second Open from leaking the earlier descriptor; with a null path the
  // object simply ends up closed.
  Close();
  if (!path) return -1;
  fd_ = Dev().open(path, O_RDONLY | O_NONBLOCK, 0);
  return fd_;
}

void LnAtapi::Close() {
  if (fd_ >= 0) Dev().close(fd_);
  fd_ = -1;
}

void LnAtapi::Clear() { memset(cmd_, 0, sizeof cmd_); }

void LnAtapi::Inquiry(uint8_t *buf, uint32_t len) {
  Clear();
  cmd_[0] = 0x12;
  cmd_[4] = uint8_t(len);
  Send(ATAPI_DIR_IN, buf, len);
}

void LnAtapi::Read12(uint8_t *buf, uint32_t lba, uint32_t count) {
  Clear();
  cmd_[0] = 0xA8;
  Be32(cmd_ + 2, lba);
  Be32(cmd_ + 6, count);
  // A count whose byte length does not fit the transfer length is not sent.
  if (uint64_t(count) * 2048 > 0xFFFFFFFFu) return;
  // The check above keeps this 32-bit product from wrapping: 2097151 sectors give 4294965248
  // bytes, but 2097152 would give 0.
  Send(ATAPI_DIR_IN, buf, count * 2048);
}

int LnAtapi::Reserved1() { return 0; }
int LnAtapi::Reserved2() { return 0; }
int LnAtapi::Reserved3() { return 0; }

void LnAtapi::ReadDvdStructure(uint8_t *buf, uint32_t len) {
  Clear();
  cmd_[0] = 0xAD;
  cmd_[7] = 0;
  // Asks for 0x0804 = 2052 bytes, a 4-byte header plus 2048 bytes of structure, whatever len is.
  Be16(cmd_ + 8, 0x0804);
  Send(ATAPI_DIR_IN, buf, len);
}

void LnAtapi::PreventAllow() {
  Clear();
  cmd_[0] = 0x1E;
  cmd_[4] = 0;
  Send(ATAPI_DIR_NONE, nullptr, 0);
}

void LnAtapi::StartStopUnit(uint8_t value) {
  Clear();
  cmd_[0] = 0x1B;
  cmd_[1] = 1;
  cmd_[4] = value;
  Send(ATAPI_DIR_NONE, nullptr, 0);
}

void LnAtapi::LoadUnload(uint8_t value) {
  Clear();
  cmd_[0] = 0xA6;
  cmd_[4] = value;
  cmd_[8] = 0;
  Send(ATAPI_DIR_NONE, nullptr, 0);
}

int LnAtapi::TestUnitReady() {
  Clear();
  cmd_[0] = 0x00;
  const int r = Send(ATAPI_DIR_NONE, nullptr, 0);
  // Send zeroes the sense area beforehand, so a nonzero first byte can only come from this
  // command.
  return r >= 0 && sense_[0] == 0 ? CDS_DISC_OK : CDS_DRIVE_NOT_READY;
}

void LnAtapi::ModeSense(uint8_t *buf, uint32_t len) {
  Clear();
  cmd_[0] = 0x5A;
  cmd_[1] = 8;
  cmd_[2] = 0x2A;
  // Low byte of the allocation length: the drive is asked for 64 bytes, independent of len.
  cmd_[8] = 0x40;
  Send(ATAPI_DIR_IN, buf, len);
}

void LnAtapi::SetCdSpeed(uint16_t speed, uint8_t *buf, uint32_t len) {
  Clear();
  cmd_[0] = 0xBB;
  Be16(cmd_ + 2, speed);
  Send(ATAPI_DIR_IN, buf, len);
}

void LnAtapi::RawCommand(const uint8_t cmd[12], uint8_t *buf, uint32_t len) {
  Clear();
  // A null cmd leaves the block zeroed, which is the TEST UNIT READY command.
  if (cmd) memcpy(cmd_, cmd, sizeof cmd_);
  Send(ATAPI_DIR_OUT, buf, len);
}

void LnAtapi::GetConfiguration(uint8_t *buf, uint32_t len) {
  Clear();
  cmd_[0] = 0x46;
  Be16(cmd_ + 7, len);
  Send(ATAPI_DIR_IN, buf, len);
}

void LnAtapi::ReadDvdStructureLength(uint8_t *buf, uint32_t len) {
  Clear();
  cmd_[0] = 0xAD;
  cmd_[7] = 0;
  Be16(cmd_ + 8, len);
  Send(ATAPI_DIR_IN, buf, len);
}

void LnAtapi::ReadDiscInformation(uint8_t *buf, uint32_t len) {
  Clear();
  cmd_[0] = 0x51;
  cmd_[8] = 12;
  Send(ATAPI_DIR_IN, buf, len);
}

int LnAtapi::GetFd() { return fd_; }

void LnAtapi::SetUserValue(uint32_t value) { user_value_ = value; }

void LnScsiGeneric::BuildRequest(sg_io_hdr_t *hdr, int dir, void *buf, uint32_t len) {
  memset(hdr, 0, sizeof *hdr);
  memset(sense_, 0, sizeof sense_);
  hdr->interface_id = 'S';
  hdr->dxfer_direction = dir == ATAPI_DIR_IN    ? SG_DXFER_FROM_DEV
                         : dir == ATAPI_DIR_OUT ? SG_DXFER_TO_DEV
                                                : SG_DXFER_NONE;
  hdr->cmd_len = sizeof cmd_;
  hdr->mx_sb_len = sizeof sense_;
  hdr->sbp = sense_;
  hdr->iovec_count = 0;
  hdr->dxfer_len = len;
  hdr->dxferp = buf;
  hdr->cmdp = cmd_;
  // The timeout is in milliseconds, so a command may take 10 seconds.
  hdr->timeout = 10000;
  hdr->flags = SG_FLAG_DIRECT_IO;
}

int LnScsiGeneric::Send(int dir, void *buf, uint32_t len) {
  std::lock_guard<std::mutex> lock(SgLock());
  BuildRequest(&hdr_, dir, buf, len);
  // The request is built before this check, so Request() shows the attempted command even when no
  // device is open.
  if (fd_ < 1) return -1;
  const int r = Dev().ioctl(fd_, SG_IO, &hdr_);
  if (r < 0) return r;
  // SG_IO succeeds whenever the request reached the drive; whether the
  // command itself did is in the status words.
  if ((hdr_.info & SG_INFO_OK_MASK) != SG_INFO_OK || hdr_.masked_status != 0 || hdr_.host_status != 0 ||
      hdr_.driver_status != 0)
    return -1;
  return r;
}
