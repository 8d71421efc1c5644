#pragma once
// Model of the decoders' input buffers: per stream, the bytes that sit in the
// buffer and the 27 MHz times at which they leave it.
#include "mpegsys/GMIwriters.h"
#include <cstdint>
#include <deque>

struct t_StdBufEntry {
  uint64_t time;  // removal time, 27 MHz
  uint32_t bytes;
};

class CStdBufModel {
public:
  static const uint32_t kMaxStreams = 8;
  // Room a stream needs in its buffer before its next packet is due.
  static const uint32_t kPacketRoom = 2305;

  CStdBufModel();
  virtual ~CStdBufModel();
  CStdBufModel(const CStdBufModel &) = delete;
  CStdBufModel &operator=(const CStdBufModel &) = delete;

  void Init();
  int SetStreams(uint32_t count, const t_PStdInfo *const *records);
  int SetStreams(uint32_t count, const t_PStdInfo *records);
  bool IsBuilt() const { return built_; }
  // Appends (time, bytes) pairs up to a 0 byte count or 32 pairs; whether the
  // queue stays within its capacity (false also without a queue).
  bool Add(uint32_t stream, const uint64_t times[32], const uint32_t bytes[32]);
  void Drop(uint64_t t);
  // -1 without a queue (or short room and nothing queued); 0 when the room is
  // free now; else the removal time after which it is.
  int64_t Lookup(uint32_t stream) const;
  uint32_t Capacity(uint32_t stream) const;
  // Bytes queued for a stream (0 without a queue).
  uint64_t Occupancy(uint32_t stream) const;

private:
  struct Queue {
    std::deque<t_StdBufEntry> entries;
    uint64_t capacity = 0;
    uint64_t total = 0;
  };
  bool built_ = false;
  Queue *queues_[kMaxStreams] = {};
};
