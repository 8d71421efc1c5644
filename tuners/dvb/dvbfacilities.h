#pragma once
#include <cstdint>

#include "tuners/dvb/dvbrecords.h"

class CDVBTunerLinuxTVCtrl;
class CDVBTunerTwinhanCtrl;

struct TuningKeyword {
  const char *text;
  uint32_t code;
};
const TuningKeyword *TuningFecTable();
const TuningKeyword *TuningModulationTable();
const TuningKeyword *TuningBandwidthTable();
const TuningKeyword *TuningTransmissionTable();
const TuningKeyword *TuningGuardTable();
const TuningKeyword *TuningHierarchyTable();
uint32_t LookupTuningKeyword(const char *text, const TuningKeyword *table, uint32_t absent);

// Appends the S, C and T lines of a text tuning file to the controller's
// tuning entries; 0, or 0x80000008 for a null path or a file that will not
// open.
int LoadTuningFile(CDVBTunerLinuxTVCtrl *ctrl, const char *path);

struct LNBType {
  const char *name;
  const char *description[3];
  uint32_t lowMHz, highMHz, switchMHz;
};
const LNBType *EnumLNB(unsigned index);

void SleepMilliseconds(unsigned ms);
int GetBit(const uint8_t *bytes, unsigned bit);
void SetBit(uint8_t *bytes, unsigned bit);
uint32_t DecodeBCD32(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

struct DVBDateTime {
  int year, month, day, weekday, hour, minute;
};
void AdjustLocalTime(DVBDateTime *t, int offsetMinutes, int flag);

bool GetDVBFreqTableCopy(int country, uint32_t *count, const DVBFreqEntry **table);

// The Twinhan SI node's further requests. The records are the driver's; the
// controller passes at least the four bytes the request codes name.
// Status of the SI descriptor the controller holds open, which is closed
// after; 0, or -1 when none is open or the request fails.
int QuerySIStatus(CDVBTunerTwinhanCtrl *ctrl, void *record);
// Asks the driver to gather (on a thread of its own), waits the given
// seconds, then reads the driver's record; 0, or -1 when the read fails.
int RequestSIWithDelay(CDVBTunerTwinhanCtrl *ctrl, unsigned seconds, void *record);
