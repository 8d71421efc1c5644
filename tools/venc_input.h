#pragma once
// The picture readers of brastel-venc: Y4M (known by its magic) and raw
// pictures from a file or a pipe, and the lines of a captions file. They sit
// in a header of their own so that the fuzz tree drives the same code.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "videoenc/m2venc.h"

namespace venc_input {

struct Format {
  const char *name;
  int id;
  int row_bytes; // bytes per pixel of a packed row (0: planar 4:2:0)
  bool rgb;
};
inline const Format kFormats[] = {{"i420", M2V_FMT_I420, 0, false},  {"yv12", M2V_FMT_YV12, 0, false},
                           {"yuy2", M2V_FMT_YUY2, 2, false},  {"uyvy", M2V_FMT_UYVY, 2, false},
                           {"vyuy", M2V_FMT_VYUY, 2, false},  {"rgb24", M2V_FMT_RGB24, 3, true},
                           {"rgb32", M2V_FMT_RGB32, 4, true}, {"rgb555", M2V_FMT_RGB555, 2, true},
                           {"rgb565", M2V_FMT_RGB565, 2, true}};

// frame_rate_code of a rate given as "25", "29.97" or "30000/1001".
inline int RateCode(const std::string &s) {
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

// The input stream, with the bytes already looked at for the magic kept in
// front, so that a pipe reads the same as a file.
struct Reader {
  FILE *f = nullptr;
  std::string head;
  size_t headPos = 0;
  size_t Read(void *dst, size_t n) {
    size_t got = 0;
    uint8_t *d = static_cast<uint8_t *>(dst);
    while (got < n && headPos < head.size()) d[got++] = (uint8_t)head[headPos++];
    if (got < n) got += fread(d + got, 1, n - got, f);
    return got;
  }
  // One line without its newline; false at the end or past `limit` bytes.
  bool Line(std::string *out, size_t limit) {
    out->clear();
    for (;;) {
      uint8_t c;
      if (Read(&c, 1) != 1) return !out->empty();
      if (c == '\n') return true;
      if (out->size() >= limit) return false;
      out->push_back((char)c);
    }
  }
};

struct Input {
  Reader r;
  bool y4m = false;
  bool bottomUp = false;
  int width = 720, height = 576;
  std::string rate = "25";
  const Format *fmt = &kFormats[0];
  int64_t pictures = -1; // known number of pictures, -1 when the input is a pipe
};

// Planar 4:2:0 of any size: chroma planes of (w+1)/2 x (h+1)/2.
inline size_t PlanarBytes(int w, int h) { return (size_t)w * h + 2 * (size_t)((w + 1) / 2) * ((h + 1) / 2); }

inline size_t PictureBytes(const Input &in) {
  if (in.fmt->row_bytes == 0) return PlanarBytes(in.width, in.height);
  return (size_t)in.width * in.height * in.fmt->row_bytes;
}

inline bool ParseY4mHeader(Input &in, const std::string &line, std::string *err) {
  in.width = in.height = 0;
  std::string cs = "420";
  size_t pos = 9;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string t = line.substr(pos, end - pos);
    pos = end;
    if (t.empty()) continue;
    if (t[0] == 'W') in.width = atoi(t.c_str() + 1);
    if (t[0] == 'H') in.height = atoi(t.c_str() + 1);
    if (t[0] == 'F') {
      std::string r = t.substr(1);
      size_t c = r.find(':');
      if (c != std::string::npos) r[c] = '/';
      in.rate = r;
    }
    if (t[0] == 'C') cs = t.substr(1);
  }
  if (cs != "420" && cs != "420jpeg" && cs != "420paldv" && cs != "420mpeg2") {
    *err = "only 4:2:0 Y4M input is supported (colour space C" + cs + ")";
    return false;
  }
  if (in.width < 16 || in.height < 16 || in.width > 4095 || in.height > 4095) {
    *err = "bad picture size " + std::to_string(in.width) + "x" + std::to_string(in.height) +
           " in the Y4M header is outside 16..4095";
    return false;
  }
  in.fmt = &kFormats[0];
  return true;
}

// Reads the next picture; false at the end of the input or on an error.
inline bool ReadPicture(Input &in, std::vector<uint8_t> &buf, std::string *err) {
  if (in.y4m) {
    std::string line;
    if (!in.r.Line(&line, 4096)) {
      if (!line.empty()) *err = "bad Y4M frame header";
      return false;
    }
    if (line.compare(0, 5, "FRAME") != 0) {
      *err = "bad Y4M frame marker";
      return false;
    }
  }
  const size_t bytes = PictureBytes(in);
  buf.resize(bytes);
  const size_t got = in.r.Read(buf.data(), bytes);
  if (got == 0 && !in.y4m) return false;
  if (got != bytes) {
    *err = "truncated picture at the end of the input";
    return false;
  }
  return true;
}

// The encoder takes 4:2:0 with even sizes and chroma of half the size: an odd
// planar picture loses its last column or row (the coded size drops them
// anyway) and its chroma planes are repacked.
inline void EvenPlanar(const std::vector<uint8_t> &src, int w, int h, std::vector<uint8_t> &dst) {
  const int ew = w & ~1, eh = h & ~1, cw = (w + 1) / 2, ch = (h + 1) / 2;
  dst.resize((size_t)ew * eh * 3 / 2);
  uint8_t *d = dst.data();
  for (int y = 0; y < eh; y++, d += ew) memcpy(d, src.data() + (size_t)y * w, ew);
  const uint8_t *c = src.data() + (size_t)w * h;
  for (int p = 0; p < 2; p++, c += (size_t)cw * ch)
    for (int y = 0; y < eh / 2; y++, d += ew / 2) memcpy(d, c + (size_t)y * cw, ew / 2);
}

// One line of a captions file: "FRAME B1 B2", a caption byte pair in hex
// for that frame. Comments (#) and empty lines give false with *ok true.
struct Caption {
  int frame;
  uint8_t b[2];
};
inline bool ParseCaptionLine(const char *line, Caption *c, bool *ok) {
  *ok = true;
  if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') return false;
  int fr;
  unsigned b1, b2;
  if (sscanf(line, "%d %x %x", &fr, &b1, &b2) != 3 || fr < 0 || b1 > 255 || b2 > 255) {
    *ok = false;
    return false;
  }
  *c = {fr, {(uint8_t)b1, (uint8_t)b2}};
  return true;
}

} // namespace venc_input
