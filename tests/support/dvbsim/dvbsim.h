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
// Fixtures: a folder of transport streams named by frequency in kHz
// ("533000.ts"), set with SetFixtureDir or BRASTEL_DVBSIM_DIR.
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace dvbsim {
void SetFixtureDir(const std::string &dir);
// Multiplies the DVR's delivery rate (1 = real time).
void SetSpeed(double factor);
// 0 when open would fail for a present node: a frontend that is not DVB-T.
void SetFrontendType(int feType);
// Counters for tests.
struct Stats {
  unsigned tunes = 0, lockedTunes = 0, sectionReads = 0;
  uint64_t dvrBytes = 0;
  std::vector<uint32_t> tunedFrequencies; // Hz
};
Stats GetStats();
void Reset();

// Whole-process service (the interposer) and DeviceIO tables call these.
// Open returns 1 when path is a simulated node now standing behind fd, 0 when
// the path is not ours, -1 (errno set) when the node is absent.
int Open(const char *path, int fd);
bool Handles(int fd);
int Close(int fd);
int Ioctl(int fd, unsigned long request, void *arg);
ssize_t Read(int fd, void *buf, size_t len);
int Poll(struct pollfd *fds, nfds_t n, int timeout);

// The fixture bytes the DVR serves from its start for a frequency, looped:
// what a test compares the read-back stream with.
std::vector<uint8_t> FixtureBytes(uint32_t frequencyHz);

// Twinhan driver: enabled with the given program lists per frequency (kHz).
struct TwinhanProgram {
  uint8_t raw[636];
};
void EnableTwinhan(bool on);
void SetTwinhanPrograms(uint32_t freqKHz, const std::vector<TwinhanProgram> &programs,
                        int emptyAnswersFirst = 0);
struct TwinhanLog {
  std::vector<std::vector<uint8_t>> tuneRecords, readEnableRecords;
  unsigned programListRequests = 0;
};
TwinhanLog GetTwinhanLog();
// The Twinhan demux node stops delivering (for the read deadline).
void SetTwinhanStall(bool stall);
} // namespace dvbsim
