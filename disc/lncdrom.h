#pragma once
// One optical drive (or a folder that holds a disc's files): drive commands
// through the cdrom driver's packet request, disc typing, and ISO 9660 and
// UDF lookups read straight from the sectors.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

class LnAtapi;

// Disc type codes of LnCdrom::GetDiscType.
enum : int {
  DISC_TYPE_DVD = 0,
  DISC_TYPE_VCD = 1,
  DISC_TYPE_CDDA = 2,
  DISC_TYPE_DATA = 4,
  DISC_TYPE_VR = 6,
  DISC_TYPE_FOLDER_DVD = 8,
  DISC_TYPE_FOLDER_VR = 9,
  DISC_TYPE_DVD_UNFINALIZE = 0x20,
  DISC_TYPE_DVD_UNFINALIZE_DVDPR = 0x21,
  DISC_TYPE_BLANK = 0xFD,
  DISC_TYPE_UNKNOWN = 0xFE,
  DISC_TYPE_NO_DISC = 0xFF,
};

// Disc kind bits of LnCdrom::GetDiscKind.
enum : uint32_t {
  DISC_KIND_CDROM = 0x1, DISC_KIND_CDR = 0x2, DISC_KIND_CDRW = 0x4, DISC_KIND_DVDROM = 0x8,
  DISC_KIND_DVDR = 0x10, DISC_KIND_DVDRW = 0x20, DISC_KIND_DVDPRW = 0x40, DISC_KIND_DVDRAM = 0x80,
  DISC_KIND_DVDPR = 0x100,
};

// One track of LnCdrom::ReadTrackList.
struct LnTrackRecord {
  uint32_t packet;   // bit 5 of byte 6 of the track information
  uint32_t track;
  uint32_t session;
  uint32_t start;
  uint32_t next_writable;
  uint32_t free_blocks;
  uint32_t packet_size;
  uint32_t size;
};

// UDF allocation descriptor as the lookups hand it out: length (type bits
// kept, as on the disc) and position.
struct LnShortAd {
  uint32_t length;
  uint32_t position;
};

// A resizable buffer: resizing to the current size keeps the contents, any
// other size starts afresh (contents not kept).
template <typename T> class LnBuffer {
public:
  LnBuffer() = default;
  ~LnBuffer() { delete[] data_; }
  LnBuffer(const LnBuffer &) = delete;
  LnBuffer &operator=(const LnBuffer &) = delete;
  bool Resize(size_t n) {
    if (n == size_) return true;
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    view_ = nullptr;
    if (n == 0) return true;
    data_ = new (std::nothrow) T[n]();
    if (!data_) return false;
    size_ = n;
    view_ = data_;
    return true;
  }
  T *data() { return view_; }
  const T *data() const { return view_; }
  size_t size() const { return size_; }
  T &operator[](size_t i) { return view_[i]; }
  const T &operator[](size_t i) const { return view_[i]; }

private:
  T *data_ = nullptr;
  size_t size_ = 0;
  T *view_ = nullptr;
};

class LnCdrom {
public:
  LnCdrom();
  ~LnCdrom();
  LnCdrom(const LnCdrom &) = delete;
  LnCdrom &operator=(const LnCdrom &) = delete;

  // --- drive object -------------------------------------------------------
  const char *GetFolder() const { return folder_; }
  const char *GetDevice() const { return device_; }
  // 1: a drive answered; 2: folder mode or no usable drive.
  int GetMode() const { return mode_; }
  int GetFd() const { return fd_; }
  void SetRsatTable(const uint8_t *table) { rsat_ = table; }
  int ClearRelocations();
  uint32_t RelocationCount() const { return reloc_count_; }
  uint32_t RelocationSource(uint32_t i) const { return i < reloc_count_ ? reloc_src_[i] : 0; }
  uint32_t RelocationTarget(uint32_t i) const { return i < reloc_count_ ? reloc_dst_[i] : 0; }
  // Process-wide read attempts of the ISO 9660 directory walk, as last read.
  static uint32_t MaxReadTries();

  // Members without effect.
  void Reserved1(uint32_t) {}
  void Reserved2(uint32_t) {}
  uint32_t Reserved3() { return 0x80000001u; }
  int Reserved4() { return 0; }
  int Reserved5() { return 0; }
  int Reserved6() { return 0; }
  int Reserved7() { return 0; }
  int Reserved8() { return 1; }
  int Reserved9() { return 1; }
  int Reserved10(uint32_t) { return 0; }

