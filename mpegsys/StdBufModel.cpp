/*
 * Tracks how full each stream's decoder buffer is. SetStreams builds one queue per record, Add
 * appends bytes with their removal times, Drop takes out what has left by a given time, and Lookup
 * tells when a packet fits again. Drop and Lookup work from the front of a queue, so times have to
 * be added in ascending order.
 */
#include "mpegsys/StdBufModel.h"

CStdBufModel::CStdBufModel() { Init(); }

CStdBufModel::~CStdBufModel() { Init(); }

void CStdBufModel::Init() {
  for (auto &q : queues_) {
    delete q;
    q = nullptr;
  }
  built_ = false;
}

int CStdBufModel::SetStreams(uint32_t count, const t_PStdInfo *records) {
  const t_PStdInfo *ptrs[kMaxStreams] = {};
  uint32_t n = count < kMaxStreams ? count : kMaxStreams;
  for (uint32_t i = 0; i < n && records; ++i) ptrs[i] = &records[i];
  return SetStreams(n, ptrs);
}

int CStdBufModel::SetStreams(uint32_t count, const t_PStdInfo *const *records) {
  Init();
  if (count > kMaxStreams) count = kMaxStreams;
  for (uint32_t i = 0; i < count && records; ++i) {
    const t_PStdInfo *r = records[i];
    // The first null record ends the list; the slots after it have no queue.
    if (!r) break;
    Queue *q = new Queue;
    uint64_t cap = r->scale ? uint64_t(r->size) * 1024 : uint64_t(r->size) * 128;
    // For private stream 1, these sub-stream ranges override the size given in the record.
    if (r->stream_id == 0xBD) {
      uint8_t sub = r->substream_id;
      if ((sub >= 0x80 && sub <= 0x8F) || (sub >= 0xA0 && sub <= 0xA7)) cap = 4096;
      else if (sub >= 0x20 && sub <= 0x3F) cap = 53248;
    }
    q->capacity = cap;
    queues_[i] = q;
  }
  built_ = true;
  return 1;
}

bool CStdBufModel::Add(uint32_t stream, const uint64_t times[32], const uint32_t bytes[32]) {
  if (stream >= kMaxStreams || !queues_[stream]) return false;
  Queue *q = queues_[stream];
  for (int i = 0; i < 32 && bytes[i] != 0; ++i) {
    q->entries.push_back(t_StdBufEntry{times[i], bytes[i]});
    q->total += bytes[i];
  }
  // The entries stay queued even when this reports an overflow.
  return q->total <= q->capacity;
}

void CStdBufModel::Drop(uint64_t t) {
  for (Queue *q : queues_) {
    if (!q) continue;
    while (!q->entries.empty() && q->entries.front().time <= t) {
      q->total -= q->entries.front().bytes;
      q->entries.pop_front();
    }
  }
}

int64_t CStdBufModel::Lookup(uint32_t stream) const {
  if (stream >= kMaxStreams || !queues_[stream]) return -1;
  const Queue *q = queues_[stream];
  uint64_t free_now = q->capacity > q->total ? q->capacity - q->total : 0;
  if (free_now >= kPacketRoom) return 0;
  if (q->entries.empty()) return -1;
  uint64_t room = free_now;
  // With 96 bytes free and entries of 1000 and 1500 bytes, room grows to 1096, then 2596, and the
  // second entry's time is returned.
  for (const t_StdBufEntry &e : q->entries) {
    room += e.bytes;
    if (room >= kPacketRoom) return int64_t(e.time);
  }
  // Reached when even the emptied buffer is smaller than kPacketRoom.
  return int64_t(q->entries.back().time);
}

uint32_t CStdBufModel::Capacity(uint32_t stream) const {
  if (stream >= kMaxStreams || !queues_[stream]) return 0;
  return uint32_t(queues_[stream]->capacity);
}

uint64_t CStdBufModel::Occupancy(uint32_t stream) const {
  if (stream >= kMaxStreams || !queues_[stream]) return 0;
  return queues_[stream]->total;
}
