#include "mpegsys/GEIfeeder.h"

#include <cerrno>
#include <chrono>
#include <unistd.h>

long ReadFull(int fd, uint8_t *p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return long(got);
}

CGEIfeeder::CGEIfeeder(IGEIinput *stream, size_t block)
    : stream_(stream), block_(block ? block : 65536) {}

int CGEIfeeder::Give(const uint8_t *p, size_t n) {
  while (n > 0) {
    const size_t k = n < block_ ? n : block_;
    CGEIdata blk;
    blk.data = const_cast<uint8_t *>(p);
    blk.size = blk.length = uint32_t(k);
    blk.owns = false;
    const auto t0 = std::chrono::steady_clock::now();
    // The stream's input blocks while its ring is full: that is the
    // back-pressure, woken by the multiplexer as it makes room.
    const int r = stream_->Input(&blk);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms > longest_ms_) longest_ms_ = ms;
    blk.data = nullptr;
    blk.size = 0;
    if (r < 0) return kRefused;
    fed_.fetch_add(k, std::memory_order_relaxed);
    p += k;
    n -= k;
  }
  return kOk;
}

void CGEIfeeder::End() {
  if (!end_input_) return;
  CGEIcontrol eos(GEI_CTRL_EOS);
  stream_->Control(&eos);
}

int CGEIfeeder::FeedMemory(const uint8_t *data, size_t n) {
  int r = Give(prefix_.data(), prefix_.size());
  if (r == kOk) r = Give(data, n);
  End();
  return r;
}

int CGEIfeeder::FeedFd(int fd) {
  int r = Give(prefix_.data(), prefix_.size());
  std::vector<uint8_t> buf(block_);
  while (r == kOk) {
    const long n = ReadFull(fd, buf.data(), buf.size());
    if (n < 0) {
      r = kReadError;
      break;
    }
    if (n == 0) break;
    r = Give(buf.data(), size_t(n));
  }
  // A stream that cannot get more input is ended all the same, so that the
  // multiplexer does not wait for it.
  End();
  return r;
}
