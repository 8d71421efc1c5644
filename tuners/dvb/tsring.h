#pragma once
// The transport-stream ring of a DVB controller. One read thread stores
// whole chunks while it holds the ring's lock; the host's thread pulls what
// it asks for. Both positions are shared words, so the host can see how
// much is stored without the lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "LIBLINUX/windows.h"

class CTSRing {
public:
  explicit CTSRing(int size) : ring_(size_t(size)), size_(size) {}
  CTSRing(const CTSRing &) = delete;
  CTSRing &operator=(const CTSRing &) = delete;

  int Size() const { return size_; }
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

  // With the lock held. A chunk is stored only when it is smaller than the
  // free space, so a full ring keeps a byte free and an empty ring is told
  // apart from a full one; false when the chunk was dropped.
  bool Write(const uint8_t *data, int len);
  // With the lock held.
  void Empty() {
    writePos_ = 0;
    readPos_ = 0;
  }
  int Available() const {
    const int32_t a = writePos_.load() - readPos_.load();
    return a < 0 ? a + size_ : a;
  }
  // With the lock held, so that an Empty cannot interleave with the copy:
  // copies length bytes when that many are stored.
  bool Take(uint8_t *buffer, int length);

  // A read thread's loop: step runs with the lock held and returns how many
  // milliseconds to sleep without it; then unlocked runs without the lock
  // (what may call out of the library, such as a host message). Long sleeps
  // end early once running() turns false, so that stopping never waits for
  // them.
  template <class Running, class Step, class Unlocked>
  void Loop(Running running, Step step, Unlocked unlocked) {
    while (running()) {
      unsigned ms;
      {
        std::lock_guard<CTSRing> g(*this);
        ms = step();
      }
      unlocked();
      for (; ms > 10 && running(); ms -= 10) Sleep(10);
      if (running()) Sleep(ms);
    }
  }
  template <class Running, class Step> void Loop(Running running, Step step) {
    Loop(running, step, [] {});
  }

private:
  std::mutex m_;
  std::vector<uint8_t> ring_;
  const int size_;
  std::atomic<int32_t> writePos_{0}, readPos_{0};
};
