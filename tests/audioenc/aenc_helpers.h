#pragma once
// Helpers shared by the audio encoder tests: driving the front, making
// fixtures with ffmpeg, decoding with the judges, and an independent reader
// of the frame headers and CRC words of Layer I and II streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audioenc/mpega.h"
#include "tests/support/testutil.h"

namespace aenc {

// Captures what the code under test prints on standard output.
class StdoutCapture {
public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    f_ = std::tmpfile();
    dup2(fileno(f_), 1);
  }
  std::string Take() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::string s;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0)
      s.append(buf, n);
    std::fclose(f_);
    done_ = true;
    return s;
  }
  ~StdoutCapture() {
    if (!done_)
      Take();
  }

private:
  int saved_ = -1;
  FILE *f_ = nullptr;
  bool done_ = false;
};

struct Config {
  int layer = 2;
  int kbits = 160;
  int rate = 44100;
  int mode = 0; // 0 stereo, 1 joint, 2 dual, 3 mono, 4 automatic
  int crc = 0;
  int quality = 75;
  int psy_model = 2;
  int mode_ext = 0;
};

inline bool is_mpeg1_rate(int rate) { return rate == 44100 || rate == 48000 || rate == 32000; }

// Layer III at a rate, bit rate and mode; joint stereo may use mid/side and
// intensity stereo.
inline Config L3(int rate, int kbits, int mode) {
  Config c;
  c.layer = 3;
  c.rate = rate;
  c.kbits = kbits;
  c.mode = mode;
  c.mode_ext = mode == 1 ? 3 : 0;
  return c;
}

inline int BitrateIndex(const Config &c) {
  const int vc = is_mpeg1_rate(c.rate) ? 1 : 0;
  for (int k = 1; k <= 14; ++k)
    if (mpega_front_bitrate(vc, c.layer, k) == c.kbits)
      return k;
  return -1;
}

inline MPEGA_PARAM_INFO_T Params(const Config &c) {
  MPEGA_PARAM_INFO_T p;
  std::memset(&p, 0, sizeof(p));
  p.version = is_mpeg1_rate(c.rate) ? 0 : 1;
  p.layer = c.layer;
  p.error_protection = c.crc;
  p.bitrate_index = BitrateIndex(c);
  p.sampling_rate = c.rate;
  p.mode = c.mode;
  p.mode_ext = c.mode_ext;
  p.psy_model = c.psy_model;
  p.sample_width = 16;
  p.quality = c.quality;
  return p;
}

// Opens the front (closing it first when a test left it open) and sets the
// parameters; returns mpega_set_param's result.
inline int OpenWith(const Config &c) {
  mpega_close(1);
  if (mpega_open(nullptr) != 1)
    return -1000;
  MPEGA_PARAM_INFO_T p = Params(c);
  return mpega_set_param(1, &p);
}

// Encodes interleaved PCM (2 channels, or 1 for mode 3) and flushes.
inline std::vector<uint8_t> Encode(const Config &c, const std::vector<int16_t> &pcm,
                                   bool flush = true, std::vector<int> *frame_bytes = nullptr) {
  std::vector<uint8_t> out;
  if (OpenWith(c) != 0) {
    ADD_FAILURE() << "parameters refused";
    return out;
  }
  std::vector<uint8_t> buf(1 << 16);
  const uint8_t *src = reinterpret_cast<const uint8_t *>(pcm.data());
  int left = (int)(pcm.size() * 2), pos = 0;
  while (left > 0) {
    int consumed = 0, ob = (int)buf.size();
    int r = mpega_encode(1, src + pos, left, &consumed, buf.data(), &ob);
    if (r != 0) {
      ADD_FAILURE() << "mpega_encode " << r;
      break;
    }
    if (frame_bytes && ob)
      frame_bytes->push_back(ob);
    out.insert(out.end(), buf.begin(), buf.begin() + ob);
    pos += consumed;
    left -= consumed;
  }
  if (flush) {
    int ob = (int)buf.size();
    EXPECT_EQ(mpega_flush(1, buf.data(), &ob), 0);
    out.insert(out.end(), buf.begin(), buf.begin() + ob);
  }
  mpega_close(1);
  return out;
}

