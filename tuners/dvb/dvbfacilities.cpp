// Facilities the controllers offer a host but do not use themselves: the
// text tuning-file reader, the LNB table, bit, BCD, sleep and date helpers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>

#include "tuners/dvb/dvbfacilities.h"
#include "platform/deviceio.h"
#include "tuners/dvb/linuxtvctrl.h"
#include "tuners/dvb/twinhanctrl.h"

namespace {
// Each keyword table ends in an empty entry, whose null text stops LookupTuningKeyword. The codes
// of AUTO, 9 here, are also what LoadTuningFile falls back to for an unknown word, so the two must
// change together.
const TuningKeyword kFec[] = {{"NONE", 0}, {"1/2", 1}, {"2/3", 2}, {"3/4", 3}, {"4/5", 4},
                              {"5/6", 5},  {"6/7", 6}, {"7/8", 7}, {"8/9", 8}, {"AUTO", 9}, {}};
const TuningKeyword kModulation[] = {{"QPSK", 0},   {"QAM16", 1},  {"QAM32", 2}, {"QAM64", 3},
                                     {"QAM128", 4}, {"QAM256", 5}, {"AUTO", 6},  {}};
const TuningKeyword kBandwidth[] = {{"8MHz", 0}, {"7MHz", 1}, {"6MHz", 2}, {"AUTO", 3}, {}};
const TuningKeyword kTransmission[] = {{"2k", 0}, {"8k", 1}, {"AUTO", 2}, {}};
const TuningKeyword kGuard[] = {{"1/32", 0}, {"1/16", 1}, {"1/8", 2}, {"1/4", 3}, {"AUTO", 4}, {}};
const TuningKeyword kHierarchy[] = {{"NONE", 0}, {"1", 1}, {"2", 2}, {"4", 3}, {"AUTO", 4}, {}};

// The numbers are in MHz, local oscillators first; entries with a single oscillator leave the last
// two at 0. The bound in EnumLNB must follow the size of this table.
const LNBType kLNB[5] = {
    {"UNIVERSAL",
     {"Europe", "10800 to 11800 MHz and 11600 to 12700 Mhz", "Dual LO, loband 9750, hiband 10600 MHz"},
     9750, 10600, 11700},
    {"DBS", {"Expressvu, North America", "12200 to 12700 MHz", "Single LO, 11250 MHz"}, 11250, 0, 0},
    {"STANDARD", {"10945 to 11450 Mhz", "Single LO, 10000 Mhz", nullptr}, 10000, 0, 0},
    {"ENHANCED", {"Astra", "10700 to 11700 MHz", "Single LO, 9750 MHz"}, 9750, 0, 0},
    {"C-BAND", {"Big Dish", "3700 to 4200 MHz", "Single LO, 5150 Mhz"}, 5150, 0, 0},
};

constexpr unsigned long kSIStatus = 0x80045133, kSIRequest = 0x40045134, kSIRead = 0x80045135;
const char *const kSIPath = "/dev/twinhan_si0";

// Open, one request, close: the SI node is never held between them.
int SIRequestOnce(unsigned long request, void *arg) {
  const int fd = Dev().open(kSIPath, O_RDONLY, 0);
  if (fd < 0) {
    std::printf("Error: Can't open %s: %s(%d)\n", kSIPath, std::strerror(errno), fd);
    return -1;
  }
  const int r = Dev().ioctl(fd, request, arg);
  Dev().close(fd);
  return r == 0 ? 0 : -1;
}

bool LeapFeb(int year) { return year % 4 == 0; }

int MonthLength(int month, int year) {
  switch (month) {
  case 4: case 6: case 9: case 11: return 30;
  case 2: return LeapFeb(year) ? 29 : 28;
  default: return 31;
  }
}

// The first word of a line, so that "T2" or "S2" lines are not taken for
// the one-letter formats.
bool Starts(const char *line, char c) { return line[0] == c && (line[1] == ' ' || line[1] == '\t'); }
} // namespace

const TuningKeyword *TuningFecTable() { return kFec; }
const TuningKeyword *TuningModulationTable() { return kModulation; }
const TuningKeyword *TuningBandwidthTable() { return kBandwidth; }
const TuningKeyword *TuningTransmissionTable() { return kTransmission; }
const TuningKeyword *TuningGuardTable() { return kGuard; }
const TuningKeyword *TuningHierarchyTable() { return kHierarchy; }

