#pragma once
// Rate control: Test Model 5's three steps in integer arithmetic, with a
// model of the decoder's video buffer (VBV) that fills in vbv_delay and keeps
// the buffer from overflowing or running dry.
#include <cstdint>

#include "videoenc/m2venccore.h"

struct t_RateControl {
  int64_t Xi, Xp, Xb;    // complexities
  int64_t d0i, d0p, d0b; // virtual buffer fullness per picture type
  int64_t r;             // reaction parameter
  int64_t avg_dist;
  int64_t last_dist[3];
  int64_t eop_bits;
  int64_t delivered, counted; // bits x the frame rate's numerator
  int pictures_since_event;
  int64_t vbv_63_64, vbv_3_8, vbv_1_2, vbv_1_4, vbv_7_8;
  int64_t vbv_target;
  int64_t V;
  int64_t R;
  int64_t Tmin, Tmax;
  int64_t d;
  int64_t Rgop, Rgop_max;
  int64_t R_bounded;
  int Np, Nb;
  int64_t S0;
  int64_t dist_coded, dist_total;
  int64_t T;
  int64_t Q_sum;
  int64_t arrivals;
  int64_t T_floor;
  int cur_mquant;
  int64_t decoding_time;
  int64_t start_time; // decoding time of the first picture, 90 kHz ticks
  int64_t periods;    // frame periods since the first picture
  int64_t next_ip_delay;
  int64_t vbv_dev, vbv_room, vbv_above_half;
  int64_t vbv_half;
  int pictures; // pictures coded in the sequence (coding order)
  int last_vbv_delay;
  int64_t last_stuffing; // zero bytes appended to the last picture
};
extern t_RateControl rc;

// Flags and statistics shared with the pipeline and the transform.
extern uint8_t bVbvLow;
extern uint8_t bCopyBPicture;
extern float quant_ring[10];
extern float quant_mean, last_p_quant, last_b_quant;

void RcInitPicture(mbinfo *records);
void RcVbvAdjust();
int RcStartMb();
int RcCalcMquant(int k);
void RcUpdatePicture(int repeat);
void RcEndOfPicture();
void RcLimitVirtualBuffers();
void SetWeightTable(int level, int p_picture);
// The attenuation level the pipeline chooses before a constant-rate picture.
uint8_t RcAttenuationLevel();
// The quantiser_scale_code that represents scale q at the current scale type.
int QuantiserCode(int q);
