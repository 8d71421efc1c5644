/*
 * Allocates zeroed request records for one device and frees them together with the buffer table; a
 * failed allocation shows only through IsReady, which the user must check before touching a
 * record.
 */
#include "tuners/analog/v4l2devcontext.h"

#include <cstdlib>

namespace {
template <class T> T *Zeroed() { return static_cast<T *>(std::calloc(1, sizeof(T))); }
} // namespace

CV4L2DevContext::CV4L2DevContext() {
  cap = Zeroed<v4l2_capability>();
  fmt = Zeroed<v4l2_format>();
  req = Zeroed<v4l2_requestbuffers>();
  freq = Zeroed<v4l2_frequency>();
  tuner = Zeroed<v4l2_tuner>();
  input = Zeroed<v4l2_input>();
  audio = Zeroed<v4l2_audio>();
  control = Zeroed<v4l2_control>();
  queryctrl = Zeroed<v4l2_queryctrl>();
  ready_ = cap && fmt && req && freq && tuner && input && audio && control && queryctrl;
}

CV4L2DevContext::~CV4L2DevContext() {
  if (buffers) {
    // The count lives in req, so the table must go before req does.
    const unsigned n = req ? req->count : 0;
    for (unsigned i = 0; i < n; ++i) std::free(buffers[i]);
    std::free(buffers);
  }
  std::free(cap);
  std::free(fmt);
  std::free(req);
  std::free(freq);
  std::free(tuner);
  std::free(input);
  std::free(audio);
  std::free(control);
  std::free(queryctrl);
}