// Compares whole words and case, so "auto" does not match "AUTO". A null text or table also gives
// absent.
uint32_t LookupTuningKeyword(const char *text, const TuningKeyword *table, uint32_t absent) {
  if (!text || !table) return absent;
  for (; table->text; ++table)
    if (!std::strcmp(text, table->text)) return table->code;
  return absent;
}

// Appends one entry to ctrl->tuningEntries for each line that parses and keeps those already
// there. Other lines are skipped silently, so 0 means that the file could be opened, not that it
// held an entry.
int LoadTuningFile(CDVBTunerLinuxTVCtrl *ctrl, const char *path) {
  if (!ctrl || !path) return CDVBTunerLinuxTVCtrl::kError;
  FILE *f = std::fopen(path, "r");
  if (!f) return CDVBTunerLinuxTVCtrl::kError;
  char line[200];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == '\n' || line[0] == 0) continue;
    DVBTuningEntry e;
    std::memset(&e, 0, sizeof e);
    e.Inversion = ctrl->inversion;
    unsigned freq = 0, rate = 0;
    // The field widths in the formats below leave room for the terminator: at most 7 characters go
    // into these 8 bytes, and 1 into pol.
    char a[8] = {}, b[8] = {}, c[8] = {}, d[8] = {}, g[8] = {}, h[8] = {}, k[8] = {};
    char pol[2] = {};
    if (Starts(line, 'S') && std::sscanf(line, "S %u %1[HVLR] %u %4s\n", &freq, pol, &rate, a) == 4) {
      e.Type = 0;
      e.Frequency = freq;
      e.SymbolRateOrBandwidth = rate;
      e.Fec = LookupTuningKeyword(a, kFec, 9);
      // V and R give 1, H and L give 0. "S 11778000 V 27500000 3/4" yields Type 0, Fec 3 and
      // Polarisation 1.
      e.Polarisation = pol[0] == 'V' || pol[0] == 'R';
    } else if (Starts(line, 'C') &&
               std::sscanf(line, "C %u %u %4s %6s\n", &freq, &rate, a, b) == 4) {
      e.Type = 1;
      e.Frequency = freq;
      e.SymbolRateOrBandwidth = rate;
      e.Fec = LookupTuningKeyword(a, kFec, 9);
      // In a C entry this field holds the modulation; the T branch stores its second FEC here and
      // puts the modulation in Modulation.
      e.ModulationOrFecLP = LookupTuningKeyword(b, kModulation, 6);
    } else if (Starts(line, 'T') && std::sscanf(line, "T %u %4s %4s %4s %7s %4s %4s %4s\n", &freq, a, b,
                                                c, d, g, h, k) == 8) {
      // "T 474000000 8MHz 2/3 NONE QAM64 8k 1/4 NONE" yields bandwidth 0, Fec 2, ModulationOrFecLP
      // 0, Modulation 3, TransmissionMode 1, GuardInterval 3 and Hierarchy 0.
      e.Type = 2;
      e.Frequency = freq;
      e.SymbolRateOrBandwidth = LookupTuningKeyword(a, kBandwidth, 3);
      e.Fec = LookupTuningKeyword(b, kFec, 9);
      e.ModulationOrFecLP = LookupTuningKeyword(c, kFec, 9);
      e.Modulation = LookupTuningKeyword(d, kModulation, 6);
      e.TransmissionMode = LookupTuningKeyword(g, kTransmission, 2);
      e.GuardInterval = LookupTuningKeyword(h, kGuard, 4);
      e.Hierarchy = LookupTuningKeyword(k, kHierarchy, 4);
    } else {
      // Other delivery systems (T2, S2) and malformed lines.
      continue;
    }
    ctrl->tuningEntries.push_back(e);
  }
  std::fclose(f);
  return 0;
}

// Gives null past the end, so a caller can count up from 0 until it stops.
const LNBType *EnumLNB(unsigned index) { return index < 5 ? &kLNB[index] : nullptr; }

