// Multiplexer throughput: MB/s of brastel-mux on a 60-second 6 Mbit/s MPEG-2
// video and 192 kbit/s MPEG audio pair (made by ffmpeg on first use).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

long long Size(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

} // namespace

int main(int argc, char **argv) {
  std::string bin = BRASTEL_BINARY_DIR;
  std::string dir = bin + "/bench/fixtures";
  std::string tool = bin + "/tools/brastel-mux";
  int type = argc > 1 ? std::atoi(argv[1]) : 1;
  std::string v = dir + "/mux60.m2v", a = dir + "/mux60.mp2", o = dir + "/mux60.mpg";
  std::system(("mkdir -p '" + dir + "'").c_str());
  if (!Exists(v) &&
      std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 60 "
                   "-c:v mpeg2video -b:v 6M -maxrate 6M -minrate 6M -bufsize 1835008 -g 12 -bf 2 "
                   "-f mpeg2video '" + v + "'").c_str()) != 0) {
    std::fprintf(stderr, "bench_mux: cannot make the video fixture (ffmpeg)\n");
    return 1;
  }
  if (!Exists(a) &&
      std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 "
                   "-t 60 -ac 2 -c:a mp2 -b:a 192k -f mp2 '" + a + "'").c_str()) != 0) {
    std::fprintf(stderr, "bench_mux: cannot make the audio fixture (ffmpeg)\n");
    return 1;
  }
  double in_mb = double(Size(v) + Size(a)) / 1e6;
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "'" + tool + "' -q -t " + std::to_string(type) + " -v '" + v + "' -a '" + a +
                      "' -o '" + o + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench_mux: brastel-mux failed\n");
      return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double mbs = in_mb / s;
    if (mbs > best) best = mbs;
  }
  std::printf("bench_mux: type %d, %.1f MB in (60 s of 6 Mbit/s video + 192 kbit/s audio), "
              "%.1f MB out: %.1f MB/s (best of 3)\n",
              type, in_mb, double(Size(o)) / 1e6, best);
  return 0;
}
