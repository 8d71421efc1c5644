#pragma once
// What the recording tests read off a finished recording with ffmpeg and
// ffprobe: frame and sample counts, stream start times, and the instants of
// the white flashes and loud beeps that the stand-in sources carry.
#include <cmath>
#include <cstdio>
#include <map>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace rj {

struct Analysis {
  bool ok = false;
  std::string problem;
  double fps = 0;
  int width = 0, height = 0;
  std::string vcodec, acodec;
  int sample_rate = 0;
  double v_start = 0, a_start = 0;
  long video_frames = 0;
  double audio_seconds = 0;
  std::vector<double> flashes, beeps; // seconds on the stream's clock
};

inline std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep || c == '\n') {
      out.push_back(cur);
      cur.clear();
      if (c == '\n') out.push_back("\n");
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Samples of a 16-bit mono stream, and 16x16 grey pictures, decoded by ffmpeg.
inline Analysis Analyse(const tu::TempDir &dir, const std::string &path) {
  Analysis a;
  std::string probe;
  if (tu::Run("ffprobe -v error -show_entries "
              "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,start_time "
              "-of csv=p=0:nk=0 " + tu::Q(path), &probe) != 0) {
    a.problem = "ffprobe failed: " + probe;
    return a;
  }
  std::istringstream lines(probe);
  std::string line;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> kv;
    std::istringstream f(line);
    std::string item;
    while (std::getline(f, item, ',')) {
      size_t e = item.find('=');
      if (e != std::string::npos) kv[item.substr(0, e)] = item.substr(e + 1);
    }
    if (kv["codec_type"] == "video") {
      a.vcodec = kv["codec_name"];
      a.width = std::atoi(kv["width"].c_str());
      a.height = std::atoi(kv["height"].c_str());
      int n = 0, d = 1;
      std::sscanf(kv["r_frame_rate"].c_str(), "%d/%d", &n, &d);
      a.fps = d ? double(n) / d : 0;
      a.v_start = std::atof(kv["start_time"].c_str());
    } else if (kv["codec_type"] == "audio") {
      a.acodec = kv["codec_name"];
      a.sample_rate = std::atoi(kv["sample_rate"].c_str());
      a.a_start = std::atof(kv["start_time"].c_str());
    }
  }
  if (a.vcodec.empty() || a.acodec.empty() || a.fps <= 0 || a.sample_rate <= 0) {
    a.problem = "streams missing: " + probe;
    return a;
  }
  const std::string vraw = dir.file("v.gray"), araw = dir.file("a.s16");
  std::string log;
  if (tu::Run("ffmpeg -v error -y -i " + tu::Q(path) +
              " -map 0:v:0 -vf scale=16:16 -pix_fmt gray -fps_mode passthrough -f rawvideo " +
              tu::Q(vraw) + " -map 0:a:0 -ac 1 -f s16le " + tu::Q(araw), &log) != 0) {
    a.problem = "decoding failed: " + log;
    return a;
  }
  const std::vector<uint8_t> v = tu::ReadFile(vraw), s = tu::ReadFile(araw);
  a.video_frames = long(v.size() / 256);
  a.audio_seconds = double(s.size() / 2) / a.sample_rate;
  bool was_white = false;
  for (long i = 0; i < a.video_frames; ++i) {
    unsigned sum = 0;
    for (int k = 0; k < 256; ++k) sum += v[size_t(i) * 256 + k];
    const bool white = sum / 256 > 215;
    if (white && !was_white) a.flashes.push_back(a.v_start + double(i) / a.fps);
    was_white = white;
  }
  // A beep starts where the level first passes 0.4 of full scale after at
  // least half a second below it.
  double last_loud = -10;
  const size_t n = s.size() / 2;
  for (size_t k = 0; k < n; ++k) {
    const int16_t x = int16_t(s[2 * k] | s[2 * k + 1] << 8);
    if (std::abs(int(x)) > int(0.4 * 32767)) {
      const double t = double(k) / a.sample_rate;
      if (t - last_loud > 0.5 && k > 0) a.beeps.push_back(a.a_start + t);
      last_loud = t;
    }
  }
  a.ok = true;
  return a;
}

// Every flash comes with a beep within tolerance seconds (markers cut by the
// start or the end of the recording aside). A flash may be missing where the
// capture had to skip its picture, so beeps are only counted.
inline std::string SyncProblem(const Analysis &a, double tolerance, double end, size_t *matched) {
  std::ostringstream o;
  const double first = std::max(a.v_start, a.a_start) + 0.2;
  *matched = 0;
  for (double f : a.flashes) {
    if (f <= first || f >= end - 0.2) continue;
    double best = 1e9;
    for (double b : a.beeps) best = std::min(best, std::fabs(b - f));
    if (best <= tolerance) ++*matched;
    else o << "flash at " << f << " is " << best << " s from the nearest beep; ";
  }
  return o.str();
}

} // namespace rj
