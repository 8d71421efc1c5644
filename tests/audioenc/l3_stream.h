#pragma once
// An independent reader of Layer III frame headers and the side
// information fields that place each frame's main data.
#include <cstdint>
#include <vector>

namespace l3s {

struct Frame {
  size_t offset = 0, size = 0;
  int version = 0, protection = 0, bitrate_index = 0, sf_index = 0, padding = 0, mode = 0,
      mode_ext = 0, channels = 0;
  int main_data_begin = 0;
  int main_space = 0; // bytes after header, CRC and side information
  int main_bits = 0;  // sum of part2_3_length
  int global_gain[2][2] = {{0, 0}, {0, 0}};
  int block_type[2][2] = {{0, 0}, {0, 0}}; // 0 normal, 1 start, 2 short, 3 stop
  int mixed[2][2] = {{0, 0}, {0, 0}};
  int subblock_gain[2][2][3] = {};
};

inline int Bitrate(int version, int index) {
  static const int t[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                               {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
  return t[version][index];
}
inline int Rate(int version, int idx) {
  static const int r[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
  return r[version][idx];
}

struct BitReader {
  const uint8_t *p;
  size_t pos = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos)
      v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1u);
    return v;
  }
};

// Frames from the start; stops at the first byte that is not a Layer III
// header of a frame that fits.
inline std::vector<Frame> Parse(const std::vector<uint8_t> &d) {
  std::vector<Frame> v;
  size_t pos = 0;
  while (pos + 4 <= d.size()) {
    const uint8_t *h = &d[pos];
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || ((h[1] >> 1) & 3) != 1)
      break;
    Frame f;
    f.offset = pos;
    f.version = (h[1] >> 3) & 1;
    f.protection = !(h[1] & 1);
    f.bitrate_index = h[2] >> 4;
    f.sf_index = (h[2] >> 2) & 3;
    f.padding = (h[2] >> 1) & 1;
    f.mode = h[3] >> 6;
    f.mode_ext = (h[3] >> 4) & 3;
    if (f.bitrate_index == 0 || f.bitrate_index == 15 || f.sf_index == 3)
      break;
    f.channels = f.mode == 3 ? 1 : 2;
    const int br = Bitrate(f.version, f.bitrate_index), rate = Rate(f.version, f.sf_index);
    f.size = (size_t)((f.version ? 144 : 72) * br * 1000 / rate + f.padding);
    const int side = f.version ? (f.channels == 1 ? 17 : 32) : (f.channels == 1 ? 9 : 17);
    if (pos + 4 + 2 * f.protection + side > d.size())
      break;
    f.main_space = (int)f.size - 4 - 2 * f.protection - side;
    BitReader r{&d[pos + 4 + 2 * f.protection]};
    const int granules = f.version ? 2 : 1;
    f.main_data_begin = (int)r.get(f.version ? 9 : 8);
    r.get(f.version ? (f.channels == 1 ? 5 : 3) : (f.channels == 1 ? 1 : 2));
    if (f.version)
      r.get(4 * f.channels);
    for (int g = 0; g < granules; ++g)
      for (int c = 0; c < f.channels; ++c) {
        f.main_bits += (int)r.get(12);
        r.get(9);
        f.global_gain[g][c] = (int)r.get(8);
        r.get(f.version ? 4 : 9);
        const int ws = (int)r.get(1);
        if (ws) {
          f.block_type[g][c] = (int)r.get(2);
          f.mixed[g][c] = (int)r.get(1);
          r.get(10);
          for (int w = 0; w < 3; ++w)
            f.subblock_gain[g][c][w] = (int)r.get(3);
        } else {
          r.get(22);
        }
        r.get(f.version ? 3 : 2);
      }
    v.push_back(f);
    pos += f.size;
  }
  return v;
}

// Checks that every frame's main data lies in main data that exists: it
// starts no earlier than the stream's first main-data byte, ends before the
// next frame's main data starts and within the frame's own slot.
inline bool MainDataLaidOut(const std::vector<Frame> &v, std::string *why) {
  long space_before = 0; // main-data bytes of all earlier frames
  long prev_end = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const Frame &f = v[i];
    const long start = space_before - f.main_data_begin;
    const long end = start + (f.main_bits + 7) / 8;
    const int reach = f.version ? 511 : 255;
    if (f.main_data_begin > reach || start < 0 || start < prev_end ||
        end > space_before + f.main_space) {
      if (why)
        *why = "frame " + std::to_string(i) + ": main_data_begin " + std::to_string(f.main_data_begin) +
               " start " + std::to_string(start) + " end " + std::to_string(end) + " previous end " +
               std::to_string(prev_end) + " space before " + std::to_string(space_before);
      return false;
    }
    prev_end = end;
    space_before += f.main_space;
  }
  return true;
}
} // namespace l3s
