// brastel-mux: multiplexes an MPEG video elementary stream and, optionally, an
// MPEG audio elementary stream into a program stream of the chosen type, the
// way the recording core drives the multiplexer.
#include "LIBLINUX/windows.h"
#include "mpegsys/GEIdata.h"
#include "mpegsys/GEImux.h"
#include "mpegsys/GEImuxnav.h"
#include "mpegsys/GEIstream.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: brastel-mux -v IN.m2v [-a IN.mpa] [-t 0|1|2|3|4] [--variable-packs] "
               "[-q] -o OUT.mpg\n"
               "  -t  0 MPEG-1 system stream, 1 MPEG-2 program stream (default), 2 VCD,\n"
               "      3 SVCD, 4 DVD-Video (without navigation packs)\n");
}

bool ReadAll(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "Error: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  out->clear();
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) std::fprintf(stderr, "Error: cannot read %s\n", path.c_str());
  return ok;
}

// Last stage of the chain: counts the bytes and notes the end of stream.
class CEndSink : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    bytes += d->length;
    ++packs;
    if (d->flags & GEI_F_PACKET) {
      if ((d->stream_id & 0xF0) == 0xE0) ++video_packs;
      if ((d->stream_id & 0xE0) == 0xC0) ++audio_packs;
    }
    return 0;
  }
  int32_t Control(CGEIcontrol *c) override {
    if (c->code & GEI_CTRL_EOS) eos = true;
    return 0;
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> packs{0};
  std::atomic<uint64_t> video_packs{0};
  std::atomic<uint64_t> audio_packs{0};
  std::atomic<bool> eos{false};
};

// Feeds one elementary stream in chunks; the stream's input blocks while its
// ring is full.
void Feed(CGEIstream *in, const std::vector<uint8_t> *es, size_t chunk, std::atomic<size_t> *fed,
          std::atomic<bool> *failed) {
  size_t pos = 0;
  while (pos < es->size()) {
    size_t n = std::min(chunk, es->size() - pos);
    // Hand over a chunk once it fits, rather than waiting inside the
    // stream's input in its long steps; a full file goes through quicker.
    for (int i = 0; i < 2000 && in->FreeSpace() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(es->data() + pos);
    blk.size = uint32_t(n);
    blk.length = uint32_t(n);
    blk.owns = false;
    int r = in->Input(&blk);
    blk.data = nullptr;
    blk.size = 0;
    if (r < 0) {
      *failed = true;
      return;
    }
    pos += n;
    *fed = pos;
  }
}

} // namespace

