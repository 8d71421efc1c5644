// brastel-venc: raw YUV/RGB or Y4M pictures in, MPEG-2 (or MPEG-1) video
// elementary stream out. With no input, codes a generated moving test
// picture. Input is recognised by its contents (a Y4M stream by its
// YUV4MPEG2 magic), from a file or a pipe; the stream goes to a file or,
// with -o -, to standard output.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "videoenc/m2venc.h"
#include "tools/venc_input.h"

using namespace venc_input;

namespace {
// These serve both as the starting values in main and as the numbers printed by the usage text, so
// the two stay in step.
const int kDefaultKbits = 6000, kDefaultN = 15, kDefaultM = 3, kDefaultSearch = 12;

void Usage(FILE *to) {
  fprintf(to,
          "usage: brastel-venc [-i IN | -i IN.yuv -s WxH -r FPS -f FMT] [--frames N] [-b KBITS]\n"
          "                    [--rate-mode R] [-N GOP] [-M DIST] [--mpeg1] [--bottom-up] [-q] -o OUT.m2v\n"
          "                    [--search full|fullhp|halfres|predictive|wide | --search-range H[xV]]\n"
          "                    [--captions FILE]\n"
          "  -i IN      a Y4M stream (known by its YUV4MPEG2 magic, any size) or raw pictures;\n"
          "             - reads standard input\n"
          "  -o OUT     the video elementary stream; - writes standard output\n"
          "  -s WxH     raw picture size (default 720x576); -r FPS frame rate (default 25:\n"
          "             23.976 24 25 29.97 30 50 59.94 60, or N/D)\n"
          "  -f FMT     raw format (default i420): i420 yv12 yuy2 uyvy vyuy rgb24 rgb32 rgb555 rgb565\n"
          "  --bottom-up  raw RGB rows run bottom to top (DIB order); the default is top-down\n"
          "  -b KBITS   bit rate in units of 1000 bit/s (default %d)\n"
          "  --rate-mode R  0 constant rate (default), 1 or 2 variable, 3 and above a fixed quantiser R-1\n"
          "  -N GOP     pictures per group (default %d); -M DIST reference distance (default %d)\n"
          "  --search   motion search family by its range (full 2, fullhp 4, halfres 6,\n"
          "             predictive 12, wide 24 pels), or --search-range H[xV]; default predictive (%d)\n"
          "  --captions FILE  lines \"FRAME B1 B2\", a caption byte pair (hex) for that frame\n"
          "  --mpeg1    write an MPEG-1 stream; -q no progress\n"
          "  without -i a generated moving picture (--frames, default 100)\n"
          "  progress: one line a second with frames, frames/s and the time left when it is known\n",
          kDefaultKbits, kDefaultN, kDefaultM, kDefaultSearch);
}

// A moving test picture: a gradient that drifts, a bar that sweeps and a
// box that bounces, in I420.
void Generate(std::vector<uint8_t> &buf, int w, int h, int n) {
  // I420 holds a full Y plane, then U and V at a quarter of its size. For 720x576 that is 622080
  // bytes, with U at 414720 and V at 518400. Width and height must be even, or the halved planes
  // would not cover the picture.
  buf.resize((size_t)w * h * 3 / 2);
  uint8_t *Y = buf.data(), *U = Y + (size_t)w * h, *V = U + (size_t)(w / 2) * (h / 2);
  // The box moves 7 pels right per picture and wraps: at width 720, picture 100 puts it at 700 %
  // 656 = 44. Its height follows the absolute value of a sine, which makes the bounce. In a
  // direction of 64 pels or less it stays at 0.
  const int bx = (n * 7) % (w > 64 ? w - 64 : 1), by = (int)(std::fabs(std::sin(n * 0.07)) * (h > 64 ? h - 64 : 1));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int v = ((x + 2 * n) * 255 / (w ? w : 1) + y * 64 / (h ? h : 1)) & 255;
      // Scales 0..255 into the video luma range, 0 to 16 and 255 to 235.
      v = 16 + v * 219 / 255;
      // The order decides what lies on top: the bar overwrites the gradient, and the box
      // overwrites both. Bars are 24 pels wide, repeat every 216 and move 3 pels left per picture.
      if (((x + 3 * n) / 24) % 9 == 0) v = 200;
      if (x >= bx && x < bx + 64 && y >= by && y < by + 64) v = ((x - bx) / 8 + (y - by) / 8) % 2 ? 235 : 40;
      Y[(size_t)y * w + x] = (uint8_t)v;
    }
  // U varies by column alone, so one row is computed and copied; V varies by row alone, so each
  // row is a single fill. This saves a sine or cosine per sample.
  std::vector<uint8_t> ucol(w / 2);
  for (int x = 0; x < w / 2; x++) ucol[x] = (uint8_t)(128 + 60 * std::sin((x + n) * 0.03));
  for (int y = 0; y < h / 2; y++) {
    const uint8_t v = (uint8_t)(128 + 60 * std::cos((y - n) * 0.04));
    memcpy(U + (size_t)y * (w / 2), ucol.data(), ucol.size());
    memset(V + (size_t)y * (w / 2), v, (size_t)(w / 2));
  }
}

