// Prediction-error and reconstruction kernels: published cases, and the
// vector forms equal to the plain ones on random blocks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "videoenc/recon.h"

namespace {
// An 8x8 test block at a chosen byte offset inside a larger buffer. The rows need offset + 7 *
// pitch + 8 bytes, so the spare space leaves bytes around the block that show stray writes.
struct Plane {
  std::vector<uint8_t> mem;
  uint8_t *p;
  int pitch;
  Plane(int pitch_, int offset) : mem((size_t)pitch_ * 9 + 64), pitch(pitch_) { p = mem.data() + offset; }
};

TEST(Recon, PublishedCases) {
  for (int form = 0; form < 2; form++) {
    auto add = form ? AddPrediction_sse2 : AddPrediction_plain;
    auto sub = form ? SubPrediction_sse2 : SubPrediction_plain;
    auto load = form ? LoadIntraBlock_sse2 : LoadIntraBlock_plain;
    auto store = form ? StoreIntraBlock_sse2 : StoreIntraBlock_plain;
    uint8_t pred[64], cur[64];
    int16_t b[64];
    for (int i = 0; i < 64; i++) pred[i] = cur[i] = (uint8_t)(i * 4);
    sub(pred, cur, 8, 8, b);
    for (int v : b) EXPECT_EQ(v, 0);
    uint8_t out[64] = {};
    add(pred, out, 8, 8, b);
    for (int i = 0; i < 64; i++) EXPECT_EQ(out[i], pred[i]);
    // Both ends of the clamp: 0 + 300 must stop at 255, and 255 - 300 = -45 at 0, without wrapping
    // to a byte.
    for (int i = 0; i < 64; i++) pred[i] = i % 2 ? 255 : 0, b[i] = (int16_t)(i % 2 ? -300 : 300);
    add(pred, out, 8, 8, b);
    for (int i = 0; i < 64; i++) EXPECT_EQ(out[i], i % 2 ? 0 : 255);
    // Storing adds 128 and clamps: -129 gives -1 and so 0, 127 gives exactly 255, 200 gives 328
    // and so 255.
    const int16_t vals[3] = {-129, 127, 200};
    const uint8_t want[3] = {0, 255, 255};
    for (int k = 0; k < 3; k++) {
      for (auto &v : b) v = vals[k];
      store(out, 8, b);
      for (int i = 0; i < 64; i++) EXPECT_EQ(out[i], want[k]);
    }
    for (int i = 0; i < 64; i++) cur[i] = i % 2 ? 255 : 0;
    load(cur, 8, b);
    for (int i = 0; i < 64; i++) EXPECT_EQ(b[i], i % 2 ? 127 : -128);
  }
}

TEST(Recon, VectorFormsEqualPlain) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> px(0, 255);
  for (int n = 0; n < 3000; n++) {
    // The two pitches vary separately, often not multiples of 8, so a kernel that swaps them or
    // assumes aligned rows fails.
    const int pitchC = 8 + 8 * (n % 5) + (n % 3), pitchP = 8 + 16 * (n % 2) + (n % 7);
    Plane cur(pitchC, n % 16), pred(pitchP, (n * 5) % 16), out1(pitchC, n % 16), out2(pitchC, n % 16);
    for (auto &v : cur.mem) v = (uint8_t)px(rng);
    for (auto &v : pred.mem) v = (uint8_t)px(rng);
    // Equal sizes let the assignment reuse the storage, which keeps each p valid. Identical
    // starting bytes make the later whole-buffer comparisons cover the surroundings too.
    out1.mem = cur.mem;
    out2.mem = cur.mem;
    int16_t a[64], b[64];
    SubPrediction_plain(pred.p, cur.p, pitchC, pitchP, a);
    SubPrediction_sse2(pred.p, cur.p, pitchC, pitchP, b);
    for (int i = 0; i < 64; i++) ASSERT_EQ(a[i], b[i]);
    LoadIntraBlock_plain(cur.p, pitchC, a);
    LoadIntraBlock_sse2(cur.p, pitchC, b);
    for (int i = 0; i < 64; i++) ASSERT_EQ(a[i], b[i]);
    // The full 16-bit range tests overflow in the sums, 600 crosses the clamp often, and 40 leaves
    // many sums unclamped.
    const int range = n % 3 == 0 ? 32768 : n % 3 == 1 ? 600 : 40;
    std::uniform_int_distribution<int> bv(-range, range - 1);
    for (int i = 0; i < 64; i++) a[i] = b[i] = (int16_t)bv(rng);
    AddPrediction_plain(pred.p, out1.p, pitchC, pitchP, a);
    AddPrediction_sse2(pred.p, out2.p, pitchC, pitchP, b);
    ASSERT_EQ(out1.mem, out2.mem);
    StoreIntraBlock_plain(out1.p, pitchC, a);
    StoreIntraBlock_sse2(out2.p, pitchC, b);
    ASSERT_EQ(out1.mem, out2.mem);
  }
}
} // namespace
