#pragma once
// Partition tables of the Layer III perceptual model for the six sampling
// rates: the calculation partitions of the long (1024-point) and short
// (256-point) spectra, and where each scalefactor band lies on them.
#include "audioenc/l3types.h"

const int kL3PsyParts = 63;

struct l3psy_partitions {
  int n;                     // partitions of the rate; the rest are empty
  int lines[kL3PsyParts];    // spectrum lines of each partition
  int first[kL3PsyParts];    // its first line
  double bval[kL3PsyParts];  // critical-band rate of its lines, in Bark
  double minval[kL3PsyParts]; // long: least signal-to-mask ratio, dB
  double qthr[kL3PsyParts];  // threshold in quiet, energy
  double norm[kL3PsyParts];  // 1 / the spreading that reaches it
  double snr[kL3PsyParts];   // short: signal-to-mask ratio, dB
};

// Scalefactor band b covers the fraction w1 of partition bu, the whole of
// the partitions between, and the fraction w2 of partition bo.
struct l3psy_band {
  int cbw, bu, bo;
  double w1, w2;
};

struct l3psy_tables {
  l3psy_partitions lng, shrt;
  l3psy_band lband[21], sband[12];
};

// Spreading from a partition at Bark bj into one at bi; forward is bj >= bi
// in partition order (the masker above the masked one).
double l3psy_spreading(double bi, double bj, bool forward);

// The tables of a rate in Hz (32000, 44100, 48000, 16000, 22050, 24000)
// over the scalefactor bands sb of that rate; false for another rate.
bool l3psy_build_tables(int rate_hz, const sfb_bounds_t &sb, l3psy_tables *t);
