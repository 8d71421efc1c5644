// WAVE headers, as the encoder front takes them from the recorder (a header
// in memory) and as the host tool reads them from a stream it cannot seek.
#include "audioenc/mpega.h"
#include "audioenc/wavein.h"
#include "fuzz/fuzzinput.h"

#include <cstring>
#include <vector>

namespace {

struct Source {
  const uint8_t *p;
  uint64_t left;
  uint64_t skipped;
};

bool Take(void *ctx, uint8_t *buf, uint64_t n) {
  Source *s = static_cast<Source *>(ctx);
  if (n > s->left) return false;
  if (buf) std::memcpy(buf, s->p, size_t(n));
  else s->skipped += n;
  s->p += n;
  s->left -= n;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The tool's reader, straight from the bytes.
  {
    std::vector<uint8_t> copy(data, data + size);
    Source s{copy.data(), copy.size(), 0};
    wave_format w;
    if (wave_read_header(Take, &s, &w).empty()) {
      wave_check_pcm16(w);
      if (w.data_offset > size) __builtin_trap(); // data before the end of what was read
    }
  }
  // The front, from a header in memory of exactly the given size.
  if (mpega_open(nullptr) == 1) {
    std::vector<uint8_t> copy(data, data + size);
    MPEGA_PARAM_INFO_T info;
    std::memset(&info, 0, sizeof info);
    int used = 0;
    if (mpega_init_wave(1, &info, copy.data(), int(copy.size()), &used) == 0 &&
        (used < 0 || size_t(used) > size))
      __builtin_trap(); // claims more header bytes than it was given
    mpega_close(1);
  }
  return 0;
}