// The MPEG-2 level a host sets: Main up to 720x576, 30 frames/s and
// 15 Mbit/s, and the smallest level that fits above that.
int LevelFor(int w, int h, int rateCode, int64_t bits) {
  struct Row {
    int code, w, h, frc;
    int64_t samples, bits;
  };
  // Rows run from the smallest level to the largest and the first that fits wins. 720x576 at 25
  // frames/s is exactly 10368000 samples/s and gets 8; at 30 frames/s it is 12441600 and moves on
  // to 6.
  static const Row kRows[] = {{8, 720, 576, 5, 10368000, 15000000},
                              {6, 1440, 1152, 8, 47001600, 60000000},
                              {4, 1920, 1152, 8, 62668800, 80000000}};
  // Indexed by frame rate code, with the fractional rates rounded up so that the sample check errs
  // on the high side. Entry 0 is a filler; callers must pass 1 to 8.
  static const int kFps[9] = {0, 24, 24, 25, 30, 30, 50, 60, 60};
  for (const Row &r : kRows)
    if (w <= r.w && h <= r.h && rateCode <= r.frc && (int64_t)kFps[rateCode] * w * h <= r.samples && bits <= r.bits)
      return r.code;
  // A stream beyond the last row still gets the highest level in the table; nothing is refused
  // here.
  return 4;
}

// The output: a file through the encoder's file destination, or standard
// output through its callback.
struct Sink {
  // Set by WriteStdout and read by main, which is how a failed write reaches the coding loop.
  bool failed = false;
  uint64_t bytes = 0;
};
// Returns 0 even on failure, so the encoder does not learn of it from the result. Once failed is
// set, later calls write nothing, so no data follows a gap. A negative length counts as empty.
int WriteStdout(void *context, const void *data, int32_t length, int64_t, int64_t) {
  Sink *s = static_cast<Sink *>(context);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t left = length > 0 ? (size_t)length : 0;
  while (left > 0 && !s->failed) {
    const ssize_t n = write(1, p, left);
    // An interrupted write is repeated. A short one moves p forward and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->failed = true;
      break;
    }
    p += n;
    left -= (size_t)n;
    s->bytes += (uint64_t)n;
  }
  return 0;
}

