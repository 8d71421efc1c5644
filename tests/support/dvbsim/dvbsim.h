#pragma once
// Stand-in DVB-T adapter 0 and Twinhan DST driver, written from the Linux
// DVB API headers and the kernel's documented demux behaviour:
// - the frontend locks only on a frequency that has a fixture stream;
// - the demux serves, for a PES filter with DMX_OUT_TAP, the payloads of the
//   filtered PID's packets from the first one that starts a unit, as the
//   kernel's software demux does (so the first byte read of a table PID is
//   the pointer field);
// - a PES filter on PID 0x2000 with DMX_OUT_TS_TAP sends every 188-byte
//   packet of the tuned fixture to the DVR node, at the fixture's own rate
//   (from its PCRs) times a speed factor; the fixture is looped.
// - with the hybrid card's capture node enabled, /dev/video1 streams the
//   tuned multiplex in memory-mapped Video4Linux 2 capture buffers of whole
//   packets at the same rate, whatever the demux does.
// Fixtures: a folder of transport streams named by frequency in kHz
// ("533000.ts"), set with SetFixtureDir or BRASTEL_DVBSIM_DIR.
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "simio/simio.h"

namespace dvbsim {
void SetFixtureDir(const std::string &dir);
// Multiplies the DVR's delivery rate (1 = real time).
void SetSpeed(double factor);
// 0 when open would fail for a present node: a frontend that is not DVB-T.
void SetFrontendType(int feType);
// The hybrid card's transport-stream capture node /dev/video1.
void EnableTSVideo(bool on);
// The frontend's SNR reading while locked (unlocked it reads 0).
void SetSNR(uint16_t snr);
// Counters for tests.
struct Stats {
  unsigned tunes = 0, lockedTunes = 0, sectionReads = 0;
  uint64_t dvrBytes = 0, tsVideoBytes = 0;
  unsigned snrReads = 0, streamOns = 0, streamOffs = 0, mapped = 0;
  std::vector<uint32_t> tunedFrequencies; // Hz
};
Stats GetStats();
void Reset();

// Whole-process service (the interposer) and DeviceIO tables call these.
// Open returns 1 when path is a simulated node now standing behind fd, 0 when
// the path is not ours, -1 (errno set) when the node is absent.
int Open(const char *path, int flags, int fd);
bool Handles(int fd);
int Close(int fd);
int Ioctl(int fd, unsigned long request, void *arg);
ssize_t Read(int fd, void *buf, size_t len);
int Poll(struct pollfd *fds, nfds_t n, int timeout);
void *Mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
int Munmap(void *addr, size_t len);
// The calls above as one family; it claims /dev/dvb/, /dev/twinhan and
// /dev/video1.
const simio::Backend &Backend();

// The fixture bytes the DVR serves from its start for a frequency, looped:
// what a test compares the read-back stream with.
std::vector<uint8_t> FixtureBytes(uint32_t frequencyHz);

// Twinhan driver: enabled with the given program lists per frequency (kHz).
// Its SI node answers the status request with 1 once the tuned
// transponder's tables are gathered (else 0), and the read request with the
// number of programs gathered there; the gather request ends the wait of a
// transponder that has not gathered yet.
struct TwinhanProgram {
  uint8_t raw[636];
};
void EnableTwinhan(bool on);
void SetTwinhanPrograms(uint32_t freqKHz, const std::vector<TwinhanProgram> &programs,
                        int emptyAnswersFirst = 0);
struct TwinhanLog {
  std::vector<std::vector<uint8_t>> tuneRecords, readEnableRecords;
  unsigned programListRequests = 0;
  // The SI node's status, gather and read requests: code and the four bytes
  // the caller passed (for the gather request) or was given back.
  std::vector<std::pair<unsigned long, std::vector<uint8_t>>> siRequests;
};
TwinhanLog GetTwinhanLog();
// The Twinhan demux node stops delivering (for the read deadline).
void SetTwinhanStall(bool stall);
} // namespace dvbsim
