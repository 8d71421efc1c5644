/*
 * Turns subband samples into spectral lines with a windowed cosine transform, then mixes
 * neighbouring subbands with alias butterflies. TransformGranules joins two successive 18-sample
 * slots per subband, passes the 36 values to MdctBlock, and then works on the resulting 576 lines
 * in place. MdctBlock computes short blocks itself and hands the other types to the long kernel
 * reached through AudioKernels(). The tables are filled once, on first use, behind the ready flag.
 */
#include "audioenc/mdct.h"

#include <cmath>
#include <cstring>

#include "audioenc/kernels.h"

namespace {
bool ready = false;
float windows[4][36];
float cos_long[18][36];  // windowed normal block folded in at use
float cos_short[6][12];
float alias_cs[8], alias_ca[8];

void build() {
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < 36; ++i)
    windows[0][i] = (float)std::sin(pi / 36 * (i + 0.5));
  for (int i = 0; i < 18; ++i)
    windows[1][i] = windows[0][i];
  for (int i = 18; i < 24; ++i)
    windows[1][i] = 1.0f;
  // This is the falling half of the 12-point sine: i = 24 gives sin(pi / 12 * 6.5), just past the
  // peak, and i = 29 gives sin(pi / 12 * 11.5), near zero. Window 3 is the mirror image.
  for (int i = 24; i < 30; ++i)
    windows[1][i] = (float)std::sin(pi / 12 * (i - 18 + 0.5));
  for (int i = 30; i < 36; ++i)
    windows[1][i] = 0.0f;
  for (int i = 0; i < 36; ++i)
    windows[2][i] = i < 12 ? (float)std::sin(pi / 12 * (i + 0.5)) : 0.0f;
  for (int i = 0; i < 6; ++i)
    windows[3][i] = 0.0f;
  for (int i = 6; i < 12; ++i)
    windows[3][i] = (float)std::sin(pi / 12 * (i - 6 + 0.5));
  for (int i = 12; i < 18; ++i)
    windows[3][i] = 1.0f;
  for (int i = 18; i < 36; ++i)
    windows[3][i] = windows[0][i];
  for (int m = 0; m < 18; ++m)
    for (int n = 0; n < 36; ++n)
      cos_long[m][n] = (float)(std::cos(pi / 72 * (2 * n + 1 + 18) * (2 * m + 1)) / 9.0);
  for (int m = 0; m < 6; ++m)
    for (int n = 0; n < 12; ++n)
      cos_short[m][n] = (float)(std::cos(pi / 24 * (2 * n + 1 + 6) * (2 * m + 1)) / 3.0);
  static const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
  // Since cs^2 + ca^2 = 1, each butterfly is a rotation and keeps the pair's energy. For k = 0, s
  // is about 1.166, giving cs = 0.857 and ca = -0.514.
  for (int k = 0; k < 8; ++k) {
    const double s = std::sqrt(1.0 + c[k] * c[k]);
    alias_cs[k] = (float)(1.0 / s);
    alias_ca[k] = (float)(c[k] / s);
  }
  ready = true;
}
} // namespace

void MdctBlock(const float in[36], float out[18], int block_type) {
  if (!ready)
    build();
  if (block_type == 2) {
    for (int w = 0; w < 3; ++w) {
      float z[12];
      // The three windows overlap by half: w = 0 reads in[6..17], w = 1 reads in[12..23] and w = 2
      // reads in[18..29]. The six inputs at either end are not used.
      for (int n = 0; n < 12; ++n)
        z[n] = in[6 + 6 * w + n] * windows[2][n];
      for (int m = 0; m < 6; ++m) {
        float s = 0.0f;
        for (int n = 0; n < 12; ++n)
          s += z[n] * cos_short[m][n];
        // The windows are interleaved, so line m of all three sits together at out[3m..3m + 2].
        out[3 * m + w] = s;
      }
    }
    return;
  }
  AudioKernels().mdct_long(in, windows[block_type & 3], cos_long[0], out);
}

void mdct_long_plain(const float in[36], const float win[36], const float *cos, float out[18]) {
  float z[36];
  for (int n = 0; n < 36; ++n)
    z[n] = in[n] * win[n];
  for (int m = 0; m < 18; ++m) {
    const float *c = cos + 36 * m;
    // Four sums over every fourth term: the 4-wide form's lanes.
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int n = 0; n < 36; n += 4) {
      s0 += z[n] * c[n];
      s1 += z[n + 1] * c[n + 1];
      s2 += z[n + 2] * c[n + 2];
      s3 += z[n + 3] * c[n + 3];
    }
    // Float addition is not associative, so this grouping has to match the SSE form's for equal
    // results.
    out[m] = (s0 + s1) + (s2 + s3);
  }
}

const float *mdct_long_cos() {
  if (!ready)
    build();
  return cos_long[0];
}

void TransformGranules(float sb[2][4][18][32], float xr[2][2][576], int channels,
                       const III_side_info_t *side, int granules, int subbands) {
  if (!ready)
    build();
  if (subbands < 1)
    subbands = 1;
  if (subbands > 32)
    subbands = 32;
  for (int gr = 0; gr < granules; ++gr)
    for (int ch = 0; ch < channels; ++ch) {
      const gr_info &gi = side->gr[gr].ch[ch].tt;
      const int bt = (int)gi.block_type;
      // A mixed granule keeps its two lowest subbands long, under the
      // normal window, and reduces aliasing only across their boundary.
      const bool mixed = bt == 2 && gi.mixed_block_flag;
      // Odd samples of odd subbands change sign in place, and only in slot gr + 1. Slot gr was
      // flipped on the previous pass or call; flipping it again would undo that.
      for (int b = 1; b < subbands; b += 2)
        for (int t = 1; t < 18; t += 2)
          sb[ch][gr + 1][t][b] = -sb[ch][gr + 1][t][b];
      float *out = xr[gr][ch];
      for (int b = 0; b < subbands; ++b) {
        float in[36];
        for (int t = 0; t < 18; ++t) {
          in[t] = sb[ch][gr][t][b];
          in[18 + t] = sb[ch][gr + 1][t][b];
        }
        MdctBlock(in, out + 18 * b, mixed && b < 2 ? 0 : bt);
      }
      // Counts the boundaries to smooth: 23 long subbands have 22, a mixed granule one, a pure
      // short granule none.
      const int alias_bands = bt != 2 ? subbands - 1 : mixed ? (subbands > 1 ? 1 : 0) : 0;
      for (int b = 0; b < alias_bands; ++b)
        for (int k = 0; k < 8; ++k) {
          // Both lines are read before either is written, because each result needs the two old
          // values.
          const float a = out[18 * b + 17 - k], d = out[18 * (b + 1) + k];
          out[18 * b + 17 - k] = a * alias_cs[k] + d * alias_ca[k];
          out[18 * (b + 1) + k] = d * alias_cs[k] - a * alias_ca[k];
        }
      // Lines above the transformed subbands carry nothing, whatever an
      // earlier stream with a higher limit left there.
      for (int i = 18 * subbands; i < 576; ++i)
        out[i] = 0.0f;
    }
  // The two newest slots become the oldest: the granule after them is
  // coded only once the one after it has been seen.
  for (int ch = 0; ch < channels; ++ch)
    std::memmove(sb[ch][0], sb[ch][granules], 2 * sizeof(sb[ch][0]));
}
