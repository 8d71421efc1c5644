// libFuzzer target: the H.264 header readers, from the header walk and the
// getters to every unit of the input parsed by its type.
#include "mpegsys/h264parse.h"
#include <cstdlib>
#include <memory>
#include <vector>
// Runs the H.264 header readers over the input twice: first the header walk and getters on the
// whole buffer, then a loop that parses each unit by its type. In that loop, SEI and slice units
// are parsed only while the latest SPS was accepted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  const uint8_t *e = b.data() + b.size();
  std::unique_ptr<H264Sps> sps(new H264Sps());
  std::unique_ptr<H264Pps> pps(new H264Pps());
  H264Slice sl;
  H264ParseHeaders(b.data(), e, sps.get(), pps.get(), &sl);
  uint32_t w, h, c;
  uint8_t il;
  double r;
  H264GetResolution(b.data(), e, &w, &h);
  H264GetInterlace(b.data(), e, &il);
  H264GetProfile(b.data(), e, &c);
  H264GetFrameRate(b.data(), e, &r);
  const uint8_t *p = b.data();
  uint32_t len;
  const uint8_t *next;
  std::unique_ptr<H264Sps> s2(new H264Sps());
  bool have = false;
  while (const uint8_t *u = H264NextNal(p, e, &len, &next)) {
    H264Nal nal;
    nal.Assign(u, len);
    switch (nal.nal_unit_type) {
    case 7:
      // A rejected SPS clears the flag again, so s2 is not used after a failed parse.
      have = H264ParseSPS(&nal, s2.get()) == 1;
      break;
    case 8:
      // A PPS may come before any SPS, so it is parsed with null then.
      H264ParsePPS(&nal, pps.get(), have ? s2.get() : nullptr);
      break;
    case 6:
      if (have) {
        uint32_t ps;
        H264ParseSEI(&nal, s2.get(), &ps);
      }
      break;
    case 1:
    case 5:
      if (have)
        H264ParseSliceHeader(&nal, s2.get(), pps.get(), &sl);
      break;
    }
    p = next;
  }
  return 0;
}
