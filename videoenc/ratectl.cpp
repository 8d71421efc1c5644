// Rate control and the VBV model. Products that can pass 2^31 (bit counts
// times 90000, budgets of large buffers, complexity products) are formed in
// 64 bits.
#include "videoenc/ratectl.h"

#include <cstdio>
#include <cstring>

#include "videoenc/quant.h"
#include "videoenc/transform.h"

typedef CM2VEncCore C;

t_RateControl rc;
uint8_t bVbvLow;
uint8_t bCopyBPicture;
float quant_ring[10];
float quant_mean = 6.0f, last_p_quant = 6.0f, last_b_quant = 6.0f;

namespace {
int64_t HeaderB() { return (int64_t)C::vbv_buffer_size * 16384; }
int64_t RBit() { return C::bit_rate > 0 ? C::bit_rate : 1; }
// The buffer the model steers within. A constant-rate stream states every
// picture's delay in vbv_delay, whose 16 bits hold at most 65535 ticks: at
// low rates a large buffer could hold more than that, so the model keeps the
// occupancy within what the field can express. A variable-rate stream writes
// 0xFFFF and uses the whole buffer.
int64_t B() {
  const int64_t b = HeaderB();
  if (!C::bConstantRate) return b;
  const int64_t expressible = 65535 * RBit() / 90000;
  return expressible < b ? expressible : b;
}
// The exact frame period as a fraction of a second, den / num: 1001/24000 at
// 23.976 frames/s, so the modelled arrivals never drift from a decoder's.
void FramePeriod(int64_t *num, int64_t *den) {
  static const int kNum[9] = {25, 24000, 24, 25, 30000, 30, 50, 60000, 60};
  static const int kDen[9] = {1, 1001, 1, 1, 1001, 1, 1, 1001, 1};
  const int c = C::frame_rate_code >= 1 && C::frame_rate_code <= 8 ? C::frame_rate_code : 0;
  *num = kNum[c];
  *den = kDen[c];
}
int Pictures() {
  const int n = C::mb_width * C::mb_height2;
  return n > 0 ? n : 1;
}
int64_t Fr() { return C::frame_rate_x100 > 0 ? C::frame_rate_x100 : 2500; }
int64_t &Fullness(int type) { return type == I_TYPE ? rc.d0i : type == P_TYPE ? rc.d0p : rc.d0b; }
int64_t Reaction() { return rc.r > 0 ? rc.r : 1; }

void Warn(const char *text) { C::ReportError(2, text); }

// The quantiser value a fixed-quantiser stream uses, kept within the range of
// its scale type; a non-linear value that has no code of its own is replaced
// by the value of the code that represents it, so that the decoder's scale is
// the one the blocks were quantised with.
int FixedScale() {
  int f = C::fixed_quantiser;
  if (C::q_scale_type) {
    if (f < 1) f = 1;
    if (f > 112) f = 112;
    return NonLinearScale[NonLinearScaleCode[f]];
  }
  if (f < 1) f = 1;
  if (f > 31) f = 31;
  return 2 * f;
}
} // namespace

int QuantiserCode(int q) {
  if (C::q_scale_type) return NonLinearScaleCode[q < 0 ? 0 : q > 112 ? 112 : q];
  return q / 2;
}

void CM2VEncCore::RcClear() {
  rc.Xi = rc.Xp = rc.Xb = 0;
  rc.d0i = rc.d0p = rc.d0b = 0;
  rc.r = 0;
  rc.avg_dist = 0;
  rc.last_dist[0] = rc.last_dist[1] = rc.last_dist[2] = 0;
  bCopyBPicture = 0;
}

void CM2VEncCore::RcSetupConstantRate() {
  for (int i = 0; i < 10; i++) quant_ring[i] = 0.0f;
  quant_mean = last_p_quant = last_b_quant = 6.0f;
  SetWeightTable(0, 0);
}

