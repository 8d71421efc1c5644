#pragma once
// Controller of a raw-frame Video4Linux 2 grabber: memory-mapped capture on a
// capture thread, hand-over through two frame buffers to a delivery thread
// that deinterlaces and calls the installed frame callback.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/tunerctrl.h"
#include "tuners/analog/v4l2devcontext.h"

class CTVTunerV4L2Ctrl : public CTVTunerCtrl {
public:
  CTVTunerV4L2Ctrl(int fd, const DriverID *card);
  ~CTVTunerV4L2Ctrl() override;
  int SetVideoInput(int input) override;
  int SetVideoStandard(int standard) override;
  int SetFrequency(uint32_t khz) override;
  int SetCaptureSize(int width, int height) override;
  int InstallCallBackFunction(TunerCallBackFunction cb, void *context, int kind) override;
  int UninstallCallBackFunction(int kind) override;
  uint32_t FramesLost() const override { return lost_.load(); }
  bool Capturing() const override { return running_.load(); }
  int GetVideoStandard() const override { return standard_; }

private:
  struct Frame {
    std::vector<uint8_t> data;
    TunerFrame info = {};
    bool full = false;
  };
  int StartGrabbing();
  void StopGrabbing();
  void CaptureLoop();
  void DeliveryLoop();
  int Ioctl(unsigned long req, void *arg);
  // Passes frames through: the delivered picture is the captured one.
  const uint8_t *Deinterlace(const Frame &f) { return f.data.data(); }

  int fd_ = -1;
  CV4L2DevContext ctx_;
  int standard_ = 0;
  int width_ = 720, height_ = 576;
  unsigned nbuf_ = 0;
  std::vector<size_t> lengths_;
  // One mutex for the device requests and the two frame buffers.
  std::mutex lock_;
  std::condition_variable ready_cv_;
  Frame frames_[2];
  int fill_ = 0; // the buffer the capture thread writes next
  TunerCallBackFunction cb_ = nullptr;
  void *cb_context_ = nullptr;
  std::atomic<bool> running_{false};
  std::thread capture_, delivery_;
  std::atomic<uint32_t> lost_{0};
  uint32_t last_sequence_ = 0;
  bool have_sequence_ = false;
};