// Progress, once a second: on a terminal the line rewrites itself, in a log
// every update is a line of its own.
struct Progress {
  bool quiet = false, tty = false;
  // A steady clock keeps rates and the one-second spacing right when the system time is changed.
  // last begins equal to start, so the first ordinary line comes after a full second.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), last = start;
  void Update(int n, int64_t total, bool final) {
    if (quiet) return;
    const auto now = std::chrono::steady_clock::now();
    // The final call passes this limit, so a run shorter than a second still prints its totals.
    if (!final && now - last < std::chrono::seconds(1)) return;
    last = now;
    const double s = std::chrono::duration<double>(now - start).count();
    const double fps = s > 0 ? n / s : 0;
    char eta[64] = "";
    // A total of 0 or less means the length is unknown, and no estimate is given. With 25 of 100
    // frames done at 12.5 frames/s, 75 remain and the line says 6 s.
    if (!final && total > 0 && fps > 0 && total >= n)
      snprintf(eta, sizeof eta, ", ETA %.0f s", (double)(total - n) / fps);
    char line[160];
    if (total > 0)
      snprintf(line, sizeof line, "brastel-venc: frame %d of %lld, %.1f fps%s", n, (long long)total, fps, eta);
    else
      snprintf(line, sizeof line, "brastel-venc: frame %d, %.1f fps", n, fps);
    // The escape sequence clears to the end of the line, so a shorter line leaves no remains of a
    // longer one.
    if (tty)
      fprintf(stderr, "\r%s\033[K%s", line, final ? "\n" : "");
    else
      fprintf(stderr, "%s\n", line);
  }
};
} // namespace