void CM2VEncCore::RcInitSequence(int reset) {
  rc.pictures_since_event = 0;
  const int64_t b = B();
  if (!reset) {
    const int64_t v16 = b;
    rc.vbv_63_64 = v16 * 63 / 64;
    rc.vbv_3_8 = v16 * 3 / 8;
    rc.vbv_1_2 = v16 / 2;
    rc.vbv_1_4 = v16 / 4;
    rc.vbv_7_8 = v16 * 7 / 8;
    if (rate_mode == 0) rc.vbv_half = b / 2;
    rc.eop_bits = 0;
    rc.V = rc.vbv_target = 7 * b / 8;
    rc.delivered = rc.counted = 0;
    // Each sequence starts its own clock, so a second stream in the same
    // process gets the same delays as the first.
    rc.decoding_time = 0;
    rc.next_ip_delay = 0;
    rc.pictures = 0;
    rc.cur_mquant = 0;
    rc.T = 0;
    rc.d = 0;
    rc.arrivals = 0;
    rc.T_floor = 0;
    rc.last_stuffing = 0;
    bVbvLow = 0;
  }
  const int64_t rbit = RBit();
  if (rc.r == 0) {
    const uint32_t f10 = (uint32_t)((Fr() + 5) / 10);
    rc.r = (20 * rbit + f10 / 2) / (f10 ? f10 : 1);
    if (rc.r < 1) rc.r = 1;
  }
  if (rc.avg_dist == 0) rc.avg_dist = 1600;
  const int64_t q = rbit / 10;
  if (rc.Xi == 0) rc.Xi = (160 * q + 57) / 115;
  if (rc.Xp == 0) rc.Xp = (60 * q + 57) / 115;
  if (rc.Xb == 0) rc.Xb = (42 * q + 57) / 115;
  const int64_t ki = qscale_tab[0] ? 56 : 31, kp = qscale_tab[1] ? 56 : 31, kb = qscale_tab[2] ? 56 : 31;
  if (rc.d0i == 0) rc.d0i = (10 * rc.r + ki / 2) / ki;
  if (rc.d0p == 0) rc.d0p = (10 * rc.r + kp / 2) / kp;
  if (rc.d0b == 0) rc.d0b = (14 * rc.r + kb / 2) / kb;
  if (!reset) {
    rc.R = 0;
    rc.Tmin = (100 * (rbit >> 3) + Fr() / 2) / Fr();
    rc.Tmax = 200 * ((int64_t)bit_rate_max / Fr());
  }
}

void CM2VEncCore::RcInitGop(int np, int nb) {
  const double fr = Fr() / 100.0;
  rc.Rgop = (int64_t)((double)(RBit() * (1 + np + nb)) / fr);
  rc.Rgop_max = (int64_t)((double)((int64_t)bit_rate_max * (1 + np + nb)) / fr);
  if (bConstantRate && rc.pictures != 0) rc.R = rc.V - rc.vbv_target;
  rc.R += rc.Rgop;
  rc.R_bounded = rc.R < rc.Rgop_max ? rc.R : rc.Rgop_max;
  rc.Np = field_pictures ? 2 * np + 1 : np;
  rc.Nb = field_pictures ? 2 * nb : nb;
}

