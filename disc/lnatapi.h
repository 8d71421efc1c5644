#pragma once
// Drive command blocks for a host that holds its own drive descriptor:
// LnAtapi builds 12-byte MMC commands and hands them to Send; LnScsiGeneric
// sends them with the SCSI generic request SG_IO.
#include <cstdint>
#include <scsi/sg.h>

// Transfer directions of LnAtapi::Send.
enum : int { ATAPI_DIR_NONE = 0, ATAPI_DIR_IN = 1, ATAPI_DIR_OUT = 2 };

class LnAtapi {
public:
  LnAtapi();
  virtual ~LnAtapi();
  LnAtapi(const LnAtapi &) = delete;
  LnAtapi &operator=(const LnAtapi &) = delete;

  virtual void Inquiry(uint8_t *buf, uint32_t len);
  virtual void Read12(uint8_t *buf, uint32_t lba, uint32_t count);
  virtual int Reserved1();
  virtual int Reserved2();
  virtual int Reserved3();
  virtual void ReadDvdStructure(uint8_t *buf, uint32_t len);
  virtual void PreventAllow();
  virtual void StartStopUnit(uint8_t value);
  virtual void LoadUnload(uint8_t value);
  // CDS_DISC_OK (4) when the drive answered with empty sense data, else
  // CDS_DRIVE_NOT_READY (3).
  virtual int TestUnitReady();
  virtual void ModeSense(uint8_t *buf, uint32_t len);
  virtual void SetCdSpeed(uint16_t speed, uint8_t *buf, uint32_t len);
  virtual void RawCommand(const uint8_t cmd[12], uint8_t *buf, uint32_t len);
  virtual void GetConfiguration(uint8_t *buf, uint32_t len);
  virtual void ReadDvdStructureLength(uint8_t *buf, uint32_t len);
  virtual void ReadDiscInformation(uint8_t *buf, uint32_t len);
  // 0 or more on success, negative on failure.
  virtual int Send(int dir, void *buf, uint32_t len) = 0;
  virtual int Reserved4() = 0;
  virtual int GetFd();
  virtual int Reserved5() = 0;
  virtual int Reserved6() = 0;
  virtual int Reserved7() = 0;
  virtual int Reserved8(uint32_t value) = 0;
  virtual void SetUserValue(uint32_t value);

  void SetDriveValue(uint32_t value) { drive_value_ = value; }
  // The descriptor is the host's: Open opens a device read-only and
  // non-blocking through the device layer, Close (and the destructor)
  // closes it.
  int Open(const char *path);
  void Close();

  const uint8_t *CommandBlock() const { return cmd_; }
  const uint8_t *Sense() const { return sense_; }

protected:
  uint8_t cmd_[12];
  uint8_t sense_[255];
  int fd_;
  uint32_t drive_value_;
  uint32_t user_value_;
  sg_io_hdr_t hdr_;

private:
  void Clear();
};

class LnScsiGeneric : public LnAtapi {
public:
  int Send(int dir, void *buf, uint32_t len) override;
  int Reserved1() override { return 0; }
  int Reserved4() override { return 0; }
  int Reserved5() override { return 0; }
  int Reserved6() override { return 1; }
  int Reserved7() override { return 0; }
  int Reserved8(uint32_t) override { return 0; }
  virtual void BuildRequest(sg_io_hdr_t *hdr, int dir, void *buf, uint32_t len);
  // The request record of the last Send.
  const sg_io_hdr_t &Request() const { return hdr_; }
};