int main(int argc, char **argv) {
  Input in;
  std::string inPath, outPath, size, fmtName;
  int frames = -1, kbits = kDefaultKbits, rateMode = 0, N = kDefaultN, M = kDefaultM;
  bool mpeg1 = false, quiet = false;
  int searchH = kDefaultSearch, searchV = kDefaultSearch;
  std::vector<Caption> captions;
  for (int a = 1; a < argc; a++) {
    std::string o = argv[a];
    // Steps a past the value, so the option loop does not see it again. A missing value ends the
    // program with status 2.
    auto next = [&](const char *what) -> const char * {
      if (a + 1 >= argc) {
        fprintf(stderr, "brastel-venc: %s needs a value\n", what);
        Usage(stderr);
        exit(2);
      }
      return argv[++a];
    };
    auto number = [&](const char *what) {
      const char *v = next(what);
      char *end = nullptr;
      long n = strtol(v, &end, 10);
      // The limits keep the number inside int before the cast. Narrower ranges for single options
      // are checked after the loop, when N and M are both known.
      if (!*v || *end || n < -1000000000 || n > 1000000000) {
        fprintf(stderr, "brastel-venc: bad number for %s: %s\n", what, v);
        exit(2);
      }
      return (int)n;
    };
    if (o == "-i") inPath = next("-i");
    else if (o == "-o") outPath = next("-o");
    else if (o == "-s") size = next("-s");
    else if (o == "-r") in.rate = next("-r");
    else if (o == "-f") fmtName = next("-f");
    else if (o == "--frames") frames = number("--frames");
    else if (o == "-b") kbits = number("-b");
    else if (o == "--rate-mode") rateMode = number("--rate-mode");
    else if (o == "-N") N = number("-N");
    else if (o == "-M") M = number("-M");
    else if (o == "--mpeg1") mpeg1 = true;
    else if (o == "--bottom-up") in.bottomUp = true;
    else if (o == "-q") quiet = true;
    else if (o == "--search" || o == "--search-range") {
      const std::string v = next(o.c_str());
      const struct { const char *name; int range; } kSearch[] = {
          {"full", 2}, {"fullhp", 4}, {"halfres", 6}, {"predictive", 12}, {"wide", 24}};
      // Starting from -1 lets an unknown name, or a range that does not parse, fall into the
      // common range check below.
      searchH = searchV = -1;
      for (const auto &k : kSearch)
        if (o == "--search" && v == k.name) searchH = searchV = k.range;
      if (o == "--search-range") {
        int h = -1, vv = -1;
        const int got = sscanf(v.c_str(), "%dx%d", &h, &vv);
        searchH = h;
        // A single number serves both directions: "12" gives 12 by 12, "12x8" gives 12 by 8.
        searchV = got == 2 ? vv : h;
      }
      if (searchH < 0 || searchV < 0 || searchH > 64 || searchV > 64) {
        fprintf(stderr, "brastel-venc: bad search %s (full, fullhp, halfres, predictive, wide, or H[xV] up to 64)\n",
                v.c_str());
        return 2;
      }
    } else if (o == "--captions") {
      const char *path = next("--captions");
      FILE *cf = fopen(path, "r");
      if (!cf) {
        fprintf(stderr, "brastel-venc: cannot open %s: %s\n", path, strerror(errno));
        return 1;
      }
      char line[256];
      int ln = 0;
      while (fgets(line, sizeof line, cf)) {
        ++ln;
        Caption cap;
        bool ok = true;
        // There are three outcomes: a caption to store, a line that holds none and is passed over
        // (ok still true), and a malformed line (ok false), which ends the program.
        if (ParseCaptionLine(line, &cap, &ok)) {
          captions.push_back(cap);
          continue;
        }
        if (!ok) {
          fprintf(stderr, "brastel-venc: %s:%d: expected \"FRAME B1 B2\"\n", path, ln);
          fclose(cf);
          return 2;
        }
      }
      fclose(cf);
    } else if (o == "-h" || o == "--help") {
      Usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "brastel-venc: unknown option %s\n", o.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (outPath.empty()) {
    fprintf(stderr, "brastel-venc: no output file (-o)\n");
    Usage(stderr);
    return 2;
  }
  if (N < 1 || N > 20 || M < 1 || M > 4 || M > N) {
    fprintf(stderr, "brastel-venc: N must be 1..20 and M 1..4, M <= N\n");
    return 2;
  }
  if (kbits <= 0 || kbits > 200000) {
    fprintf(stderr, "brastel-venc: bit rate must be 1..200000 kbit/s\n");
    return 2;
  }
  // Checked before the encoder opens, so binary data does not reach a terminal.
  if (outPath == "-" && isatty(1)) {
    fprintf(stderr, "brastel-venc: will not write a stream to a terminal (-o -)\n");
    return 2;
  }
  std::string err;
  if (!fmtName.empty()) {
    // Cleared so that a name missing from the table shows as null. Without -f the format that
    // Input starts with stays, and the code below uses in.fmt without a further test.
    in.fmt = nullptr;
    for (const Format &f : kFormats)
      if (fmtName == f.name) in.fmt = &f;
    if (!in.fmt) {
      fprintf(stderr, "brastel-venc: unknown pixel format %s\n", fmtName.c_str());
      return 2;
    }
  }
  const std::string inName = inPath == "-" ? "standard input" : inPath;
  if (!inPath.empty()) {
    in.r.f = inPath == "-" ? stdin : fopen(inPath.c_str(), "rb");
    if (!in.r.f) {
      fprintf(stderr, "brastel-venc: cannot open %s: %s\n", inPath.c_str(), strerror(errno));
      return 1;
    }
    char magic[9];
    const size_t got = fread(magic, 1, sizeof magic, in.r.f);
    // The bytes used for recognition are kept in the reader, because a pipe cannot be rewound and
    // raw input needs them as the start of its first picture.
    in.r.head.assign(magic, got);
    if (got == sizeof magic && memcmp(magic, "YUV4MPEG2", 9) == 0) {
      in.y4m = true;
      std::string line;
      if (!in.r.Line(&line, 4096) || !ParseY4mHeader(in, line, &err)) {
        fprintf(stderr, "brastel-venc: %s: %s\n", inName.c_str(), err.empty() ? "bad Y4M header" : err.c_str());
        return 1;
      }
    } else {
      // The limits are tested after both numbers have parsed, so "720" alone is refused before its
      // missing height matters.
      if (size.empty() || sscanf(size.c_str(), "%dx%d", &in.width, &in.height) != 2 || in.width < 16 ||
          in.height < 16 || in.width > 4095 || in.height > 4095) {
        fprintf(stderr, "brastel-venc: %s: not a YUV4MPEG2 file, and raw input needs -s WxH (16x16 up to 4095x4095)\n",
                inName.c_str());
        return 2;
      }
      if (in.fmt->row_bytes && (in.width & 1)) {
        fprintf(stderr, "brastel-venc: packed %s input needs an even width\n", in.fmt->name);
        return 2;
      }
      struct stat st;
      // The count can be known in advance for a regular file alone. The division drops an
      // incomplete last picture: at 622080 bytes a picture, 62208000 bytes give 100.
      if (inPath != "-" && fstat(fileno(in.r.f), &st) == 0 && S_ISREG(st.st_mode))
        in.pictures = (int64_t)st.st_size / (int64_t)PictureBytes(in);
    }
  } else if (!size.empty() && (sscanf(size.c_str(), "%dx%d", &in.width, &in.height) != 2 || in.width < 16 ||
                               in.height < 16 || in.width > 4095 || in.height > 4095)) {
    fprintf(stderr, "brastel-venc: bad size %s\n", size.c_str());
    return 2;
  } else {
    // The generator needs even sizes because it halves both for the chroma planes, so 721x577
    // becomes 720x576. Without -s this applies to the sizes Input starts with.
    in.width &= ~1;
    in.height &= ~1;
  }
  // From here on the code is nonzero, as the index into kFps and into kRates requires.
  const int rateCode = RateCode(in.rate);
  if (!rateCode) {
    fprintf(stderr, "brastel-venc: unsupported frame rate %s\n", in.rate.c_str());
    return 2;
  }
  // The generator has no end of its own, so a run without input needs a frame limit.
  if (inPath.empty() && frames < 0) frames = 100;
  // Planar pictures of odd size are repacked to even sizes.
  const bool planar = in.fmt->row_bytes == 0;
  const int encW = planar ? in.width & ~1 : in.width, encH = in.height & ~1;

  CM2VEnc enc;
  t_SourceDesc src = {M2V_SRC_PUTFRAME, 0xe};
  Sink sink;
  // The callback reaches sink through this pointer, so both must stay alive until the encoder is
  // closed; as locals of main they do.
  t_OutputCallback cb = {&sink, 0, WriteStdout, 0};
  t_DestDesc dst = {M2V_DEST_FILE, 0x6e, outPath.c_str()};
  if (outPath == "-") dst = {M2V_DEST_CALLBACK, 0x6e, &cb};
  if (enc.Open(&src, &dst) < 0) {
    fprintf(stderr, "brastel-venc: cannot open the encoder for %s\n", outPath.c_str());
    return 1;
  }
  const int64_t bits = (int64_t)kbits * 1000;
  enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, in.fmt->id);
  enc.SetParam(M2VENC_PARAM_MPEG2, mpeg1 ? 0 : 1);
  enc.SetParam(M2VENC_PARAM_WIDTH, encW);
  enc.SetParam(M2VENC_PARAM_HEIGHT, encH);
  enc.SetParam(M2VENC_PARAM_FRAME_RATE_CODE, rateCode);
  // The encoder object counts kilobits of 1024; -b counts 1000 bit/s, as
  // other tools do, so the rate goes in bits.
  enc.SetBitRate(M2VENC_PARAM_BIT_RATE, bits);
  enc.SetParam(M2VENC_PARAM_RATE_MODE, rateMode);
  enc.SetParam(M2VENC_PARAM_GOP_SIZE, N);
  enc.SetParam(M2VENC_PARAM_REF_DISTANCE, M);
  // What a host sets: the video format of the frame rate (625-line at 25
  // and 50 frames/s, 525-line otherwise), which also picks the MPEG-1 pel
  // aspect, and the level that the picture size, rate and bit rate fit.
  enc.SetParam(M2VENC_PARAM_VIDEO_FORMAT, (rateCode == 3 || rateCode == 6) ? 1 : 2);
  // The width is rounded down to whole 16-pel blocks before the level is chosen, so 1366 is judged
  // as 1360. MPEG-1 streams get no level.
  if (!mpeg1) enc.SetParam(M2VENC_PARAM_LEVEL, LevelFor(encW & ~15, encH, rateCode, bits));
  enc.SetParam(M2VENC_PARAM_SEARCH_H, searchH);
  enc.SetParam(M2VENC_PARAM_SEARCH_V, searchV);
  // The settings above go in before the start. If it is refused, the encoder is closed first and
  // then the output file is removed, so no empty stream is left behind.
  if (enc.Start() < 0) {
    fprintf(stderr, "brastel-venc: the encoder refused to start\n");
    enc.Close();
    if (outPath != "-") unlink(outPath.c_str());
    return 1;
  }
  std::vector<uint8_t> pic, even;
  // Bytes per row of the picture handed over: a 720-wide format with 2 bytes a pel gives 1440. A
  // planar picture has been repacked by then, so its luma row is encW bytes.
  const int pitch = in.fmt->row_bytes ? in.width * in.fmt->row_bytes : encW;
  // RGB rows are top-down unless told otherwise; the encoder reads a
  // positive height as bottom-up.
  const int putHeight = in.fmt->rgb && !in.bottomUp ? -encH : encH;
  Progress progress;
  progress.quiet = quiet;
  progress.tty = isatty(2);
  // The smaller of the frame limit and the picture count when both are known, so --frames 500 on a
  // 100-picture file gives 100. A negative total means unknown.
  const int64_t total = frames >= 0 ? (in.pictures >= 0 && in.pictures < frames ? in.pictures : frames) : in.pictures;
  int n = 0;
  int captionsDropped = 0;
  bool failed = false;
  const double kRates[8] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  // The fraction is cut off: 25 frames/s gives 40000 and 30000/1001 gives 33366. The 64-bit type
  // also keeps n * step from overflowing on long runs.
  const int64_t step = (int64_t)(1000000.0 / kRates[rateCode - 1]); // microseconds
  for (; frames < 0 || n < frames; n++) {
    if (in.r.f) {
      if (!ReadPicture(in, pic, &err)) {
        // An empty err is the ordinary end of the input. With a message, the run is marked as
        // failed, but the pictures already coded are still finished and closed below.
        if (!err.empty()) {
          fprintf(stderr, "%sbrastel-venc: %s: %s\n", progress.tty && !quiet ? "\n" : "", inName.c_str(),
                  err.c_str());
          failed = true;
        }
        break;
      }
      if (planar && (in.width != encW || in.height != encH)) {
        EvenPlanar(pic, in.width, in.height, even);
        // Swapping hands the repacked picture on without a copy and keeps both buffers for the
        // next round.
        pic.swap(even);
      }
    } else {
      Generate(pic, in.width, in.height, n);
    }
    // Captions go in ahead of their picture, under the same time stamp. The whole list is
    // searched, so the file need not be sorted, and several pairs for one frame are sent in file
    // order.
    for (const Caption &c : captions) {
      if (c.frame != n) continue;
      // Refused at once when the encoder's caption buffer is full.
      if (!enc.PutLine21Data(c.b, 2, 0, n * step, step)) ++captionsDropped;
    }
    enc.PutFrame(pic.data(), in.fmt->id, 1, encW, putHeight, pitch, n * step, step);
    progress.Update(n + 1, total, false);
    if (sink.failed) break;
  }
  // Stop and Close come before the result is judged, so sink.failed and the size are read after
  // the encoder has finished with the output.
  enc.Stop();
  enc.Close();
  if (in.r.f && in.r.f != stdin) fclose(in.r.f);
  progress.Update(n, total, true);
  uint64_t written = sink.bytes;
  if (outPath != "-") {
    struct stat st;
    // A file destination does not pass through WriteStdout, so sink.bytes stays 0 and the size is
    // taken from the file system.
    written = stat(outPath.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
  }
  if (sink.failed) {
    fprintf(stderr, "brastel-venc: writing the stream to standard output failed\n");
    return 1;
  }
  if (written == 0) {
    fprintf(stderr, "brastel-venc: no stream was written to %s\n", outPath.c_str());
    return 1;
  }
  if (captionsDropped)
    fprintf(stderr, "brastel-venc: %d of %zu captions dropped: the encoder's caption buffer was full\n",
            captionsDropped, captions.size());
  if (!quiet) fprintf(stderr, "brastel-venc: %d frames, %llu bytes\n", n, (unsigned long long)written);
  if (n == 0) {
    fprintf(stderr, "brastel-venc: the input held no picture\n");
    return 1;
  }
  // A read error part-way yields 1 even though a stream was written.
  return failed ? 1 : 0;
}