  // --- drive commands -----------------------------------------------------
  char Inquiry(char letter);
  int ReadsDvd();
  int SetSpeed(uint16_t speed);
  int ReadSectorsRaw(uint32_t lba, void *buf, uint32_t count, int streaming);
  int ReadCdSectors(uint32_t sector_size, uint32_t lba, void *buf, uint32_t count);
  int ReadRawCdSectors(uint32_t lba, void *buf, uint32_t count);
  int ReadSubchannel(uint8_t *buf16);
  int StartStopUnit(uint8_t value);
  int LoadUnload(uint8_t value);
  int LockTray(int allow);
  // 1 on success, 0 on failure.
  int SetStreaming(uint32_t start, uint32_t end, uint32_t read_size);
  int ReadPhysicalFormat();
  int GetConfiguration(uint16_t feature, uint16_t alloc, uint8_t *out512);
  int ReadDiscInformation(uint16_t alloc, uint8_t *out512);
  int ReadTrackInformation(uint32_t track, uint16_t alloc, uint8_t *out512);
  int GetDriveStatus(char letter);
  // Builds the table of contents in out (capacity bytes; it needs
  // 8 x last track + 12).
  int ReadToc(char letter, uint8_t *out, size_t capacity);
  int Eject(char letter, int eject);
  // Fills up to capacity records; *count gets the number of tracks, and the
  // result is 0 when they do not fit.
  int ReadTrackList(uint32_t *count, LnTrackRecord *records, uint32_t capacity);
  uint32_t GetBlockingFactor();

  // --- disc typing ---------------------------------------------------------
  int GetDiscType(const char *path);
  int IsPlayableDisc(const char *path, int letter_flag);
  int GetDiscKind(uint32_t *kind, uint32_t *status);
  int IsUnfinalizedDvdVideo(char letter);
  int FindRsat(char letter, uint8_t *table32k);
  static bool IsRsat(const uint8_t *p);
  static void DefaultRsat(uint8_t *table32k);

  // --- file systems --------------------------------------------------------
  int FindFile(const char *path, int32_t *start, int32_t *size);
  int FolderExists(const char *path);
  int32_t GetFileStart(const char *path);
  int32_t GetFileSize(const char *path);
  int GetVolumeInfo(const char *folder, char *name, size_t name_cap, uint32_t *counter, void *unused1,
                    void *unused2, char *date, size_t date_cap);
  int ReadSectors(uint32_t lba, void *buf, uint32_t count, int streaming);
  int LoadSparablePartition(uint32_t *part_start, uint8_t *root_icb16, void *unused1, void *unused2,
                            const uint8_t *anchor, uint32_t fileset_location);
  int LoadSparingTable(uint32_t location, uint32_t size, uint32_t part_start);
  int ReadUdfIcb(uint32_t part_start, const char *name, const uint8_t *icb16, void *out, int *search,
                 int mode, uint8_t *file_type);
  int WalkUdfPath(const char *path, uint32_t part_start, uint8_t *icb16, void *out);
  int GetUdfExtent(const char *path, int32_t *start, int32_t *size);
  int GetUdfAllocationSize(const char *path, uint32_t *bytes, uint8_t *file_type);
  int GetUdfAllocation(const char *path, LnShortAd *out);
  int FindVrFiles(const char *path, int32_t *start, int32_t *size, LnShortAd *extents, uint32_t *capacity);

private:
  int Packet(const uint8_t cmd[12], void *buf, uint32_t len, int dir, uint8_t *sense = nullptr,
             uint32_t *resid = nullptr);
  bool ReadTracks(std::vector<LnTrackRecord> *tracks);
  int FindIso(const uint8_t *pvd, const char *path, bool want_folder, int32_t *start, int32_t *size);
  bool UdfPresent();
  int ReadIsoSectorRetried(uint32_t lba, uint8_t *buf);
  int ReadPrimaryVolume(uint8_t *sector);

  int fd_;
  LnAtapi *atapi_;
  char folder_[32];
  char device_[32];
  char letter_;
  int mode_;
  LnBuffer<uint8_t> sector_;
  LnBuffer<uint8_t> second_;
  const uint8_t *rsat_;
  LnBuffer<uint32_t> reloc_src_;
  LnBuffer<uint32_t> reloc_dst_;
  uint32_t reloc_count_;
  uint8_t probe_done_;
  uint8_t udf_present_;
};
