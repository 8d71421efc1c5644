// The 4-wide forms of the element-wise routines against their plain twins,
// and the dispatch that falls back for odd sizes and alignments.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "audioenc/common.h"
#include "audioenc/rounding.h"

namespace {

// Holds the 4-wide float routines to bit-exact agreement with their plain twins. Fill makes
// repeatable input from a seed, both forms run on it into separate outputs, and memcmp compares
// the raw bytes, so a last-bit rounding difference or a swapped zero sign fails. One test calls
// the 4-wide forms directly on aligned data; the other goes through the dispatching names with
// shifted pointers and uneven lengths.
struct Buffers {
  alignas(16) float a[1160], b[1160], o1[1160], o2[1160], o3[1160], o4[1160];
  alignas(16) int16_t s[1160];
  alignas(16) int32_t g1[1160], g2[1160];
};

void Fill(Buffers &x, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-3e4f, 3e4f);
  std::uniform_int_distribution<int> si(-32768, 32767);
  for (int i = 0; i < 1160; ++i) {
    // Every seventh value shrinks to at most 0.03 beside neighbours up to 30000, so one group of
    // four mixes very different magnitudes.
    x.a[i] = u(rng) * (i % 7 == 0 ? 1e-6f : 1.0f);
    x.b[i] = u(rng) / 3e4f;
    x.s[i] = (int16_t)si(rng);
    if (i % 13 == 0)
      x.a[i] = 0.0f;
    // Comes after the plain zeros, so an index divisible by both 13 and 17, such as 0 or 221, ends
    // as -0.
    if (i % 17 == 0)
      x.a[i] = -0.0f;
  }
}

class AencSimd : public ::testing::Test {
protected:
  // Runs before each test, so the flags and masks are set up ahead of the first 4-wide or
  // dispatched call.
  void SetUp() override {
    probe_simd_flags();
    load_sse_masks();
  }
};

TEST_F(AencSimd, FourWideFormsEqualTheirPlainTwins) {
  static Buffers x;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    Fill(x, seed);
    // These lengths are multiples of 4 because the 4-wide forms are called here without the
    // dispatch.
    for (int n : {4, 8, 64, 512, 576, 1152}) {
      vec_product_plain(x.a, x.b, x.o1, n);
      vec_product_sse(x.a, x.b, x.o2, n);
      ASSERT_EQ(0, std::memcmp(x.o1, x.o2, n * sizeof(float))) << "product " << seed << " " << n;
      vec_window_convert_plain(x.s, x.b, x.o1, n);
      vec_window_convert_sse(x.s, x.b, x.o2, n);
      ASSERT_EQ(0, std::memcmp(x.o1, x.o2, n * sizeof(float))) << "windowed conversion";
      vec_convert_plain(x.s, x.o1, n);
      vec_convert_sse(x.s, x.o2, n);
      ASSERT_EQ(0, std::memcmp(x.o1, x.o2, n * sizeof(float))) << "conversion";
      vec_energy_plain(x.a, x.b, x.o1, n);
      vec_energy_sse(x.a, x.b, x.o2, n);
      ASSERT_EQ(0, std::memcmp(x.o1, x.o2, n * sizeof(float))) << "energy";
      vec_abs_sign_plain(x.a, x.o1, x.g1, n);
      vec_abs_sign_sse(x.a, x.o2, x.g2, n);
      ASSERT_EQ(0, std::memcmp(x.o1, x.o2, n * sizeof(float))) << "magnitude";
      ASSERT_EQ(0, std::memcmp(x.g1, x.g2, n * sizeof(int32_t))) << "sign flags";
      // The rotation overwrites its inputs, so each form gets its own copies, and x.a and x.b stay
      // intact for the next length.
      std::memcpy(x.o1, x.a, sizeof x.a);
      std::memcpy(x.o2, x.b, sizeof x.b);
      std::memcpy(x.o3, x.a, sizeof x.a);
      std::memcpy(x.o4, x.b, sizeof x.b);
      vec_ms_rotate_plain(x.o1, x.o2, n);
      vec_ms_rotate_sse(x.o3, x.o4, n);
      ASSERT_EQ(0, std::memcmp(x.o1, x.o3, n * sizeof(float))) << "rotation left";
      ASSERT_EQ(0, std::memcmp(x.o2, x.o4, n * sizeof(float))) << "rotation right";
    }
  }
}

TEST_F(AencSimd, DispatchHandlesOddSizesAndAlignments) {
  static Buffers x;
  Fill(x, 99);
  // Offsets 1 to 3 move a float pointer 4, 8 or 12 bytes off its 16-byte boundary. Lengths such as
  // 13 leave a tail after the groups of four, and 0 must be accepted.
  for (int off : {0, 1, 2, 3})
    for (int n : {0, 1, 3, 5, 7, 12, 13, 575, 576}) {
      vec_product(x.a + off, x.b, x.o1 + off, n);
      vec_product_plain(x.a + off, x.b, x.o2 + off, n);
      ASSERT_EQ(0, std::memcmp(x.o1 + off, x.o2 + off, n * sizeof(float))) << off << " " << n;
      vec_abs_sign(x.a + off, x.o1, x.g1 + off, n);
      vec_abs_sign_plain(x.a + off, x.o2, x.g2 + off, n);
      ASSERT_EQ(0, std::memcmp(x.g1 + off, x.g2 + off, n * sizeof(int32_t)));
      vec_energy(x.a, x.b + off, x.o1, n);
      vec_energy_plain(x.a, x.b + off, x.o2, n);
      ASSERT_EQ(0, std::memcmp(x.o1, x.o2, n * sizeof(float)));
      vec_convert(x.s + off, x.o1, n);
      vec_convert_plain(x.s + off, x.o2, n);
      ASSERT_EQ(0, std::memcmp(x.o1, x.o2, n * sizeof(float)));
    }
  // Sign flags are 1 exactly where the value is below zero (not -0).
  float v[4] = {-1.0f, -0.0f, 0.0f, 2.0f};
  alignas(16) float va[4], m[4];
  alignas(16) int32_t g[4];
  std::memcpy(va, v, sizeof v);
  vec_abs_sign(va, m, g, 4);
  EXPECT_EQ(g[0], 1);
  // -0.0f has its sign bit set, so copying that bit would give 1; the flag has to follow a
  // comparison with zero.
  EXPECT_EQ(g[1], 0);
  EXPECT_EQ(g[2], 0);
  EXPECT_EQ(g[3], 0);
  EXPECT_EQ(m[0], 1.0f);
}

} // namespace
