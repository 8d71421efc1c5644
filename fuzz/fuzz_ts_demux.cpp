// libFuzzer target: the transport-stream demultiplexer fed in blocks of a size
// the input chooses (optionally with manual PIDs), and the packet reassembler
// driven packet by packet with two output records.
#include "mpegsys/GEItdemux.h"
#include "mpegsys/GMItdemux.h"
#include <cstdlib>
#include <cstring>
#include <vector>
namespace {
class Null : public IGEIinput {
public:
  int32_t Input(CGEIdata *d) override {
    for (uint32_t i = 0; i < d->length; ++i)
      sum += d->data[i];
    return 0;
  }
  int32_t Control(CGEIcontrol *) override { return 0; }
  unsigned sum = 0;
};
class R : public CGMItdemux {
public:
  int Reserved() override { return 0; }
  int32_t OnStreamType(uint8_t t, uint16_t pid) override {
    if (t == 2 || t == 1)
      v->pid = pid;
    else
      a->pid = pid;
    return 0;
  }
  t_TsOutput *v, *a;
};
} // namespace
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("NODP", "1", 1);
  return 0;
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  const uint32_t step = 1 + data[0] * 7;
  CGEItdemux d;
  Null s[3];
  d.AddOutput(&s[0], 0, 0);
  d.AddOutput(&s[1], 1, 0);
  d.AddOutput(&s[2], 0xBD, 0);
  if (data[1] & 1) {
    d.SetParam(0x307, 0x101);
    d.SetParam(0x308, 0x100);
    d.SetParam(0x309, 1);
  }
  // Each block ends where its buffer ends, so that a read past it is seen;
  // every block but the last fills the buffer, made once per input.
  std::vector<uint8_t> part(std::min<size_t>(step, size - 2));
  for (size_t i = 2; i < size; i += step) {
    const size_t n = std::min<size_t>(step, size - i);
    uint8_t *at = part.data() + part.size() - n;
    std::memcpy(at, data + i, n);
    CGEIdata b;
    b.data = at;
    b.length = b.size = uint32_t(n);
    d.Input(&b);
    b.data = nullptr;
    b.size = 0;
  }
  CGEIcontrol eos(8);
  d.Control(&eos);
  R r;
  t_TsOutput v, a;
  std::vector<uint8_t> vb(600 + data[1] * 13), ab(4096);
  v.buffer = vb.data();
  v.capacity = uint32_t(vb.size());
  a.buffer = ab.data();
  a.capacity = 4096;
  r.v = &v;
  r.a = &a;
  std::vector<uint8_t> p(188);
  for (size_t i = 2; i + 188 <= size; i += 188) {
    std::memcpy(p.data(), data + i, 188);
    r.ProcessPacket(p.data(), &v);
    r.ProcessPacket(p.data(), &a);
    r.ReportMapTypes(p.data());
  }
  r.Flush(&v);
  r.Flush(&a);
  return 0;
}
