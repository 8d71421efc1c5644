// Effect throughput at 720x576: frames per second of the stretch and the
// tone effect in every pixel format, plain and SSE2 kernels side by side,
// and the memory bandwidth each reaches against a plain memcpy of the same
// frames. Usage: bench_quorvel [seconds per case]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quorvel/adaptivetone.h"
#include "quorvel/stretch.h"

namespace {
const int W = 720, H = 576;
// Enough distinct frames that they do not all stay in the caches.
const int kFrames = 12;
const char *kNames[10] = {"RGB555", "RGB565", "RGB24", "RGB32", "YUY2", "UYVY", "YV12", "I420", "NV12", "NV21"};

size_t FrameBytes(int f) {
  static const int bpp[10] = {2, 2, 3, 4, 2, 2, 1, 1, 1, 1};
  return f >= 6 ? (size_t)W * H * 3 / 2 : (size_t)W * H * bpp[f];
}

struct Frames {
  std::vector<std::vector<uint8_t>> src, dst;
  explicit Frames(size_t n) {
    uint32_t s = 12345;
    for (int k = 0; k < kFrames; k++) {
      src.emplace_back(n);
      dst.emplace_back(n);
      // A picture with smooth areas and noise, and a mean that drifts so the
      // tone effect changes its curve.
      for (size_t i = 0; i < n; i++) {
        s = s * 1103515245u + 12345u;
        src[k][i] = static_cast<uint8_t>(((i / 7 + k * 9) & 0x7F) + ((s >> 24) & 0x3F));
      }
    }
  }
};

typedef std::chrono::steady_clock Clock;

// Rounds of all the frames until the time is spent; the rate of the fastest
// round, which is the least disturbed by other work on the machine.
template <class F> double FramesPerSecond(double seconds, F &&one) {
  for (int k = 0; k < kFrames; k++) one(k);
  const auto t0 = Clock::now();
  double best = 1e30;
  for (;;) {
    const auto r0 = Clock::now();
    for (int k = 0; k < kFrames; k++) one(k);
    const auto r1 = Clock::now();
    const double round = std::chrono::duration<double>(r1 - r0).count();
    if (round < best) best = round;
    if (std::chrono::duration<double>(r1 - t0).count() >= seconds) break;
  }
  return kFrames / best;
}

double Effect(int type, int format, const char *kernels, double seconds, Frames &fr) {
  std::unique_ptr<CBaseQuorvel> e(CBaseQuorvel::CreateQuorvel(static_cast<QuorvelType>(type)));
  const QuorvelKernels *k = QuorvelKernelsByName(kernels);
  if (auto *t = dynamic_cast<CAdaptiveToneEffect *>(e.get())) t->UseKernels(k);
  if (auto *s = dynamic_cast<CNonlinearStretchEffect *>(e.get())) s->UseKernels(k);
  EffectParams p = {{type == QuorvelNonlinearStretch ? 133u : 100u, 0, 50}};
  if (e->SetFormat(format, W, H, 1) != 0 || e->SetParams(&p) != 0) {
    fprintf(stderr, "bench_quorvel: cannot configure %s\n", kNames[format]);
    exit(1);
  }
  return FramesPerSecond(seconds, [&](int i) { e->Process(fr.dst[i].data(), fr.src[i].data()); });
}
} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 0.4;
  if (!(seconds > 0)) {
    fprintf(stderr, "usage: bench_quorvel [seconds per case]\n");
    return 2;
  }
  printf("libquorvel at %dx%d, %d distinct frames, fastest round of %.1f s; MB/s counts the bytes read\n"
         "and written (10^6 bytes)\n",
         W, H, kFrames, seconds);
  printf("%-8s %-7s %10s %10s %7s %10s %12s %8s\n", "effect", "format", "plain fps", "sse2 fps", "gain",
         "sse2 MB/s", "memcpy MB/s", "of copy");
  for (int format = 0; format < 10; format++) {
    const size_t bytes = FrameBytes(format);
    Frames fr(bytes);
    const double copyFps =
        FramesPerSecond(seconds, [&](int i) { memcpy(fr.dst[i].data(), fr.src[i].data(), bytes); });
    const double copyMB = copyFps * 2 * bytes / 1e6;
    for (int type : {QuorvelNonlinearStretch, QuorvelAdaptiveTone}) {
      const double plain = Effect(type, format, "plain", seconds, fr);
      const double simd = Effect(type, format, "sse2", seconds, fr);
      const double mb = simd * 2 * bytes / 1e6;
      printf("%-8s %-7s %10.0f %10.0f %6.2fx %10.0f %12.0f %7.1f%%\n", type == 11 ? "stretch" : "tone",
             kNames[format], plain, simd, simd / plain, mb, copyMB, 100 * mb / copyMB);
    }
  }
  return 0;
}
