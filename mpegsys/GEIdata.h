#pragma once
// Data blocks, control records and the sink interface that every stage of the
// systems toolkit passes along.
#include "LIBLINUX/windows.h"
#include <cstdint>

enum : uint32_t {
  GEI_CTRL_NONE = 0x1,
  GEI_CTRL_FLUSH = 0x2,
  GEI_CTRL_END_FLUSH = 0x4,
  GEI_CTRL_EOS = 0x8,
  GEI_CTRL_CLEAR_EOS = 0x10,
  GEI_CTRL_QUIT = 0x20,
};

class CGEIcontrol {
public:
  explicit CGEIcontrol(uint32_t code = GEI_CTRL_NONE) : code(code) {}
  void Set(uint32_t c) { code = c; }
  uint32_t Get() const { return code; }
  uint32_t code;
};

// Block flags.
enum : uint32_t {
  GEI_F_TIME = 0x1, // time stamp valid (stream input) / a DTS was written (pack)
  GEI_F_PTS = 0x2,
  GEI_F_PACKET = 0x8,
  GEI_F_AU_START = 0x10,
  GEI_F_SYNC = 0x20,
};

class CGEIdata {
public:
  CGEIdata() { Init(0); }
  ~CGEIdata() { Free(); }
  CGEIdata(const CGEIdata &) = delete;
  CGEIdata &operator=(const CGEIdata &src); // the navigation multiplexer's copy

  void Init(uint32_t size);
  // 0 on success, -1 when a non-zero size could not be allocated (the block
  // then holds no payload).
  int Alloc(uint32_t size);
  void Free() { Alloc(0); }
  void Reset();

  uint64_t pts = 0;
  uint64_t dts = 0;
  uint64_t scr = 0;
  uint64_t ptm = 0;
  uint32_t stream_id = 0;
  uint32_t substream_id = 0;
  uint32_t length = 0;
  uint32_t flags = 0;
  uint32_t control = GEI_CTRL_NONE;
  uint32_t used = 0;
  bool owns = false;
  uint32_t size = 0;
  uint8_t *data = nullptr;
  // Per access-unit kind (index = kind 0..8): access units starting here.
  uint8_t au_count[9] = {};
  uint32_t first_au = 0;
  uint8_t frame_number = 0;
  uint32_t au_bytes[32] = {};
  uint64_t au_time[32] = {};
};

class IGEIinput {
public:
  virtual int32_t Input(CGEIdata *data) = 0;
  virtual int32_t Control(CGEIcontrol *control) = 0;
  virtual ~IGEIinput() = default;
};

class CGEIfilewriter : public IGEIinput {
public:
  CGEIfilewriter(const char *file_name, IGEIinput *next);
  ~CGEIfilewriter() override;
  int32_t Input(CGEIdata *data) override;
  int32_t Control(CGEIcontrol *control) override;
  int SetNext(IGEIinput *next) { next_ = next; return 0; }
  IGEIinput *GetNext() const { return next_; }
  int OpenFile(const char *file_name);
  int CloseFile();
  // Whether every block so far reached the file whole.
  bool WriteFailed() const { return write_failed_; }

private:
  IGEIinput *next_ = nullptr;
  HANDLE file_ = nullptr;
  bool write_failed_ = false;
};
