#pragma once
// Disc images for the disc tests, made by the outside tools at test time and
// kept for the life of the test program, and the helpers that read the
// tools' answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/mmcdrive.h"
#include "tests/support/mmcdrive_install.h"
#include "tests/support/testutil.h"

namespace dt {

inline tu::TempDir &Dir() {
  static tu::TempDir d;
  return d;
}

inline bool Sh(const std::string &cmd, std::string *out = nullptr) {
  std::string text;
  const int rc = tu::Run(cmd, &text);
  if (out) *out = text;
  if (rc != 0) ADD_FAILURE() << cmd << "\n" << text;
  return rc == 0;
}

// The file tree that the ISO 9660 images hold: 8.3 names in capitals, so
// that every reader sees the same names.
inline std::string Tree() {
  static std::string path;
  if (!path.empty()) return path;
  const std::string t = Dir().file("tree");
  Sh("mkdir -p " + tu::Q(t + "/VIDEO_TS") + " " + tu::Q(t + "/SUB/DEEP") + " " + tu::Q(t + "/MPEGAV") + " " +
     tu::Q(t + "/EMPTY"));
  Sh("head -c 5000 /dev/urandom > " + tu::Q(t + "/VIDEO_TS/VIDEO_TS.IFO"));
  Sh("head -c 300000 /dev/urandom > " + tu::Q(t + "/VIDEO_TS/VTS_01_1.VOB"));
  Sh("echo deep > " + tu::Q(t + "/SUB/DEEP/A.TXT"));
  Sh("printf readme > " + tu::Q(t + "/README.TXT"));
  Sh("printf noext > " + tu::Q(t + "/NOEXT"));
  Sh("head -c 70000 /dev/urandom > " + tu::Q(t + "/MPEGAV/AVSEQ01.DAT"));
  path = t;
  return path;
}

inline std::string Make(const std::string &name, const std::string &cmd) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string out = Dir().file(name);
  std::string c = cmd;
  for (size_t p; (p = c.find("OUT")) != std::string::npos;) c.replace(p, 3, tu::Q(out));
  for (size_t p; (p = c.find("TREE")) != std::string::npos;) c.replace(p, 4, tu::Q(Tree()));
  Sh(c);
  made[name] = out;
  return out;
}

// ISO 9660 by xorriso, and an ISO 9660 + UDF bridge by genisoimage.
inline std::string IsoImage() { return Make("xorriso.iso", "xorriso -outdev OUT -map TREE / >/dev/null 2>&1"); }
inline std::string BridgeImage() { return Make("bridge.iso", "genisoimage -quiet -udf -V BRIDGEVOL -o OUT TREE"); }
// UDF on a rewritable DVD (sparable partition) and on a closed DVD-R (VAT).
inline std::string SparableImage() {
  return Make("sparable.udf", "mkudffs --media-type=dvdrw --label=SPARVOL --fsid=SPARFSID OUT 2048 >/dev/null");
}
inline std::string VatImage() {
  return Make("vat.udf",
              "mkudffs --media-type=dvdr --udfrev=2.00 --noefe --closed --label=VATVOL --fsid=VATFSID OUT 1024 "
              ">/dev/null");
}
// A DVD-Video disc: dvdauthor's tree of a short PAL stream, as an ISO+UDF image.
inline std::string DvdVideoImage() {
  static std::string img;
  if (!img.empty()) return img;
  const std::string mpg = Dir().file("title.mpg"), dvd = Dir().file("dvd");
  Sh("ffmpeg -v error -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
     "-t 1 -target pal-dvd -y " + tu::Q(mpg));
  Sh("VIDEO_FORMAT=PAL dvdauthor -o " + tu::Q(dvd) + " -t " + tu::Q(mpg) + " 2>&1");
  Sh("VIDEO_FORMAT=PAL dvdauthor -o " + tu::Q(dvd) + " -T 2>&1");
  img = Make("dvd.iso", "genisoimage -quiet -dvd-video -udf -V DVDVOL -o OUT " + tu::Q(dvd));
  return img;
}

struct Lba {
  int32_t start, size;
};
// xorriso's answer: path -> start block and size in bytes.
inline std::map<std::string, Lba> ReportLba(const std::string &image) {
  std::map<std::string, Lba> m;
  std::string out;
  if (!Sh("xorriso -indev " + tu::Q(image) + " -find / -exec report_lba 2>/dev/null", &out)) return m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("File data lba:", 0) != 0) continue;
    int xt = 0, start = 0, blocks = 0;
    long long size = 0;
    char path[512] = {};
    if (sscanf(line.c_str(), "File data lba: %d , %d , %d , %lld , '%511[^']'", &xt, &start, &blocks, &size,
               path) == 5)
      m[path] = {start, int32_t(size)};
  }
  return m;
}

// udfinfo's key=value lines.
inline std::map<std::string, std::string> UdfInfo(const std::string &image) {
  std::map<std::string, std::string> m;
  std::string out;
  if (!Sh("udfinfo " + tu::Q(image) + " 2>/dev/null", &out)) return m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line.compare(0, 6, "start=") != 0) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

inline std::vector<uint8_t> Sector(const std::string &image, uint32_t lba) {
  std::vector<uint8_t> s(2048);
  FILE *f = fopen(image.c_str(), "rb");
  if (!f) return {};
  fseek(f, long(lba) * 2048, SEEK_SET);
  const size_t n = fread(s.data(), 1, 2048, f);
  fclose(f);
  if (n != 2048) return {};
  return s;
}

// A drive with an image in it behind the device layer, and the environment
// that makes a drive object open it.
struct Drive {
  explicit Drive(const std::string &image) : sim(image), install(sim), env("CDROMDEVICE", sim.path.c_str()) {}
  tu::ScopedRegistryHome home;
  tu::ScopedEnv nofolder{"CDROMFOLDER", nullptr};
  tu::MmcDrive sim;
  tu::MmcDriveInstall install;
  tu::ScopedEnv env;
};

inline uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint32_t Le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline void PutLe32(uint8_t *p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = uint8_t(v >> (8 * k));
}
inline void PutLe16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
} // namespace dt
