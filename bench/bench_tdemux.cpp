// Transport-stream demultiplexer and reassembler throughput: MB/s over a
// 60-second 6 Mbit/s MPEG-2 video and 192 kbit/s MPEG audio transport stream
// (made by ffmpeg on first use), fed in 64 KB blocks or packet by packet.
#include "mpegsys/GEItdemux.h"
#include "mpegsys/GMItdemux.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Discards what the demultiplexer delivers and only adds up the lengths, so the timing holds next
// to no consumer work.
class Null : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    bytes += d->length;
    return 0;
  }
  int32_t Control(CGEIcontrol *) override { return 0; }
  uint64_t bytes = 0;
};

// Picks the stream to reassemble: type 2 is MPEG-2 video, and its PID is written into the output
// record. The out pointer is used unchecked, so it must be set before the first packet goes in.
class Follow : public CGMItdemux {
public:
  int Reserved() override { return 0; }
  int32_t OnStreamType(uint8_t type, uint16_t pid) override {
    if (type == 2) out->pid = pid;
    return 0;
  }
  t_TsOutput *out = nullptr;
};

// A file that cannot be opened gives an empty vector, which main takes as the sign to make the
// fixture.
std::vector<uint8_t> Load(const std::string &p) {
  std::vector<uint8_t> b;
  FILE *f = std::fopen(p.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

} // namespace

int main() {
  setenv("NODP", "1", 1); // the per-packet diagnostics would dominate
  const std::string dir = std::string(BRASTEL_BINARY_DIR) + "/bench/fixtures";
  const std::string ts = dir + "/tdemux60.ts";
  std::system(("mkdir -p '" + dir + "'").c_str());
  std::vector<uint8_t> file = Load(ts);
  if (file.empty()) {
    if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi "
                     "-i sine=sample_rate=48000 -t 60 -c:v mpeg2video -b:v 6M -maxrate 6M -bufsize "
                     "1835008 -g 12 -bf 2 -c:a mp2 -b:a 192k -f mpegts '" + ts + "'").c_str()) != 0) {
      std::fprintf(stderr, "bench_tdemux: cannot make the fixture (ffmpeg)\n");
      return 1;
    }
    file = Load(ts);
  }
  const double mb = double(file.size()) / 1e6;
  double best_demux = 0, best_reassemble = 0;
  uint64_t out_bytes = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // The inner scope closes before the clock is read, so setting up and destroying the
      // demultiplexer count towards its time.
      CGEItdemux d;
      Null v, a;
      d.AddOutput(&v, GEITD_KIND_VIDEO, 0);
      d.AddOutput(&a, GEITD_KIND_AUDIO, 0);
      for (size_t i = 0; i < file.size(); i += 65536) {
        CGEIdata b;
        b.data = file.data() + i;
        // 65536 is 348 packets of 188 bytes and 112 bytes more, so block ends fall inside packets
        // and the demultiplexer has to carry the pieces over. The last block is shorter.
        b.length = b.size = uint32_t(std::min<size_t>(65536, file.size() - i));
        d.Input(&b);
        // The block only borrows its bytes from the file vector, which goes on owning them, so the
        // pointer is cleared before the block is destroyed.
        b.data = nullptr;
        b.size = 0;
      }
      // End of stream is signalled before the counts are read, so bytes delivered in response to
      // it are included.
      CGEIcontrol eos(GEI_CTRL_EOS);
      d.Control(&eos);
      out_bytes = v.bytes + a.bytes;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (mb / s > best_demux) best_demux = mb / s;

    t0 = std::chrono::steady_clock::now();
    {
      Follow r;
      std::vector<uint8_t> buf(1 << 20);
      t_TsOutput o;
      o.buffer = buf.data();
      o.capacity = uint32_t(buf.size());
      // This is the same record that ProcessPacket receives, so the PID chosen in OnStreamType
      // lands in the output being filled.
      r.out = &o;
      // The loop takes whole packets only and expects the file to start on a packet boundary; a
      // tail shorter than 188 bytes is left out.
      for (size_t i = 0; i + 188 <= file.size(); i += 188) r.ProcessPacket(file.data() + i, &o);
      r.Flush(&o);
    }
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (mb / s > best_reassemble) best_reassemble = mb / s;
  }
  std::printf("bench_tdemux: %.1f MB of transport stream, %.1f MB of elementary streams out: "
              "demultiplexer %.0f MB/s, reassembler %.0f MB/s (best of 3)\n",
              mb, double(out_bytes) / 1e6, best_demux, best_reassemble);
  return 0;
}
