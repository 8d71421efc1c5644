/*
 * Runs a decoder on a stream, lets it write to a temporary file, and cuts that file into Picture
 * values that the comparison helpers can measure. Both decode functions append to the caller's
 * vector without clearing it, so pictures read before a failure remain there. They return true for
 * empty decoder output as well, which leaves the picture count for the caller to check.
 */
#pragma once
// Outside judges for the video tests: decode a stream with ffmpeg (strict)
// and with mpeg2dec into planar 4:2:0 pictures, and compare pictures.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace vdec {
// Planes are packed without row padding; u and v each have half the width and half the height of
// y.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
};

// ffmpeg with -xerror -err_detect explode; false when it reports an error.
inline bool DecodeFfmpeg(const std::string &stream, int w, int h, std::vector<Picture> *out, std::string *log) {
  tu::TempDir t;
  const std::string raw = t.file("out.yuv");
  const int rc = tu::Run("ffmpeg -nostdin -v error -xerror -err_detect explode -i " + tu::Q(stream) +
                             " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + tu::Q(raw),
                         log);
  if (rc != 0) return false;
  std::vector<uint8_t> d = tu::ReadFile(raw);
  const size_t fs = (size_t)w * h * 3 / 2;
  // A remainder means that the decoded size is not the w x h the caller expected, or that the last
  // picture is cut short.
  if (fs == 0 || d.size() % fs) return false;
  for (size_t off = 0; off < d.size(); off += fs) {
    Picture p;
    p.w = w, p.h = h;
    // For 720x576, y takes bytes 0 to 414719, u starts at 414720, v at 518400, and the picture
    // ends at 622080.
    p.y.assign(d.begin() + off, d.begin() + off + (size_t)w * h);
    p.u.assign(d.begin() + off + (size_t)w * h, d.begin() + off + (size_t)w * h * 5 / 4);
    p.v.assign(d.begin() + off + (size_t)w * h * 5 / 4, d.begin() + off + fs);
    out->push_back(std::move(p));
  }
  return true;
}

// mpeg2dec's PGM pipe: luma on top, the two chroma planes side by side below.
inline bool DecodeMpeg2dec(const std::string &stream, std::vector<Picture> *out, std::string *log) {
  tu::TempDir t;
  const std::string pgm = t.file("out.pgm");
  // The inner redirection sends the binary pictures to the file and keeps them out of the captured
  // log.
  const int rc = tu::Run("( mpeg2dec -o pgmpipe " + tu::Q(stream) + " > " + tu::Q(pgm) + " )", log);
  if (rc != 0) return false;
  std::vector<uint8_t> d = tu::ReadFile(pgm);
  size_t pos = 0;
  while (pos < d.size()) {
    int W = 0, H = 0, maxv = 0, used = 0;
    // sscanf needs a terminated string, so a short piece is copied out for the header. %n is not
    // counted in its result, hence 3.
    const std::string head(d.begin() + pos, d.begin() + std::min(d.size(), pos + 64));
    if (sscanf(head.c_str(), "P5 %d %d %d%n", &W, &H, &maxv, &used) != 3 || maxv != 255) return false;
    // Exactly one whitespace byte separates the header from the samples.
    pos += used + 1;
    // The PGM height covers luma and chroma rows: 864 rows mean a picture height of 576.
    const int h = H * 2 / 3;
    if (pos + (size_t)W * H > d.size()) return false;
    Picture p;
    p.w = W, p.h = h;
    const uint8_t *b = d.data() + pos;
    p.y.assign(b, b + (size_t)W * h);
    for (int r = 0; r < h / 2; r++) {
      const uint8_t *row = b + (size_t)(h + r) * W;
      p.u.insert(p.u.end(), row, row + W / 2);
      p.v.insert(p.v.end(), row + W / 2, row + W);
    }
    out->push_back(std::move(p));
    pos += (size_t)W * H;
  }
  return true;
}

// Largest difference between two pictures, all planes.
inline int MaxDiff(const Picture &a, const Picture &b) {
  // Larger than any sample difference, which is at most 255, so a size mismatch fails any sensible
  // limit.
  if (a.w != b.w || a.h != b.h) return 9999;
  int m = 0;
  for (size_t i = 0; i < a.y.size(); i++) m = std::max(m, std::abs(a.y[i] - b.y[i]));
  for (size_t i = 0; i < a.u.size(); i++) m = std::max(m, std::abs(a.u[i] - b.u[i]));
  for (size_t i = 0; i < a.v.size(); i++) m = std::max(m, std::abs(a.v[i] - b.v[i]));
  return m;
}

// Identical input returns 99 instead of dividing by zero. If every sample is off by one, the
// result is about 48.1 dB.
inline double PsnrY(const uint8_t *a, const uint8_t *b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) se += (double)(a[i] - b[i]) * (a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * n / se);
}
} // namespace vdec
