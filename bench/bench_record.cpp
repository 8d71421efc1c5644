// Recording throughput: a D1 DVD-Video (type 4) recording from a Y4M and a
// WAV file through brastel-record and libbrastel.so on the stand-in capture
// card. The stand-in delivers in real time, so the figure is the recording's
// headroom: seconds recorded per second of processor time the whole
// recording used (capture, both encoders, multiplexer), in times real time.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}
double Seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
} // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "usage: bench_record [SECONDS]\n");
    return 2;
  }
  const std::string bin = BRASTEL_BINARY_DIR;
  const std::string dir = bin + "/bench/fixtures";
  const std::string y4m = dir + "/rec720x576.y4m", wav = dir + "/rec48k.wav", out = dir + "/rec.mpg";
  std::system(("mkdir -p '" + dir + "'").c_str());
  if (!Exists(y4m) &&
      std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=4 "
                   "-pix_fmt yuv420p '" + y4m + "'").c_str()) != 0)
    return 1;
  if (!Exists(wav) &&
      std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 "
                   "-ac 2 -c:a pcm_s16le '" + wav + "'").c_str()) != 0)
    return 1;
  const std::string tool = bin + "/tools/brastel-record";
  const std::string secs = std::to_string(seconds);
  timeval t0, t1;
  gettimeofday(&t0, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execl(tool.c_str(), tool.c_str(), "-q", "-t", "4", "--seconds", secs.c_str(), "-v", y4m.c_str(), "-a",
          wav.c_str(), "-o", out.c_str(), (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_record: the recording failed\n");
    return 1;
  }
  gettimeofday(&t1, nullptr);
  const double cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  const double wall = Seconds(t1) - Seconds(t0);
  std::printf("bench_record: D1 type 4 from files, %d s recorded in %.2f s wall, %.2f s CPU: "
              "%.1f x real time (processor headroom)\n",
              seconds, wall, cpu, cpu > 0 ? seconds / cpu : 0.0);
  return 0;
}
