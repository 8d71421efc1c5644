// libFuzzer target: the AC-3, LPCM and sub-picture parsers inside a stream
// input, the first byte choosing the parser, the second the LPCM format and
// the third where the data is cut into two inputs.
#include "mpegsys/GEIstream.h"
#include <cstdlib>
#include <vector>
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("NODP", "1", 1);
  return 0;
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3)
    return 0;
  static const uint32_t subs[3] = {0x80, 0xA0, 0x20};
  const uint32_t sub = subs[data[0] % 3];
  t_PcmFormat f = {1u + data[1] % 8, data[1] & 0x80 ? 96000u : 48000u,
                   16u + 4u * (data[1] >> 5 & 3), 0};
  t_StreamDesc d = {0xBD, sub, 0, &f};
  // One stream set up again for every input: its rings are made once.
  static CGEIstream *stream = new CGEIstream;
  CGEIstream &st = *stream;
  if (st.Init(0, &d, nullptr) != 0)
    return 0;
  const size_t cut = size > 3 ? 3 + data[2] * (size - 3) / 256 : 3;
  std::vector<uint8_t> a(data + 3, data + cut), b(data + cut, data + size);
  for (auto *v : {&a, &b}) {
    CGEIdata blk;
    blk.data = v->data();
    blk.length = uint32_t(v->size());
    st.Input(&blk);
    blk.data = nullptr;
  }
  CGEIcontrol eos(8);
  st.Control(&eos);
  return 0;
}
