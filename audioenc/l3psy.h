#pragma once
// Perceptual model of the Layer III path: per granule and channel the
// perceptual entropy and the allowed-noise ratio of every scalefactor band.
#include <cstdint>

#include "audioenc/l3types.h"

// buffer: the granule's 576 samples of the channel; savebuf: the channel's
// 1344-float save buffer; chn 0 or 1; sfreq: one of the six Layer III rates
// in Hz. Writes ratio_d[21], ratio_ds[12][3], *pe, and sets cod_info's block
// fields to a short block when the granule holds an attack, else to a long
// one (the caller chooses the start and stop windows around it).
void L3psycho_anal(const int16_t *buffer, float *savebuf, int chn, float sfreq, double ratio_d[21],
                   double ratio_ds[12][3], float *pe, gr_info *cod_info);
// Makes the next call initialise again.
void reset_L3psycho();
// Partition counts of the tables built for a rate (long, short), for tests.
void L3psy_partition_counts(float sfreq, int *nlong, int *nshort);