void RcInitPicture(mbinfo *records) {
  const int64_t Np = rc.Np > 0 ? rc.Np : 0, Nb = rc.Nb > 0 ? rc.Nb : 0;
  const int64_t Xi = rc.Xi > 0 ? rc.Xi : 1, Xp = rc.Xp > 0 ? rc.Xp : 1, Xb = rc.Xb > 0 ? rc.Xb : 1;
  int64_t D;
  switch (C::pict_type) {
  case I_TYPE:
    D = 100 + (100 * Np * Xp) / Xi + (10 * ((100 * Nb * Xb / 2) / 7)) / Xi;
    rc.d = rc.d0i;
    break;
  case P_TYPE:
    D = 100 * Np + (10 * ((100 * Nb * Xb / 2) / 7)) / Xp + 1;
    rc.d = rc.d0p;
    break;
  default:
    D = 100 * Nb + (10 * Np * 14 * Xp) / Xb + 1;
    rc.d = rc.d0b;
    break;
  }
  if (D < 1) D = 1;
  rc.T = (100 * rc.R_bounded + D / 2) / D;
  if (rc.T < rc.Tmin) rc.T = rc.Tmin;
  if (!C::bConstantRate && rc.T > rc.Tmax) rc.T = rc.Tmax;
  if (rc.R_bounded <= -(rc.Rgop / 4) && -(rc.Rgop / 4) >= rc.d) {
    C::RcClear();
    C::RcInitSequence(1);
    rc.d = Fullness(C::pict_type) / 8;
  }
  rc.S0 = (int64_t)C::GetBitCount();
  rc.Q_sum = 0;
  rc.dist_coded = 0;
  const int n = Pictures();
  int64_t total = 0;
  for (int k = 0; k < n; k++) {
    records[k].dist += 1;
    total += records[k].dist;
  }
  rc.dist_total = total > 0 ? total : 1;
  rc.avg_dist = (total + n / 2) / n;
  rc.pictures_since_event++;
  if (C::bConstantRate && (C::pict_type == I_TYPE || C::pict_type == P_TYPE)) {
    const uint64_t L = (uint64_t)rc.last_dist[C::pict_type - 1];
    const uint64_t a = (uint64_t)rc.avg_dist;
    const uint64_t delta = a > L ? a - L : L - a;
    if ((delta > 2 * L || delta > 2 * a) && delta > (C::pict_type == I_TYPE ? 3000u : 500u) &&
        rc.pictures_since_event > 30) {
      RcLimitVirtualBuffers();
      rc.pictures_since_event = 0;
    }
  }
  const int64_t cap = (int64_t)C::vbv_buffer_size * 65536;
  if (rc.T > cap) rc.T = cap;
}

// The model: V is the occupancy at the current picture's decoding time, less
// the headers written before it; the picture's vbv_delay is the time the bits
// that follow its start code take to arrive before that decoding time. Bits
// arrive over a whole number of exact frame periods per picture; the
// fraction of a bit left over is carried to the next picture, so the model
// keeps a decoder's time over any length.
int CM2VEncCore::CalcVbvDelay() {
  const int64_t rbit = RBit(), b = B();
  int64_t num, den;
  FramePeriod(&num, &den);
  const int64_t own = repeat_first_field ? (top_field_first ? 3 : 2) : 1; // frame periods
  int64_t periods;
  if (pict_type == B_TYPE) {
    periods = own;
  } else {
    periods = rc.next_ip_delay;
    rc.next_ip_delay = own;
  }
  if (rc.pictures == 0) {
    // The first picture is decoded once the start fullness has arrived.
    rc.start_time = bConstantRate ? (7 * b / 8 * 90000) / rbit : 0;
    rc.decoding_time = rc.start_time;
    rc.periods = 0;
    periods = 1;
  }
  rc.V -= rc.S0 - rc.eop_bits;
  const int64_t rate = bConstantRate ? rbit : (bit_rate_max > 0 ? bit_rate_max : rbit);
  // delivered and counted are in bits x num: a period brings rate x den.
  rc.delivered += rate * den * periods;
  rc.arrivals = (rc.delivered - rc.counted) / num;
  rc.counted += rc.arrivals * num;
  if (rc.counted >= ((int64_t)1 << 40)) {
    rc.delivered -= rc.counted;
    rc.counted = 0;
  }
  const int64_t t_eop = (rc.eop_bits * 90000 + rbit / 2) / rbit;
  char msg[128];
  if (low_delay == 0 && rc.decoding_time < t_eop) {
    snprintf(msg, sizeof msg, "vbv_delay underflow! (decoding_time=%lld, timeEOP=%lld)",
             (long long)rc.decoding_time, (long long)t_eop);
    Warn(msg);
  }
  int64_t vbv_delay;
  if (!bConstantRate) {
    vbv_delay = 0xFFFF;
  } else {
    const int64_t S = (int64_t)GetBitCount();
    vbv_delay = (90000 * (rc.V - (S - rc.S0)) + rbit / 2) / rbit;
  }
  if (rc.decoding_time - t_eop > (HeaderB() * 90000) / rbit) Warn("vbv_delay overflow!");
  if (vbv_delay < 0) {
    snprintf(msg, sizeof msg, "vbv_delay underflow: %d", (int)vbv_delay);
    Warn(msg);
    vbv_delay = 0;
  }
  // 0xFFFF would mark the stream as variable rate.
  const int64_t top = bConstantRate ? 0xFFFE : 0xFFFF;
  if (vbv_delay > top) {
    snprintf(msg, sizeof msg, "vbv_delay overflow: %lld", (long long)vbv_delay);
    Warn(msg);
    vbv_delay = top;
  }
  rc.periods += periods;
  rc.decoding_time = rc.start_time + (rc.periods * 90000 * den) / num;
  rc.last_vbv_delay = (int)vbv_delay;
  return (int)vbv_delay;
}

