#pragma once
// Holder of one Video4Linux 2 device's request records and buffer tables.
#include <linux/videodev2.h>

class CV4L2DevContext {
public:
  CV4L2DevContext();
  ~CV4L2DevContext();
  CV4L2DevContext(const CV4L2DevContext &) = delete;
  CV4L2DevContext &operator=(const CV4L2DevContext &) = delete;
  bool IsReady() const { return ready_; }

  v4l2_capability *cap = nullptr;
  v4l2_format *fmt = nullptr;
  v4l2_requestbuffers *req = nullptr;
  v4l2_frequency *freq = nullptr;
  v4l2_tuner *tuner = nullptr;
  v4l2_input *input = nullptr;
  v4l2_audio *audio = nullptr;
  v4l2_control *control = nullptr;
  v4l2_queryctrl *queryctrl = nullptr;
  // Allocated by the user: one record per buffer (freed here, as many as
  // req->count says) and the mapped addresses (the user's to release).
  v4l2_buffer **buffers = nullptr;
  void **mapped = nullptr;

private:
  bool ready_ = false;
};
