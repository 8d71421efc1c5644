/*
 * Keeps a running balance of unspent bits and sizes each grant from it. A frame opens by setting
 * the limit, grants pile up in promised, the adjust step replaces them with the bits really used,
 * and the frame end trims the balance to the limit and to whole bytes. The state is file-wide, so
 * it serves one stream at a time.
 */
#include "audioenc/reservoir.h"

#include "audioenc/rounding.h"

namespace {
int32_t reservoir_size = 0;
int32_t reservoir_max = 0;
int32_t promised = 0;
} // namespace

void reservoir_reset() { reservoir_size = reservoir_max = promised = 0; }

void reservoir_frame_begin(const frame_params *fr, III_side_info_t *, int, int frame_bits) {
  // main_data_begin counts bytes, in 9 bits for version 1 (511 * 8 = 4088) and otherwise in 8 (255
  // * 8 = 2040).
  const int32_t cap = fr->header->version == 1 ? 4088 : 2040;
  const int32_t room = 7680 - (frame_bits < 7680 ? frame_bits : 7680);
  reservoir_max = cap < room ? cap : room;
  promised = 0;
}

int reservoir_max_bits(const frame_params *fr, const float *pe, int mean_bits) {
  const int m = mean_bits / fr->channel_count;
  const int size = reservoir_size - promised;
  int max = m < 4095 ? m : 4095;
  if (reservoir_max == 0)
    return max;
  const int more = (int)(*pe * 2.0f) - m;
  int add = 0;
  if (more > 100) {
    add = size / 5;
    if (more < add)
      add = more;
  }
  const int limit = reservoir_max * 9 / 10;
  if (size > limit) {
    // Lifts add to at least size - limit: limit 3600, size 3900, add 100 gives over 200, add 300.
    const int over = size - limit - add;
    if (over > 0)
      add += over;
    max = m + add;
  } else {
    int held;
    if (more >= 0) {
      const int r = round_even((float)m * 0.08f);
      held = more < r ? more : r;
    } else {
      const int l = -more;
      const int r1 = round_even((float)m * 0.4f), r2 = round_even((float)m * 0.08f);
      // Shortfalls up to 8% of m count twice: with m 1000, l 50 holds 100, l 500 holds 400 + 80.
      held = (l < r1 ? l : r1) + (l < r2 ? l : r2);
    }
    const int room = reservoir_max - size;
    max = m - (room < held ? room : held) + add;
  }
  if (max > 4095)
    max = 4095;
  if (max < 0)
    max = 0;
  promised += max - m;
  return max;
}

int reservoir_available() { return reservoir_size - promised; }

void reservoir_adjust(const frame_params *fr, const gr_info *gi, int mean_bits) {
  reservoir_size += mean_bits / fr->channel_count - (int32_t)gi->part2_3_length;
  promised = 0;
}

void reservoir_frame_end(const frame_params *fr, III_side_info_t *side, int mean_bits) {
  int32_t size = reservoir_size;
  // Halving an odd mean_bits loses a bit: 1001 credits 500 per channel.
  if (fr->channel_count == 2 && (mean_bits & 1))
    size += 1;
  int32_t stuffing = size - reservoir_max;
  if (stuffing < 0)
    stuffing = 0;
  size -= stuffing;
  const int32_t r = size % 8;
  if (r != 0) {
    stuffing += r;
    size -= r;
  }
  reservoir_size = size;
  if (stuffing != 0)
    side->reservoirDrain = stuffing;
}

int reservoir_size_bits() { return reservoir_size; }
int reservoir_max_limit() { return reservoir_max; }
