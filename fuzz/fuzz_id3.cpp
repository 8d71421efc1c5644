// ID3 v1.1 and v2.3 tags with texts of any length and content, written into
// every output capacity from 0 up to what the tag needs and beyond.
#include "audioenc/mpega.h"
#include "fuzz/fuzzinput.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const int version = in.Byte() % 3;
  const int32_t year = int32_t(in.U32());
  const int32_t genre = int32_t(in.U16()) - 8;
  const int32_t track = int32_t(in.U16()) - 8;
  std::vector<uint8_t> t[4];
  int32_t lens[4];
  for (int i = 0; i < 4; ++i) {
    const uint8_t n = in.Byte();
    t[i] = in.Take(n);
    // A length may claim less than the text holds, or -1 for "up to a NUL":
    // keep the texts NUL-terminated so that the latter stays inside them.
    const uint8_t claim = in.Byte();
    t[i].push_back(0);
    lens[i] = claim == 0xFF ? -1 : int32_t(claim % (t[i].size()));
  }
  if (mpega_open(nullptr) != 1) return 0;
  // Enough room for any tag these texts make.
  std::vector<uint8_t> big(4096);
  MPEGA_ID3_T id3;
  std::memset(&id3, 0, sizeof id3);
  id3.version = version;
  id3.title = reinterpret_cast<const char *>(t[0].data());
  id3.title_len = lens[0];
  id3.artist = reinterpret_cast<const char *>(t[1].data());
  id3.artist_len = lens[1];
  id3.album = reinterpret_cast<const char *>(t[2].data());
  id3.album_len = lens[2];
  id3.comment = reinterpret_cast<const char *>(t[3].data());
  id3.comment_len = lens[3];
  id3.year = year;
  id3.genre = genre;
  id3.track = track;
  id3.out = big.data();
  id3.out_len = int32_t(big.size());
  int need = 0;
  if (mpega_write_id3(1, version, &id3) == 0) need = id3.out_len;
  if (need < 0 || need > int(big.size())) __builtin_trap();
  for (int cap = 0; cap <= need + 2; ++cap) {
    std::vector<uint8_t> out(static_cast<size_t>(cap)); // exact size: a write past it is seen
    id3.out = cap ? out.data() : nullptr;
    id3.out_len = cap;
    if (mpega_write_id3(1, version, &id3) == 0 && (id3.out_len < 0 || id3.out_len > cap))
      __builtin_trap();
  }
  mpega_close(1);
  return 0;
}