void SleepMilliseconds(unsigned ms) {
  // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep writes the
  // time left into t, and the loop sleeps only that.
  timespec t{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Bits count from the lowest one of the first byte: bit 10 is bit 2 of bytes[1]. The caller must
// keep bit inside the array.
int GetBit(const uint8_t *bytes, unsigned bit) { return (bytes[bit / 8] >> (bit % 8)) & 1; }
void SetBit(uint8_t *bytes, unsigned bit) { bytes[bit / 8] = uint8_t(bytes[bit / 8] | (1u << (bit % 8))); }

// Reads eight decimal digits, high nibble first: 0x01 0x17 0x78 0x00 gives 1177800.
uint32_t DecodeBCD32(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return uint32_t(b0 >> 4) * 10000000u + uint32_t(b0 & 15) * 1000000u + uint32_t(b1 >> 4) * 100000u +
         uint32_t(b1 & 15) * 10000u + uint32_t(b2 >> 4) * 1000u + uint32_t(b2 & 15) * 100u +
         uint32_t(b3 >> 4) * 10u + uint32_t(b3 & 15);
}

// Works in place and moves the date by one day at most, so the offset must stay below a day. With
// -330, 22:45 becomes minute 75 and hour 27, which carries to 28:15 and ends as 04:15 on the next
// day.
void AdjustLocalTime(DVBDateTime *t, int offsetMinutes, int flag) {
  if (!t) return;
  // Offsets are subtracted: -480 (UTC+8) moves the time forward.
  int minute = t->minute - offsetMinutes % 60;
  int hour = t->hour - offsetMinutes / 60;
  if (minute >= 60) minute -= 60, ++hour;
  // A time moved before midnight borrows from the previous day.
  if (minute < 0) minute += 60, --hour;
  // Taken off before the day check, so this hour can also cross midnight.
  if (flag == 1) --hour;
  int dayMove = 0;
  if (hour >= 24) hour %= 24, dayMove = 1;
  else if (hour < 0) hour += 24, dayMove = -1;
  t->minute = minute;
  t->hour = hour;
  if (dayMove > 0) {
    t->weekday = t->weekday >= 7 ? 1 : t->weekday + 1;
    if (++t->day > MonthLength(t->month, t->year)) {
      t->day = 1;
      if (++t->month > 12) t->month = 1, ++t->year;
    }
  } else if (dayMove < 0) {
    t->weekday = t->weekday <= 1 ? 7 : t->weekday - 1;
    if (--t->day < 1) {
      // The month steps back first, so the day becomes the last one of the previous month: 1 May
      // turns into 30 April.
      if (--t->month < 1) t->month = 12, --t->year;
      t->day = MonthLength(t->month, t->year);
    }
  }
}

// Passes the caller's pointers straight on and makes no copy of its own.
bool GetDVBFreqTableCopy(int country, uint32_t *count, const DVBFreqEntry **table) {
  return GetDVBFreqTable(country, count, table);
}

// Works once per open ctrl->si: the descriptor is closed and set to -1 whether or not the request
// succeeds.
int QuerySIStatus(CDVBTunerTwinhanCtrl *ctrl, void *record) {
  if (!ctrl || !record || ctrl->si < 0) return -1;
  const int r = Dev().ioctl(ctrl->si, kSIStatus, record);
  Dev().close(ctrl->si);
  ctrl->si = -1;
  return r == 0 ? 0 : -1;
}

// Sends the request on a thread while the caller waits, then reads the answer into record. A
// failed request or thread is only printed; the return value is that of the read.
int RequestSIWithDelay(CDVBTunerTwinhanCtrl *ctrl, unsigned seconds, void *record) {
  if (!ctrl || !record) return -1;
  std::thread request;
  try {
    request = std::thread([] {
      uint32_t word = 0;
      if (SIRequestOnce(kSIRequest, &word) != 0) std::printf("ioctl SI request failed !\n");
    });
  } catch (...) {
    std::fprintf(stderr, "Can't create SI request thread!\n");
  }
  // The cap keeps the product within 32 bits: 4294967 * 1000 still fits, one second more would
  // wrap to a short sleep.
  DvbSleepMs(seconds > 4294967u ? 4294967000u : seconds * 1000);
  // The request is over before the record is read, and no thread outlives
  // the call.
  if (request.joinable()) request.join();
  return SIRequestOnce(kSIRead, record);
}
