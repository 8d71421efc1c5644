// Multiplexer throughput: brastel-mux beside ffmpeg's DVD muxer
// (`ffmpeg -c copy -f vob`) on the same 60-second pair of a 6 Mbit/s MPEG-2
// video and a 192 kbit/s MPEG audio stream (made by ffmpeg on first use), in
// MB/s of input over the whole run, with the peak memory of each; then the
// peak memory of brastel-mux on an input twice as long, which must not grow.
//   bench_mux [TYPE]     (default 4: the same kind of stream as ffmpeg's)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

long long Size(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs a command line in a child and measures its wall time and peak
// resident memory.
Run Measure(const std::string &cmd) {
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  struct rusage ru = {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_kb = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

Run Best(const std::string &cmd, int runs) {
  Run best;
  for (int i = 0; i < runs; ++i) {
    Run r = Measure(cmd);
    if (!r.ok) return r;
    if (!best.ok || r.seconds < best.seconds) best = r;
  }
  return best;
}

} // namespace

int main(int argc, char **argv) {
  std::string bin = BRASTEL_BINARY_DIR;
  std::string dir = bin + "/bench/fixtures";
  std::string tool = bin + "/tools/brastel-mux";
  int type = argc > 1 ? std::atoi(argv[1]) : 4;
  std::string v = dir + "/mux60.m2v", a = dir + "/mux60.mp2", o = dir + "/mux60.mpg";
  std::string v2 = dir + "/mux120.m2v", a2 = dir + "/mux120.mp2";
  std::system(("mkdir -p '" + dir + "'").c_str());
  if (!Exists(v) &&
      std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 60 "
                   "-c:v mpeg2video -b:v 6M -maxrate 6M -minrate 6M -bufsize 1835008 -g 12 -bf 2 "
                   "-aspect 4:3 -f mpeg2video '" + v + "'").c_str()) != 0) {
    std::fprintf(stderr, "bench_mux: cannot make the video fixture (ffmpeg)\n");
    return 1;
  }
  if (!Exists(a) &&
      std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 "
                   "-t 60 -ac 2 -c:a mp2 -b:a 192k -f mp2 '" + a + "'").c_str()) != 0) {
    std::fprintf(stderr, "bench_mux: cannot make the audio fixture (ffmpeg)\n");
    return 1;
  }
  // Twice as long: the same pair twice over (elementary streams join).
  if (!Exists(v2)) std::system(("cat '" + v + "' '" + v + "' > '" + v2 + "'").c_str());
  if (!Exists(a2)) std::system(("cat '" + a + "' '" + a + "' > '" + a2 + "'").c_str());

  const double in_mb = double(Size(v) + Size(a)) / 1e6;
  const std::string ours = "'" + tool + "' -q -t " + std::to_string(type) + " -v '" + v + "' -a '" +
                           a + "' -o '" + o + "'";
  const std::string theirs = "ffmpeg -nostdin -v error -y -i '" + v + "' -i '" + a +
                             "' -c copy -f vob '" + dir + "/mux60_ffmpeg.vob'";
  Run r = Best(ours, 5);
  if (!r.ok) {
    std::fprintf(stderr, "bench_mux: brastel-mux failed\n");
    return 1;
  }
  Run f = Best(theirs, 5);
  const long long out_ours = Size(o), out_theirs = Size(dir + "/mux60_ffmpeg.vob");
  Run r2 = Measure("'" + tool + "' -q -t " + std::to_string(type) + " -v '" + v2 + "' -a '" + a2 +
                   "' -o '" + dir + "/mux120.mpg'");
  std::printf("bench_mux: type %d, %.1f MB in (60 s of 6 Mbit/s video + 192 kbit/s audio), best of 5\n",
              type, in_mb);
  std::printf("  brastel-mux          %6.3f s  %7.1f MB/s  %6ld KB peak  %.1f MB out (%.2f %% over "
              "the input)\n",
              r.seconds, in_mb / r.seconds, r.peak_kb, double(out_ours) / 1e6,
              100.0 * (double(out_ours) / 1e6 / in_mb - 1));
  if (f.ok)
    std::printf("  ffmpeg -c copy -f vob %6.3f s  %7.1f MB/s  %6ld KB peak  %.1f MB out (%.2f %% "
                "over the input)\n  brastel-mux speed: %.2fx ffmpeg's\n",
                f.seconds, in_mb / f.seconds, f.peak_kb, double(out_theirs) / 1e6,
                100.0 * (double(out_theirs) / 1e6 / in_mb - 1), f.seconds / r.seconds);
  else
    std::printf("  ffmpeg -c copy -f vob: did not run\n");
  if (r2.ok)
    std::printf("  brastel-mux on 120 s: %.3f s, %ld KB peak (60 s: %ld KB)\n", r2.seconds,
                r2.peak_kb, r.peak_kb);
  return 0;
}
