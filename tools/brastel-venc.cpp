// brastel-venc: raw YUV/RGB or Y4M pictures in, MPEG-2 (or MPEG-1) video
// elementary stream out. With no input, codes a generated moving test
// picture.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "videoenc/m2venc.h"
#include <chrono>
#include <thread>
#include "videoenc/m2venccore.h"

namespace {
void Usage() {
  fprintf(stderr,
          "usage: brastel-venc [-i IN.y4m | -i IN.yuv -s WxH -r FPS -f FMT] [--frames N] [-b KBITS]\n"
          "                    [--rate-mode R] [-N GOP] [-M DIST] [--mpeg1] [-q] -o OUT.m2v\n"
          "                    [--search full|fullhp|halfres|predictive|wide | --search-range H[xV]]\n"
          "                    [--captions FILE]\n"
          "  --search picks the motion search family by its range (2, 4, 6, 12, 24 pels);\n"
          "  --captions FILE: lines \"FRAME B1 B2\", a caption byte pair (hex) for that frame\n"
          "  FMT: i420 yv12 yuy2 uyvy vyuy rgb24 rgb32 rgb555 rgb565\n"
          "  defaults: 720x576, 25 frames/s, 6000 kbit/s constant rate, N 15, M 3;\n"
          "  without -i a generated moving picture (--frames, default 100)\n");
}

struct Format {
  const char *name;
  int id;
  int bpp_num, bpp_den; // bytes per pixel of the whole picture
  int row_bytes_num;    // bytes per pixel of a packed row (0: planar, pitch = width)
};
const Format kFormats[] = {{"i420", M2V_FMT_I420, 3, 2, 0},   {"yv12", M2V_FMT_YV12, 3, 2, 0},
                           {"yuy2", M2V_FMT_YUY2, 2, 1, 2},   {"uyvy", M2V_FMT_UYVY, 2, 1, 2},
                           {"vyuy", M2V_FMT_VYUY, 2, 1, 2},   {"rgb24", M2V_FMT_RGB24, 3, 1, 3},
                           {"rgb32", M2V_FMT_RGB32, 4, 1, 4}, {"rgb555", M2V_FMT_RGB555, 2, 1, 2},
                           {"rgb565", M2V_FMT_RGB565, 2, 1, 2}};

// frame_rate_code of a rate given as "25", "29.97" or "30000/1001".
int RateCode(const std::string &s) {
  double r;
  size_t slash = s.find('/');
  if (slash != std::string::npos) {
    double a = atof(s.substr(0, slash).c_str()), b = atof(s.substr(slash + 1).c_str());
    if (b <= 0) return 0;
    r = a / b;
  } else {
    r = atof(s.c_str());
  }
  const double rates[8] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  for (int i = 0; i < 8; i++)
    if (std::fabs(r - rates[i]) < 0.01) return i + 1;
  return 0;
}

struct Input {
  FILE *f = nullptr;
  bool y4m = false;
  int width = 720, height = 576;
  std::string rate = "25";
  const Format *fmt = &kFormats[0];
  size_t frameBytes = 0;
};

bool ReadY4mHeader(Input &in, std::string *err) {
  char line[1024];
  if (!fgets(line, sizeof line, in.f) || strncmp(line, "YUV4MPEG2", 9) != 0) {
    *err = "not a YUV4MPEG2 file";
    return false;
  }
  in.width = in.height = 0;
  std::string cs = "420";
  char *save = nullptr;
  for (char *t = strtok_r(line + 9, " \n", &save); t; t = strtok_r(nullptr, " \n", &save)) {
    if (t[0] == 'W') in.width = atoi(t + 1);
    if (t[0] == 'H') in.height = atoi(t + 1);
    if (t[0] == 'F') {
      std::string r = t + 1;
      size_t c = r.find(':');
      if (c != std::string::npos) r[c] = '/';
      in.rate = r;
    }
    if (t[0] == 'C') cs = t + 1;
  }
  if (cs != "420" && cs != "420jpeg" && cs != "420paldv" && cs != "420mpeg2") {
    *err = "only 4:2:0 Y4M input is supported (colour space C" + cs + ")";
    return false;
  }
  if (in.width <= 0 || in.height <= 0 || in.width > 4096 || in.height > 4096) {
    *err = "bad picture size in Y4M header";
    return false;
  }
  in.fmt = &kFormats[0];
  return true;
}

// Reads the next picture; false at the end of the input.
bool ReadPicture(Input &in, std::vector<uint8_t> &buf, std::string *err) {
  if (in.y4m) {
    char line[256];
    if (!fgets(line, sizeof line, in.f)) return false;
    if (strncmp(line, "FRAME", 5) != 0) {
      *err = "bad Y4M frame marker";
      return false;
    }
  }
  buf.resize(in.frameBytes);
  const size_t got = fread(buf.data(), 1, in.frameBytes, in.f);
  if (got == 0) return false;
  if (got != in.frameBytes) {
    *err = "truncated picture at the end of the input";
    return false;
  }
  return true;
}

// A moving test picture: a gradient that drifts, a bar that sweeps and a
// box that bounces, in I420.
void Generate(std::vector<uint8_t> &buf, int w, int h, int n) {
  buf.resize((size_t)w * h * 3 / 2);
  uint8_t *Y = buf.data(), *U = Y + (size_t)w * h, *V = U + (size_t)(w / 2) * (h / 2);
  const int bx = (n * 7) % (w > 64 ? w - 64 : 1), by = (int)(std::fabs(std::sin(n * 0.07)) * (h > 64 ? h - 64 : 1));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int v = ((x + 2 * n) * 255 / (w ? w : 1) + y * 64 / (h ? h : 1)) & 255;
      v = 16 + v * 219 / 255;
      if (((x + 3 * n) / 24) % 9 == 0) v = 200;
      if (x >= bx && x < bx + 64 && y >= by && y < by + 64) v = ((x - bx) / 8 + (y - by) / 8) % 2 ? 235 : 40;
      Y[(size_t)y * w + x] = (uint8_t)v;
    }
  std::vector<uint8_t> ucol(w / 2);
  for (int x = 0; x < w / 2; x++) ucol[x] = (uint8_t)(128 + 60 * std::sin((x + n) * 0.03));
  for (int y = 0; y < h / 2; y++) {
    const uint8_t v = (uint8_t)(128 + 60 * std::cos((y - n) * 0.04));
    memcpy(U + (size_t)y * (w / 2), ucol.data(), ucol.size());
    memset(V + (size_t)y * (w / 2), v, (size_t)(w / 2));
  }
}
} // namespace

