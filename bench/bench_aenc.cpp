// Times real time of brastel-aenc on a 60-second stereo 44.1 kHz WAV file
// at 192 kbit/s, Layer II, and at 128 kbit/s, Layer III joint stereo, best
// of five runs each, by wall time and by the tool's processor time
// (steadier on a loaded machine).
// Usage: bench_aenc [TOOL [OPTIONS...]]; the options are passed to the tool.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

// Shifting out the low byte first gives RIFF's byte order whatever the host's own order is.
static void put32(FILE *f, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    std::fputc((int)((v >> (8 * i)) & 0xFF), f);
}
static void put16(FILE *f, uint16_t v) {
  std::fputc(v & 0xFF, f);
  std::fputc(v >> 8, f);
}

int main(int argc, char **argv) {
  const int rate = 44100, seconds = 60;
  std::string tool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-aenc";
  if (argc > 1)
    tool = argv[1];
  std::string extra;
  for (int i = 2; i < argc; ++i)
    extra += std::string(" '") + argv[i] + "'";
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp");
  // The process id keeps the files of two benchmarks running at once apart.
  std::string wav = dir + "/bench_aenc_" + std::to_string(getpid()) + ".wav";
  std::string out = dir + "/bench_aenc_" + std::to_string(getpid()) + ".mp2";
  FILE *f = std::fopen(wav.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "bench_aenc: cannot write %s\n", wav.c_str());
    return 1;
  }
  // 44100 * 60 gives 2,646,000 frames; at 4 bytes for a stereo 16-bit frame that is 10,584,000
  // bytes of samples.
  const uint32_t frames = (uint32_t)rate * seconds, data = frames * 4;
  std::fwrite("RIFF", 1, 4, f);
  // The RIFF size leaves out its own 8-byte chunk header: 4 for WAVE, 24 for the fmt chunk and 8
  // for the data chunk header make 36.
  put32(f, 36 + data);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put32(f, 16);
  put16(f, 1);
  put16(f, 2);
  put32(f, rate);
  put32(f, rate * 4);
  put16(f, 4);
  put16(f, 16);
  std::fwrite("data", 1, 4, f);
  put32(f, data);
  // Music-like material: a few drifting partials and some noise.
  std::vector<int16_t> block(2 * 4096);
  // A fixed seed gives the same noise on every run, so timings of different runs compare the same
  // input.
  uint32_t seed = 1;
  for (uint32_t i = 0; i < frames; i += 4096) {
    for (uint32_t k = 0; k < 4096; ++k) {
      const double t = (double)(i + k) / rate;
      seed = seed * 1664525u + 1013904223u;
      // The upper 24 bits, less 2^23, scale to the range from -1 up to but not including 1.
      const double noise = ((int32_t)(seed >> 8) - (1 << 23)) / (double)(1 << 23);
      // The amplitudes add up to at most 0.43 here and 0.38 on the right, so the rounded samples
      // fit 16 bits without clipping.
      const double l = 0.3 * std::sin(2 * M_PI * (220 + 20 * std::sin(t)) * t) + 0.1 * std::sin(2 * M_PI * 1760 * t) +
                       0.03 * noise;
      const double r = 0.25 * std::sin(2 * M_PI * 330 * t) + 0.1 * std::sin(2 * M_PI * 4400 * t) + 0.03 * noise;
      block[2 * k] = (int16_t)std::lround(l * 32767);
      block[2 * k + 1] = (int16_t)std::lround(r * 32767);
    }
    // The last block is generated in full but written in part: 2,646,000 leaves 4080 frames after
    // 645 blocks of 4096.
    const uint32_t n = frames - i < 4096 ? frames - i : 4096;
    std::fwrite(block.data(), 4, n, f);
  }
  std::fclose(f);
  // This total covers only children that have been waited for and keeps growing, so a run's cost
  // is the difference around std::system, which returns after its child has ended.
  auto child_cpu = [] {
    rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  struct Case {
    const char *name, *args;
  } cases[] = {{"Layer II 192 kbit/s", " -l 2 -b 192"}, {"Layer III 128 kbit/s joint stereo", " -l 3 -b 128 -m joint"}};
  int status = 0;
  for (const Case &k : cases) {
    // The caller's options follow those of the case. The tool's messages are dropped, so a failure
    // shows only through the exit status.
    const std::string cmd = "'" + tool + "' -i '" + wav + "'" + k.args + extra + " -o '" + out + "' 2>/dev/null";
    double secs = 1e30, cpu = 1e30;
    int rc = 0;
    // The first failing run ends the loop, and the times gathered so far are then not printed.
    for (int run = 0; run < 5 && rc == 0; ++run) {
      const double c0 = child_cpu();
      const auto t0 = std::chrono::steady_clock::now();
      rc = std::system(cmd.c_str());
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double c = child_cpu() - c0;
      if (t < secs)
        secs = t;
      if (c < cpu)
        cpu = c;
    }
    if (rc != 0) {
      std::fprintf(stderr, "bench_aenc: %s failed\n", tool.c_str());
      status = 1;
      // The other case is still timed and the temporary files are still removed; the failure shows
      // in the exit status.
      continue;
    }
    std::printf("brastel-aenc %s, 60 s stereo 44.1 kHz: %.2f s, %.1f x real time "
                "(processor time %.3f s, %.1f x real time)\n",
                k.name, secs, seconds / secs, cpu, seconds / cpu);
  }
  std::remove(wav.c_str());
  std::remove(out.c_str());
  if (status)
    return status;
  return 0;
}