void RcVbvAdjust() {
  const int64_t b = B();
  bCopyBPicture = 0;
  bVbvLow = 0;
  const int64_t den = b * 63 / 64 - b * 3 / 8;
  rc.vbv_dev = den > 0 ? ((rc.V - 7 * b / 8) * 1024) / den : 0;
  rc.vbv_room = rc.V - b * 3 / 8;
  if (C::bConstantRate) {
    const int64_t f = rc.arrivals + rc.V - b * 63 / 64;
    rc.T_floor = f > 0 ? f : 0;
  } else {
    rc.T_floor = 0;
  }
  rc.vbv_above_half = rc.V - b / 2;
  if (C::bConstantRate) {
    bVbvLow = rc.V < b / 2;
    if (rc.V < b / 4 && C::pict_type == B_TYPE) bCopyBPicture = 1;
  }
  if (rc.T - rc.d > rc.vbv_above_half) {
    rc.T = (int64_t)((double)rc.T * (double)(1024 + rc.vbv_dev) / 1024.0);
    rc.d = (int64_t)((double)rc.d * (double)(1024 - rc.vbv_dev) / 1024.0);
    if (rc.d < 0) rc.d = 0;
  }
  if (rc.T < rc.T_floor)
    rc.T = rc.T_floor;
  else if (rc.T > rc.vbv_room)
    rc.T = rc.vbv_room;
}

int RcStartMb() {
  if (C::fixed_quantiser) {
    rc.cur_mquant = FixedScale();
    return rc.cur_mquant;
  }
  const int64_t r = Reaction();
  if (C::q_scale_type) {
    int64_t q = (62 * rc.d + r / 2) / r;
    if (q < 1) q = 1;
    if (q > 112) q = 112;
    return NonLinearScale[NonLinearScaleCode[q]];
  }
  int64_t q = 2 * ((31 * rc.d + r / 2) / r);
  if (q < 2) q = 2;
  if (q > 62) q = 62;
  rc.cur_mquant = (int)q;
  return (int)q;
}

int RcCalcMquant(int k) {
  if (C::fixed_quantiser) {
    rc.cur_mquant = FixedScale();
    return rc.cur_mquant;
  }
  const int64_t Tk = (rc.dist_coded * rc.T + rc.dist_total / 2) / rc.dist_total;
  const int64_t dj = rc.d + ((int64_t)C::GetBitCount() - rc.S0) - Tk;
  rc.dist_coded += C::pMbInfo[k].dist;
  const int64_t r = Reaction();
  const int64_t c = C::q_scale_type ? 56 : 31;
  const int64_t num = 16 * c * dj;
  // Rounded division of a signed value, truncating toward zero as C does.
  const int64_t Qp = (num + r / 2) / r;
  int q;
  if (C::q_scale_type) {
    int64_t v = (32 * Qp + 127) >> 8;
    if (v < 1) v = 1;
    if (v > 112) v = 112;
    q = NonLinearScale[NonLinearScaleCode[v]];
  } else {
    int64_t v = 2 * ((16 * Qp + 127) >> 8);
    const int lo = C::mpeg1 ? 4 : 2;
    if (v < lo) v = lo;
    if (v > 62) v = 62;
    q = (int)v;
    if (!C::bConstantRate && q >= 8 && q - rc.cur_mquant >= -4 && q - rc.cur_mquant <= 4) q = rc.cur_mquant;
    rc.cur_mquant = q;
  }
  rc.Q_sum += q;
  return q;
}

