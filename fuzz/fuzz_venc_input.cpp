// The host tool's readers, as brastel-venc uses them: a Y4M stream known by
// its magic (header, then pictures with their frame markers), raw pictures
// of a chosen size and format, and the lines of a captions file.
#include "fuzz/fuzzinput.h"
#include "tools/venc_input.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace venc_input;

namespace {

// The input as a stream, the way a pipe gives it.
FILE *Stream(const std::vector<uint8_t> &bytes) {
  static const char kEmpty = 0;
  return fmemopen(bytes.empty() ? const_cast<char *>(&kEmpty) : (void *)bytes.data(),
                  bytes.empty() ? 1 : bytes.size(), "rb");
}

void Pictures(Input &in, int limit) {
  std::vector<uint8_t> pic, even;
  std::string err;
  for (int n = 0; n < limit; ++n) {
    if (!ReadPicture(in, pic, &err)) break;
    if (in.fmt->row_bytes == 0) EvenPlanar(pic, in.width, in.height, even);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput fi(data, size);
  const uint8_t mode = fi.Byte();
  if (mode % 3 == 0) {
    // Y4M: exactly what the tool does after opening its input.
    auto bytes = fi.Rest();
    FILE *f = Stream(bytes);
    if (!f) return 0;
    Input in;
    in.r.f = f;
    char magic[9];
    const size_t got = fread(magic, 1, sizeof magic, f);
    in.r.head.assign(magic, got);
    if (got == sizeof magic && memcmp(magic, "YUV4MPEG2", 9) == 0) {
      in.y4m = true;
      std::string line, err;
      // Pictures of the largest sizes are real but slow to fuzz: the
      // header's checks are what matter for them.
      if (in.r.Line(&line, 4096) && ParseY4mHeader(in, line, &err) && PictureBytes(in) <= (4u << 20)) {
        RateCode(in.rate);
        Pictures(in, 4);
      }
    }
    fclose(f);
  } else if (mode % 3 == 1) {
    // Raw pictures of a size and format the command line chose.
    const int w = 16 + fi.Byte() % 49, h = 16 + fi.Byte() % 49;
    const size_t formats = sizeof kFormats / sizeof kFormats[0];
    const Format *fmt = &kFormats[fi.Byte() % formats];
    auto bytes = fi.Rest();
    FILE *f = Stream(bytes);
    if (!f) return 0;
    Input in;
    in.r.f = f;
    in.width = (fmt->row_bytes && (w & 1)) ? w + 1 : w;
    in.height = h;
    in.fmt = fmt;
    Pictures(in, 4);
    fclose(f);
  } else {
    // A captions file, line by line as fgets gives it.
    auto bytes = fi.Rest();
    FILE *f = Stream(bytes);
    if (!f) return 0;
    char line[256];
    Caption c;
    bool ok = true;
    while (fgets(line, sizeof line, f)) ParseCaptionLine(line, &c, &ok);
    fclose(f);
  }
  return 0;
}
