#pragma once
// Feeds one elementary stream into a multiplexer stream in blocks, the way an
// encoder's output does, and ends that stream's input as soon as its source
// ends, so that the other streams go on at full speed. The host tool, the
// benchmark and the tests all feed through it.
#include "mpegsys/GEIdata.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class CGEIstream;

class CGEIfeeder {
public:
  enum : int {
    kOk = 0,
    kRefused = -1,   // the stream refused a block (closed, or stalled past its deadline)
    kReadError = -2, // the source could not be read
  };

  // The stream to feed and the size of the blocks handed to it.
  CGEIfeeder(IGEIinput *stream, size_t block);

  // Bytes that were read before feeding started (a host that looked at the
  // start of its input) go in first.
  void SetPrefix(std::vector<uint8_t> prefix) { prefix_ = std::move(prefix); }
  // Whether the stream's end of stream is sent when the source ends (on by
  // default).
  void SetEndInput(bool on) { end_input_ = on; }

  // Reads fd to its end (blocking reads) and feeds what it reads.
  int FeedFd(int fd);
  // Feeds bytes that are already in memory.
  int FeedMemory(const uint8_t *data, size_t n);

  // Bytes handed to the stream so far (any thread may read it).
  uint64_t Fed() const { return fed_.load(std::memory_order_relaxed); }
  // The longest single Input call, in milliseconds (how long the feeder
  // waited for room).
  double LongestCallMs() const { return longest_ms_; }

private:
  int Give(const uint8_t *p, size_t n);
  void End();

  IGEIinput *stream_;
  size_t block_;
  bool end_input_ = true;
  std::vector<uint8_t> prefix_;
  std::atomic<uint64_t> fed_{0};
  double longest_ms_ = 0;
};

// Reads up to n bytes from fd (fewer only at its end); -1 on a read error.
long ReadFull(int fd, uint8_t *p, size_t n);