int main(int argc, char **argv) {
  std::string vpath, apath, opath;
  int type = 1;
  bool variable = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "Error: %s needs a value\n", what);
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-v") vpath = next("-v");
    else if (a == "-a") apath = next("-a");
    else if (a == "-o") opath = next("-o");
    else if (a == "-t") {
      const char *v = next("-t");
      char *e = nullptr;
      long t = std::strtol(v, &e, 10);
      if (!*v || *e || t < 0 || t > 4) {
        std::fprintf(stderr, "Error: bad type '%s' (0 to 4)\n", v);
        Usage();
        return 2;
      }
      type = int(t);
    } else if (a == "--variable-packs") variable = true;
    else if (a == "-q") quiet = true;
    else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "Error: unknown argument '%s'\n", a.c_str());
      Usage();
      return 2;
    }
  }
  if (vpath.empty() || opath.empty()) {
    Usage();
    return 2;
  }
  std::vector<uint8_t> video, audio;
  if (!ReadAll(vpath, &video)) return 1;
  if (!apath.empty() && !ReadAll(apath, &audio)) return 1;
  if (video.empty()) {
    std::fprintf(stderr, "Error: %s is empty\n", vpath.c_str());
    return 1;
  }

  CEndSink sink;
  CGEIfilewriter writer(nullptr, &sink);
  if (writer.OpenFile(opath.c_str()) != 0) {
    std::fprintf(stderr, "Error: cannot create %s\n", opath.c_str());
    return 1;
  }
  // Type 4 heads every video object unit with a navigation pack.
  CGEImuxnav mux;
  if (mux.Open(&writer) != 0) {
    std::fprintf(stderr, "Error: the multiplexer cannot start its thread\n");
    return 1;
  }
  // As a host that sets the type: padding packets and fixed-size packs.
  mux.SetParam(GEIMUX_PARAM_TYPE, type);
  mux.SetParam(GEIMUX_PARAM_SEARCH_RANGE, 2);
  mux.SetParam(GEIMUX_PARAM_PADDING_PACKETS, 1);
  mux.SetParam(GEIMUX_PARAM_FIXED_PACKS, variable ? 0 : 1);

  t_StreamDesc vd = {0xE0, 0, 0, nullptr};
  t_StreamDesc ad = {0xC0, 0, 0, nullptr};
  int vi = mux.AddStream(&vd);
  int ai = audio.empty() ? -1 : mux.AddStream(&ad);
  if (vi < 0 || (!audio.empty() && ai < 0)) {
    std::fprintf(stderr, "Error: cannot add the streams\n");
    return 1;
  }
  CGEIstream *vin = mux.GetStream(uint32_t(vi));
  CGEIstream *ain = ai >= 0 ? mux.GetStream(uint32_t(ai)) : nullptr;
  mux.Start();

  std::atomic<size_t> vfed{0}, afed{0};
  std::atomic<bool> failed{false};
  auto t0 = std::chrono::steady_clock::now();
  std::thread vt(Feed, vin, &video, size_t(65536), &vfed, &failed);
  std::thread at;
  if (ain) at = std::thread(Feed, ain, &audio, size_t(51200), &afed, &failed);

  size_t total_in = video.size() + audio.size();
  auto progress = [&](bool final) {
    if (quiet) return;
    double pct = total_in ? 100.0 * double(vfed + afed) / double(total_in) : 100.0;
    std::fprintf(stderr, "\rbrastel-mux: %5.1f%% in, %llu packs, %.1f MB out%s", pct,
                 (unsigned long long)sink.packs.load(), double(sink.bytes.load()) / 1e6,
                 final ? "\n" : "");
  };
  // Wait for the feeders, showing progress.
  std::atomic<int> feeders_done{0};
  std::thread waiter([&] {
    vt.join();
    if (at.joinable()) at.join();
    feeders_done = 1;
  });
  while (!feeders_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    progress(false);
  }
  waiter.join();

  int status = 0;
  if (failed) {
    std::fprintf(stderr, "\nError: a stream refused its input\n");
    status = 1;
  }
  if (mux.SendEndOfStream() != 0) status = 1;
  if (mux.Drain() != 0) status = 1;
  // The end of stream reaches the sink once every stream has given its last
  // packet; give up when the output stops growing for a while.
  uint64_t last_bytes = sink.bytes;
  auto last_change = std::chrono::steady_clock::now();
  while (!sink.eos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (sink.bytes != last_bytes) {
      last_bytes = sink.bytes;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change > std::chrono::seconds(15)) {
      std::fprintf(stderr, "\nError: the multiplexer did not finish\n");
      status = 1;
      break;
    }
  }
  if (mux.HadError()) status = 1;
  mux.Close();
  // Input that holds no access unit comes out as an empty program stream:
  // say so instead of reporting success.
  if (sink.video_packs == 0) {
    std::fprintf(stderr, "\nError: no MPEG video found in %s\n", vpath.c_str());
    status = 1;
  }
  if (ain && sink.audio_packs == 0) {
    std::fprintf(stderr, "\nError: no MPEG audio found in %s\n", apath.c_str());
    status = 1;
  }
  progress(true);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (writer.WriteFailed()) {
    std::fprintf(stderr, "Error: writing %s failed\n", opath.c_str());
    status = 1;
  }
  writer.CloseFile();
  if (!quiet)
    std::fprintf(stderr, "brastel-mux: %.2f MB in %.3f s (%.1f MB/s)\n", double(total_in) / 1e6,
                 secs, secs > 0 ? double(total_in) / 1e6 / secs : 0.0);
  return status;
}
