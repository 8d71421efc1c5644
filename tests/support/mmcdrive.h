#pragma once
// A simulated optical drive behind the device layer. It answers the cdrom
// driver's requests (CDROM_SEND_PACKET, CDROM_DRIVE_STATUS,
// CDROM_DISC_STATUS, CDROMREADTOCHDR, CDROMREADTOCENTRY) and SG_IO with MMC
// command blocks, from a disc image on file and a description of the disc:
// its profile, disc status, tracks and injected failures. Every command is
// logged.
//
// The drive itself needs no platform code; MmcDriveInstall (header-only)
// puts it behind the device layer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tu {

struct MmcTrack {
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t next_writable = 0;
  uint32_t free_blocks = 0;
  uint32_t packet_size = 0;
  bool packet = false;
  uint32_t session = 1;
  bool data = true; // data or audio track, for the table of contents
};

struct MmcCommand {
  uint8_t cdb[12];
  uint32_t length;    // transfer length asked for
  int direction;      // CGC_DATA_* for the packet request, SG_DXFER_* for SG_IO
  bool sg;            // came through SG_IO
  bool ok;
  // SG_IO request fields as the caller set them.
  int interface_id, dxfer_direction;
  unsigned cmd_len, mx_sb_len, timeout, flags, iovec_count;
  bool sbp_set;
  std::vector<uint8_t> out; // data written to the drive
};

// Fails matching commands: opcode (0xFF any), a block range for reads, and
// how many times (-1 always).
struct MmcFault {
  uint8_t opcode = 0xFF;
  uint32_t first = 0, last = 0xFFFFFFFFu;
  int times = -1;
  uint8_t key = 3, asc = 0x11, ascq = 0; // unrecovered read error
};

class MmcDrive {
public:
  // An empty image path makes a drive without a disc.
  explicit MmcDrive(const std::string &image = std::string());
  // A disc image held in memory (copied), for mutated and generated discs.
  MmcDrive(const uint8_t *data, size_t size);
  ~MmcDrive();
  MmcDrive(const MmcDrive &) = delete;
  MmcDrive &operator=(const MmcDrive &) = delete;

  bool ok() const { return img_fd_ >= 0 || image_.empty() || !mem_.empty(); }
  uint32_t blocks() const { return blocks_; }
  bool is_open() const { return fd_ >= 0; }

  // The node that opens this drive.
  std::string path = "/dev/sim-sr0";

  // --- the disc ---
  uint16_t profile = 0x10;                // current MMC profile
  int drive_status = 4;                   // CDS_DISC_OK
  std::vector<int> drive_status_script;   // consumed first, one per request
  int disc_status = 101;                  // CDS_DATA_1; negative: the request fails
  uint8_t mmc_disc_status = 2;            // 0 empty, 1 incomplete, 2 complete
  bool erasable = false;
  std::vector<MmcTrack> tracks;           // default: one track over the image
  uint16_t blocking = 16;                 // random-readable feature
  // Extra sectors served instead of the image's (absolute block -> 2048 bytes).
  void Put(uint32_t lba, const std::vector<uint8_t> &sector);
  void ClearPuts() { extra_.clear(); }
  // The sector as the drive serves it (empty past the end).
  std::vector<uint8_t> Get(uint32_t lba);

  // --- the drive ---
  bool answer_inquiry = true;
  uint8_t inquiry_byte3 = 0x32;           // ATAPI transport version 3
  bool reads_dvd = true;                  // capabilities page
  bool open_fails = false;
  std::vector<MmcFault> faults;
  bool sg_fail_ioctl = false;             // SG_IO itself fails (no device)

  // --- what was asked ---
  std::vector<MmcCommand> log;
  std::vector<std::string> opened;
  int drive_status_requests = 0;
  int reads = 0;                          // READ(12) commands, failed ones too
  uint8_t tray = 0;

  // Device-layer entries; they serve this drive's node and descriptor and
  // pass everything else to the system.
  static int Open(const char *p, int flags, int mode);
  static int Close(int fd);
  static int Ioctl(int fd, unsigned long request, void *arg);
  static MmcDrive *current;

private:
  struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
  };
  bool Execute(const uint8_t *cdb, uint8_t *buf, uint32_t len, const uint8_t *out, uint32_t *done, Sense *s);
  bool ReadBlocks(uint32_t lba, uint32_t n, uint8_t *buf, Sense *s);
  bool Faulted(uint8_t op, uint32_t lba, uint32_t n, Sense *s);
  std::vector<MmcTrack> Tracks() const;
  int Packet(void *arg);
  int ScsiGeneric(void *arg);

  std::string image_;
  int img_fd_ = -1;
  uint32_t blocks_ = 0;
  int fd_ = -1;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> extra_;
  std::vector<uint8_t> mem_;
};

} // namespace tu
