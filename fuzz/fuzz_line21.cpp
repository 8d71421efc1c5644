// Caption input with caller-chosen bytes, times and steps: a sequence of
// stores, window look-ups and consumes on the caption buffer, as the encoder
// object and its encode thread use it.
#include "fuzz/fuzzinput.h"
#include "videoenc/line21data.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  CLine21Data b;
  while (in.Left()) {
    const uint8_t op = in.Byte();
    switch (op % 3) {
    case 0: {
      const int len = in.Byte();
      auto bytes = in.Take(size_t(len));
      const int64_t t = int64_t(in.U64()), step = int64_t(in.U64());
      b.Lock();
      b.SetData(bytes.empty() ? nullptr : bytes.data(), int(bytes.size()), t, step);
      b.Unlock();
      break;
    }
    case 1: {
      const int64_t t = int64_t(in.U64());
      int n = int(in.U32());
      const uint8_t *out = nullptr;
      b.Lock();
      b.GetData(&out, t, &n);
      if (n < 0 || n > b.m_nLength / 6) __builtin_trap();
      // What the encode thread writes: the units found.
      uint32_t sum = 0;
      for (int i = 0; i < 6 * n; ++i) sum += out[i];
      (void)sum;
      b.Consume(n);
      b.Unlock();
      break;
    }
    case 2:
      b.Clear();
      break;
    }
    if (b.m_nLength < 0 || b.m_nLength > CLine21Data::kBytes || b.m_nLength % 6) __builtin_trap();
  }
  return 0;
}