void RcUpdatePicture(int repeat) {
  const int64_t b = B();
  const int n = Pictures();
  C::AlignBits();
  int64_t bits = (int64_t)C::GetBitCount() - rc.S0;
  int64_t stuffing = 0;
  if (C::bConstantRate) {
    if ((uint64_t)bits < (uint64_t)rc.T_floor) {
      stuffing = rc.T_floor - bits;
      C::PutZeroBytes((int)(stuffing / 8));
      bits = (int64_t)C::GetBitCount() - rc.S0;
    }
    rc.V = rc.V + rc.arrivals - bits;
  } else {
    const int64_t full = rc.V + rc.arrivals;
    rc.V = (full < b ? full : b) - bits;
  }
  rc.last_stuffing = stuffing / 8;
  rc.R_bounded -= bits;
  rc.R -= bits;
  int64_t d1 = rc.d + bits - rc.T;
  if (C::bConstantRate && stuffing > 0 && (uint64_t)(rc.Q_sum / n) > 4 && d1 > 0 && stuffing > 1000) {
    rc.d = d1;
    RcLimitVirtualBuffers();
    d1 = rc.d;
  }
  rc.d = d1 > 0 ? d1 : 0;
  if (repeat) {
    if (C::pict_type == P_TYPE) rc.Np--;
    if (C::pict_type == B_TYPE) rc.Nb--;
  } else {
    int64_t X = ((bits / 10) * rc.Q_sum + n / 4) / (n / 2 > 0 ? n / 2 : 1);
    if (X == 0) X = 100;
    switch (C::pict_type) {
    case I_TYPE:
      rc.Xi = X;
      rc.d0i = rc.d;
      rc.last_dist[0] = rc.avg_dist;
      break;
    case P_TYPE:
      rc.Xp = X;
      rc.d0p = rc.d;
      rc.last_dist[1] = rc.avg_dist;
      rc.Np--;
      break;
    default:
      rc.Xb = X;
      rc.d0b = rc.d;
      rc.last_dist[2] = rc.avg_dist;
      rc.Nb--;
      break;
    }
  }
  if (C::bConstantRate) {
    const int i = rc.pictures;
    const float a = (float)(rc.Q_sum / n) * 0.5f;
    quant_ring[i % 10] = a;
    float s = 0;
    if (i > 9) {
      for (int k = 0; k < 10; k++) s += quant_ring[k];
      quant_mean = s / 10;
    } else {
      for (int k = 0; k <= i; k++) s += quant_ring[k];
      quant_mean = s / (i + 1);
    }
    if (C::pict_type == P_TYPE) last_p_quant = a;
    if (C::pict_type == B_TYPE) last_b_quant = a;
  }
  rc.pictures++;
}

void RcEndOfPicture() { rc.eop_bits = (int64_t)C::GetBitCount(); }

void RcLimitVirtualBuffers() {
  const int64_t A = B() - rc.V;
  const int64_t S = rc.d0i + rc.d0p + rc.d0b;
  if (S != 0 && S > A) {
    const int64_t a = A > 0 ? A : 0;
    rc.d0i = rc.d0i * a / S;
    rc.d0p = rc.d0p * a / S;
    rc.d0b = rc.d0b * a / S;
  }
  rc.d = Fullness(C::pict_type);
}

void SetWeightTable(int level, int p_picture) {
  if (level == 0) {
    for (int j = 0; j < 64; j++) WeightTable[j] = 1;
    weight_shift = 0;
  } else if (p_picture) {
    for (int j = 0; j < 64; j++) WeightTable[j] = 16 - (j % 8) - (j / 8);
    weight_shift = 4;
  } else if (C::pict_type == B_TYPE) {
    for (int j = 0; j < 64; j++) {
      const int w = 8 - (j % 8) - (j / 8);
      WeightTable[j] = w > 0 ? w : 0;
    }
    weight_shift = 3;
  }
}

uint8_t RcAttenuationLevel() {
  float qf;
  if (C::pict_type == I_TYPE)
    qf = quant_mean;
  else if (C::pict_type == P_TYPE)
    qf = (last_p_quant + quant_mean) * 0.5f;
  else
    qf = (last_b_quant + quant_mean) * 0.5f;
  const int q = (int)qf;
  // The attenuation defends the buffer against running dry: only a low
  // buffer engages it. A high quantiser alone says nothing about the buffer,
  // and attenuating then starves the pictures that follow.
  if (bVbvLow) return (uint8_t)(23 - q / 2);
  return 0;
}