int main(int argc, char **argv) {
  Input in;
  std::string inPath, outPath, size, fmtName;
  int frames = -1, kbits = 6000, rateMode = 0, N = 15, M = 3;
  bool mpeg1 = false, quiet = false, haveRate = false;
  int searchH = -1, searchV = -1;
  struct Caption {
    int frame;
    uint8_t b[2];
  };
  std::vector<Caption> captions;
  for (int a = 1; a < argc; a++) {
    std::string o = argv[a];
    auto next = [&](const char *what) -> const char * {
      if (a + 1 >= argc) {
        fprintf(stderr, "brastel-venc: %s needs a value\n", what);
        Usage();
        exit(2);
      }
      return argv[++a];
    };
    auto number = [&](const char *what) {
      const char *v = next(what);
      char *end = nullptr;
      long n = strtol(v, &end, 10);
      if (!*v || *end || n < -1000000000 || n > 1000000000) {
        fprintf(stderr, "brastel-venc: bad number for %s: %s\n", what, v);
        exit(2);
      }
      return (int)n;
    };
    if (o == "-i") inPath = next("-i");
    else if (o == "-o") outPath = next("-o");
    else if (o == "-s") size = next("-s");
    else if (o == "-r") in.rate = next("-r"), haveRate = true;
    else if (o == "-f") fmtName = next("-f");
    else if (o == "--frames") frames = number("--frames");
    else if (o == "-b") kbits = number("-b");
    else if (o == "--rate-mode") rateMode = number("--rate-mode");
    else if (o == "-N") N = number("-N");
    else if (o == "-M") M = number("-M");
    else if (o == "--mpeg1") mpeg1 = true;
    else if (o == "-q") quiet = true;
    else if (o == "--search" || o == "--search-range") {
      const std::string v = next(o.c_str());
      const struct { const char *name; int range; } kSearch[] = {
          {"full", 2}, {"fullhp", 4}, {"halfres", 6}, {"predictive", 12}, {"wide", 24}};
      searchH = searchV = -1;
      for (const auto &k : kSearch)
        if (o == "--search" && v == k.name) searchH = searchV = k.range;
      if (o == "--search-range") {
        int h = -1, vv = -1;
        const int got = sscanf(v.c_str(), "%dx%d", &h, &vv);
        searchH = h;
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
        int fr;
        unsigned b1, b2;
        if (line[0] == '#' || line[0] == '\n') continue;
        if (sscanf(line, "%d %x %x", &fr, &b1, &b2) != 3 || fr < 0 || b1 > 255 || b2 > 255) {
          fprintf(stderr, "brastel-venc: %s:%d: expected \"FRAME B1 B2\"\n", path, ln);
          fclose(cf);
          return 2;
        }
        captions.push_back({fr, (uint8_t)b1, (uint8_t)b2});
      }
      fclose(cf);
    }
    else if (o == "-h" || o == "--help") {
      Usage();
      return 0;
    } else {
      fprintf(stderr, "brastel-venc: unknown option %s\n", o.c_str());
      Usage();
      return 2;
    }
  }
  if (outPath.empty()) {
    fprintf(stderr, "brastel-venc: no output file (-o)\n");
    Usage();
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
  std::string err;
  if (!inPath.empty()) {
    in.f = fopen(inPath.c_str(), "rb");
    if (!in.f) {
      fprintf(stderr, "brastel-venc: cannot open %s: %s\n", inPath.c_str(), strerror(errno));
      return 1;
    }
    const bool isY4m = inPath.size() > 4 && inPath.compare(inPath.size() - 4, 4, ".y4m") == 0 && size.empty();
    if (isY4m) {
      in.y4m = true;
      if (!ReadY4mHeader(in, &err)) {
        fprintf(stderr, "brastel-venc: %s: %s\n", inPath.c_str(), err.c_str());
        return 1;
      }
    } else {
      if (size.empty() || sscanf(size.c_str(), "%dx%d", &in.width, &in.height) != 2 || in.width <= 0 ||
          in.height <= 0 || in.width > 4096 || in.height > 4096) {
        fprintf(stderr, "brastel-venc: raw input needs -s WxH (up to 4096x4096)\n");
        return 2;
      }
      if (!fmtName.empty()) {
        in.fmt = nullptr;
        for (const Format &f : kFormats)
          if (fmtName == f.name) in.fmt = &f;
        if (!in.fmt) {
          fprintf(stderr, "brastel-venc: unknown pixel format %s\n", fmtName.c_str());
          return 2;
        }
      }
    }
    in.frameBytes = (size_t)in.width * in.height * in.fmt->bpp_num / in.fmt->bpp_den;
  } else if (!size.empty() && (sscanf(size.c_str(), "%dx%d", &in.width, &in.height) != 2 || in.width < 16 ||
                               in.height < 16 || in.width > 4096 || in.height > 4096)) {
    fprintf(stderr, "brastel-venc: bad size %s\n", size.c_str());
    return 2;
  }
  (void)haveRate;
  const int rateCode = RateCode(in.rate);
  if (!rateCode) {
    fprintf(stderr, "brastel-venc: unsupported frame rate %s\n", in.rate.c_str());
    return 2;
  }
  if (inPath.empty() && frames < 0) frames = 100;

  CM2VEnc enc;
  t_SourceDesc src = {M2V_SRC_PUTFRAME, 0xe};
  t_DestDesc dst = {0x1, 0x6e, outPath.c_str()};
  if (enc.Open(&src, &dst) < 0) {
    fprintf(stderr, "brastel-venc: cannot open the encoder for %s\n", outPath.c_str());
    return 1;
  }
  enc.SetParam(M2VENC_PARAM_INPUT_FORMAT, in.fmt->id);
  enc.SetParam(M2VENC_PARAM_MPEG2, mpeg1 ? 0 : 1);
  enc.SetParam(M2VENC_PARAM_WIDTH, in.width);
  enc.SetParam(M2VENC_PARAM_HEIGHT, in.height);
  enc.SetParam(M2VENC_PARAM_FRAME_RATE_CODE, rateCode);
  enc.SetParam(M2VENC_PARAM_BIT_RATE, kbits);
  enc.SetParam(M2VENC_PARAM_RATE_MODE, rateMode);
  enc.SetParam(M2VENC_PARAM_GOP_SIZE, N);
  enc.SetParam(M2VENC_PARAM_REF_DISTANCE, M);
  if (searchH >= 0) {
    enc.SetParam(M2VENC_PARAM_SEARCH_H, searchH);
    enc.SetParam(M2VENC_PARAM_SEARCH_V, searchV);
  }
  if (enc.Start() < 0) {
    fprintf(stderr, "brastel-venc: the encoder refused to start\n");
    enc.Close();
    return 1;
  }
  std::vector<uint8_t> pic;
  const int pitch = in.fmt->row_bytes_num ? in.width * in.fmt->row_bytes_num : in.width;
  int n = 0;
  bool failed = false;
  const double kRates[8] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  const int64_t step = (int64_t)(1000000.0 / kRates[rateCode - 1]); // microseconds
  for (; frames < 0 || n < frames; n++) {
    if (in.f) {
      if (!ReadPicture(in, pic, &err)) {
        if (!err.empty()) {
          fprintf(stderr, "brastel-venc: %s: %s\n", inPath.c_str(), err.c_str());
          failed = true;
        }
        break;
      }
    } else {
      Generate(pic, in.width, in.height, n);
    }
    for (const Caption &c : captions) {
      if (c.frame != n) continue;
      // The caption buffer exists once the encode thread runs.
      int ok = 0;
      for (int tries = 0; !ok && tries < 200; ++tries) {
        ok = enc.PutLine21Data(c.b, 2, 0, n * step, step);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!ok) fprintf(stderr, "\nbrastel-venc: caption for frame %d refused\n", n);
    }
    enc.PutFrame(pic.data(), in.fmt->id, 1, in.width, in.height, pitch, n * step, step);
    if (!quiet && n % 25 == 0) fprintf(stderr, "\rbrastel-venc: frame %d", n);
  }
  enc.Stop();
  enc.Close();
  if (in.f) fclose(in.f);
  struct stat st;
  if (stat(outPath.c_str(), &st) != 0 || st.st_size == 0) {
    fprintf(stderr, "\nbrastel-venc: no stream was written to %s\n", outPath.c_str());
    return 1;
  }
  if (!quiet) fprintf(stderr, "\rbrastel-venc: %d frames, %lld bytes\n", n, (long long)st.st_size);
  if (n == 0) {
    fprintf(stderr, "brastel-venc: the input held no picture\n");
    return 1;
  }
  return failed ? 1 : 0;
}