// Interleaved 16-bit PCM from an ffmpeg lavfi expression.
inline std::vector<int16_t> Lavfi(const std::string &graph, int channels) {
  tu::TempDir d;
  std::string f = d.file("p.raw");
  std::string log;
  int rc = tu::Run("ffmpeg -nostdin -v error -y -f lavfi -i " + tu::Q(graph) + " -ac " +
                       std::to_string(channels) + " -f s16le -c:a pcm_s16le " + tu::Q(f),
                   &log);
  EXPECT_EQ(rc, 0) << log;
  std::vector<uint8_t> b = tu::ReadFile(f);
  std::vector<int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Generated tone: amplitude a (full scale 1.0) at f Hz on the given channels
// (left, right), n sample frames.
inline std::vector<int16_t> Tone(int rate, double f, double a, int frames, int channels,
                                 bool left = true, bool right = true) {
  std::vector<int16_t> s((size_t)frames * channels);
  for (int i = 0; i < frames; ++i) {
    double v = a * 32767.0 * std::sin(2.0 * M_PI * f * i / rate);
    int16_t q = (int16_t)std::lround(v);
    if (channels == 1) {
      s[i] = q;
    } else {
      s[2 * i] = left ? q : 0;
      s[2 * i + 1] = right ? q : 0;
    }
  }
  return s;
}

struct Judged {
  int rc = 0;
  std::string log;
};

// ffmpeg as a strict decoder; returns its exit code and messages.
inline Judged FfmpegCheck(const std::string &file, bool crccheck = true) {
  Judged j;
  j.rc = tu::Run(std::string("ffmpeg -nostdin -v error -xerror -err_detect ") +
                     (crccheck ? "explode+crccheck" : "explode") + " -i " + tu::Q(file) +
                     " -f null -",
                 &j.log);
  return j;
}

// ffmpeg as a strict judge and decoder in one run: returns the decoded
// interleaved samples, with its exit code in *rc and its messages in *log.
inline std::vector<int16_t> StrictDecode(const std::string &file, bool crccheck, int *rc, std::string *log) {
  tu::TempDir d;
  const std::string raw = d.file("d.raw");
  *rc = tu::Run(std::string("ffmpeg -nostdin -v error -xerror -err_detect ") + (crccheck ? "explode+crccheck" : "explode") +
                    " -i " + tu::Q(file) + " -f s16le -c:a pcm_s16le " + tu::Q(raw),
                log);
  const std::vector<uint8_t> b = tu::ReadFile(raw);
  std::vector<int16_t> s(b.size() / 2);
  if (!s.empty())
    std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

inline Judged Mpg123Check(const std::string &file) {
  Judged j;
  j.rc = tu::Run("mpg123 -q -t " + tu::Q(file), &j.log);
  return j;
}

// Interleaved samples as mpg123 decodes them.
inline std::vector<int16_t> Mpg123Decode(const std::string &file) {
  tu::TempDir d;
  const std::string raw = d.file("m.raw");
  std::string log;
  EXPECT_EQ(tu::Run("mpg123 -q -s " + tu::Q(file) + " > " + tu::Q(raw), &log), 0) << log;
  const std::vector<uint8_t> b = tu::ReadFile(raw);
  std::vector<int16_t> s(b.size() / 2);
  if (!s.empty())
    std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Decoded interleaved samples (channels of the stream).
inline std::vector<int16_t> Decode(const std::string &file, int *channels = nullptr) {
  tu::TempDir d;
  std::string raw = d.file("d.raw");
  std::string log;
  EXPECT_EQ(tu::Run("ffmpeg -nostdin -v error -y -i " + tu::Q(file) + " -f s16le -c:a pcm_s16le " +
                        tu::Q(raw),
                    &log),
            0)
      << log;
  if (channels) {
    std::string c;
    tu::Run("ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 " +
                tu::Q(file),
            &c);
    *channels = std::atoi(c.c_str());
  }
  std::vector<uint8_t> b = tu::ReadFile(raw);
  std::vector<int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Samples (all channels) that mpg123 decodes from the file.
inline long Mpg123SampleCount(const std::string &file) {
  tu::TempDir d;
  std::string raw = d.file("m.raw");
  std::string log;
  EXPECT_EQ(tu::Run("mpg123 -q -s " + tu::Q(file) + " > " + tu::Q(raw), &log), 0) << log;
  return (long)(tu::ReadFile(raw).size() / 2);
}

struct ToneFit {
  double amplitude_db; // dB relative to full scale
  double snr_db;
};

// Least-squares fit of a sine of known frequency to channel ch of the
// interleaved samples from frame `from` to frame `to`.
inline ToneFit FitTone(const std::vector<int16_t> &s, int channels, int ch, int rate, double f,
                       int from, int to) {
  double sc = 0, ss = 0, cc = 0, sn = 0, cs = 0, e = 0;
  const double w = 2.0 * M_PI * f / rate;
  for (int i = from; i < to; ++i) {
    double x = s[(size_t)i * channels + ch];
    double c = std::cos(w * i), si = std::sin(w * i);
    sc += x * c;
    sn += x * si;
    cc += c * c;
    ss += si * si;
    cs += c * si;
    e += x * x;
  }
  // Solve the 2x2 normal equations.
  double det = cc * ss - cs * cs;
  double a = (sc * ss - sn * cs) / det, b = (sn * cc - sc * cs) / det;
  double fit_energy = a * sc + b * sn;
  double resid = e - fit_energy;
  ToneFit t;
  t.amplitude_db = 20.0 * std::log10(std::hypot(a, b) / 32767.0);
  t.snr_db = 10.0 * std::log10(fit_energy / (resid > 1e-9 ? resid : 1e-9));
  return t;
}

// Frames of a Layer I or II stream, read with the standard's rules.
struct FrameInfo {
  size_t offset, size;
  int version, layer, protection, bitrate_index, sf_index, padding, mode, mode_ext;
};

inline int StdBitrate(int version, int layer, int index) {
  static const int t[2][3][15] = {
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};
  return t[version][layer - 1][index];
}
inline int StdRate(int version, int idx) {
  static const int r[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
  return r[version][idx];
}

inline std::vector<FrameInfo> ParseFrames(const std::vector<uint8_t> &d, size_t start = 0) {
  std::vector<FrameInfo> v;
  size_t pos = start;
  while (pos + 4 <= d.size()) {
    const uint8_t *h = &d[pos];
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
      break;
    FrameInfo f;
    f.offset = pos;
    f.version = (h[1] >> 3) & 1;
    f.layer = 4 - ((h[1] >> 1) & 3);
    f.protection = !(h[1] & 1);
    f.bitrate_index = h[2] >> 4;
    f.sf_index = (h[2] >> 2) & 3;
    f.padding = (h[2] >> 1) & 1;
    f.mode = h[3] >> 6;
    f.mode_ext = (h[3] >> 4) & 3;
    if (f.layer < 1 || f.layer > 2 || f.bitrate_index == 0 || f.bitrate_index == 15 || f.sf_index == 3)
      break;
    const int br = StdBitrate(f.version, f.layer, f.bitrate_index);
    const int rate = StdRate(f.version, f.sf_index);
    if (f.layer == 1)
      f.size = (size_t)(12 * br * 1000 / rate + f.padding) * 4;
    else
      f.size = (size_t)(144 * br * 1000 / rate + f.padding);
    v.push_back(f);
    pos += f.size;
  }
  return v;
}

// Width of the Layer II allocation field of subband sb for a frame.
inline int Layer2Nbal(const FrameInfo &f, int sb, int *sblimit) {
  const int ch = f.mode == 3 ? 1 : 2;
  const int per = StdBitrate(f.version, 2, f.bitrate_index) / ch;
  const int rate = StdRate(f.version, f.sf_index);
  int table;
  if (f.version == 0)
    table = 4;
  else if ((rate == 48000 && per >= 56) || (per >= 56 && per <= 80))
    table = 0;
  else if (rate != 48000 && per >= 96)
    table = 1;
  else if (rate != 32000 && per <= 48)
    table = 2;
  else
    table = 3;
  static const int limits[5] = {27, 30, 8, 12, 30};
  *sblimit = limits[table];
  if (table <= 1)
    return sb < 3 ? 4 : sb < 11 ? 4 : sb < 23 ? 3 : 2;
  if (table <= 3)
    return sb < 2 ? 4 : 3;
  return sb < 4 ? 4 : sb < 11 ? 3 : 2;
}

struct BitReader {
  const uint8_t *p;
  size_t bit = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit)
      v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
  }
};

inline uint16_t Crc16(const std::vector<int> &bits) {
  uint32_t crc = 0xFFFF;
  for (int b : bits) {
    uint32_t top = (crc >> 15) & 1u;
    crc = (crc << 1) & 0xFFFFu;
    if ((int)top != b)
      crc ^= 0x8005u;
  }
  return (uint16_t)crc;
}

// Checks the CRC word of a protected Layer I or II frame from the bits it
// protects: header bits 16..31, the allocation fields, and for Layer II the
// selection information of allocated subbands.
inline bool FrameCrcOk(const std::vector<uint8_t> &d, const FrameInfo &f) {
  BitReader r{&d[f.offset], 0};
  std::vector<int> bits;
  auto take = [&](int n) {
    uint32_t v = r.get(n);
    for (int i = n - 1; i >= 0; --i)
      bits.push_back((v >> i) & 1);
    return v;
  };
  r.get(16);
  take(16);
  const uint32_t stored = r.get(16);
  const int nch = f.mode == 3 ? 1 : 2;
  int bound = 32;
  if (f.mode == 1)
    bound = (f.mode_ext + 1) * 4;
  if (f.layer == 1) {
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch)
        take(4);
  } else {
    int sblimit = 0;
    Layer2Nbal(f, 0, &sblimit);
    if (bound > sblimit)
      bound = sblimit;
    uint32_t alloc[2][32] = {};
    for (int sb = 0; sb < sblimit; ++sb) {
      const int nb = Layer2Nbal(f, sb, &sblimit);
      for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch)
        alloc[ch][sb] = take(nb);
      if (sb >= bound && nch == 2)
        alloc[1][sb] = alloc[0][sb];
    }
    for (int sb = 0; sb < sblimit; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (alloc[ch][sb])
          take(2);
  }
  return Crc16(bits) == stored;
}

inline std::string WriteTemp(const tu::TempDir &d, const std::string &name,
                             const std::vector<uint8_t> &b) {
  std::string f = d.file(name);
  tu::WriteFile(f, b.data(), b.size());
  return f;
}

} // namespace aenc
