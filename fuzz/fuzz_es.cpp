// The elementary-stream parsers as real data reaches them: through a
// stream's Input, in blocks of the input's choosing, with packets taken out
// between blocks the way the multiplexer thread takes them, then the end of
// input and the final drain. Covers MPEG video and audio, AC-3, LPCM and
// sub-pictures.
#include "fuzz/fuzzinput.h"
#include "mpegsys/GEIstream.h"
#include "mpegsys/GMIwriters.h"

#include <algorithm>
#include <vector>

namespace {

void Take(CGEIstream &s, CGEIdata &pack, int final, int type) {
  for (int guard = 0; guard < 100000; ++guard) {
    s.Update(final);
    if (final ? s.AvailableBytes(1) == 0 : s.AvailableBytes(0) < 2048) break;
    pack.Reset();
    pack.used = 14;
    uint32_t size = 0;
    uint8_t flags = 0;
    if (!s.PreparePacket(&pack, &size, &flags)) break;
    const uint32_t header = GetPESHeaderSize(s.GetStreamId(), 0, flags, type, 0);
    if (size < header || size > 2048) __builtin_trap(); // a packet larger than its pack
    std::vector<uint8_t> tmp(size - header);
    if (s.ReadPayload(tmp.data(), uint32_t(tmp.size())) != tmp.size()) break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t kind = in.Byte();
  const uint8_t chunking = in.Byte();
  const int type = in.Byte() % 5;
  static const t_PcmFormat kPcm[3] = {{2, 48000, 16, 0}, {1, 96000, 24, 0}, {6, 48000, 20, 0}};
  t_StreamDesc d = {0xE0, 0, 0, nullptr};
  switch (kind % 5) {
  case 0: d = {0xE0, 0, 0, nullptr}; break;
  case 1: d = {0xC0, 0, 0, nullptr}; break;
  case 2: d = {0xBD, 0x80u + (kind >> 5), 0, nullptr}; break;
  case 3: d = {0xBD, 0xA0u + (kind >> 5), 0, &kPcm[(kind >> 3) % 3]}; break;
  case 4: d = {0xBD, 0x20u + (kind >> 3), 0, nullptr}; break;
  }
  auto es = in.Rest();
  // A stream set up again for every input, one for video and one for the
  // rest: the two ring sizes differ, and a stream that changed kind would
  // make its megabytes of rings again.
  static CGEIstream *streams[2] = {new CGEIstream, new CGEIstream};
  CGEIstream &s = *streams[kind % 5 == 0 ? 0 : 1];
  if (s.Init(0, &d, nullptr) != 0) return 0;
  s.SetParam(GEI_P_TYPE, type);
  // Keep well inside the ring: nothing here takes bytes while Input waits.
  if (es.size() > s.RingSize() / 2) es.resize(s.RingSize() / 2);
  // Small and odd blocks cross every unit boundary, but no input takes more
  // than kMaxCalls of them: every block is a locked write, a parse step and
  // a round of packets, and a long input in one-byte blocks cost more than a
  // thousand short ones.
  static const size_t kMaxCalls = 256;
  const size_t least = (es.size() + kMaxCalls - 1) / kMaxCalls;
  const size_t block = std::max(1 + size_t(chunking) * 13, least);
  // One pack for every packet taken out, as the multiplexer thread keeps one.
  CGEIdata pack;
  pack.Init(2048);
  for (size_t pos = 0; pos < es.size();) {
    const size_t n = std::min(block, es.size() - pos);
    CGEIdata blk;
    blk.data = es.data() + pos;
    blk.length = uint32_t(n);
    blk.flags = (chunking & 1) ? GEI_F_TIME : 0;
    blk.pts = uint64_t(pos) * 90;
    const int r = s.Input(&blk);
    blk.data = nullptr;
    if (r < 0) break;
    pos += n;
    Take(s, pack, 0, type);
  }
  CGEIcontrol eos(GEI_CTRL_EOS);
  s.Control(&eos);
  Take(s, pack, 1, type);
  return 0;
}
