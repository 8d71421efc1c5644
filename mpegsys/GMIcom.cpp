/*
 * Reads and writes 32-bit properties with a fallback for failure, and runs a derived class's
 * Search over a source or a given range. Scan reads the source chunk by chunk and reports a hit to
 * the sink, while FindIn searches memory directly.
 */
#include "mpegsys/GMIcom.h"

#include <cstring>
#include <new>

uint32_t GetPropertyDword(IKsPropertySet *o, const GUID &set, uint32_t id, uint32_t def) {
  if (!o) return def;
  uint32_t value = 0, returned = 0;
  // Negative results are failures; any other result counts as success.
  if (o->Get(set, id, nullptr, 0, &value, 4, &returned) < 0) return def;
  return value;
}

int SetPropertyDword(IKsPropertySet *o, const GUID &set, uint32_t id, uint32_t value) {
  const HRESULT r = o ? o->Set(set, id, nullptr, 0, &value, 4) : GMI_E_FAIL_NULL;
  return r < 0 ? -1 : 0;
}

MPEGParser::MPEGParser(IMPEGSource *source, IMPEGSink *sink) : source_(source), sink_(sink) {
  buffer_ = new (std::nothrow) uint8_t[kBuffer];
}

MPEGParser::~MPEGParser() { delete[] buffer_; }

uint64_t MPEGParser::GetSourceSize() {
  uint64_t size = 0;
  if (!source_ || source_->GetSize(&size) < 0) return 0;
  return size;
}

uint64_t MPEGParser::PositionOf(const uint8_t *p) const {
  return position_ + uint64_t(cursor_ - p) - 1;
}

int MPEGParser::Scan(uint64_t start) {
  keep_ = 0;
  position_ = 0;
  if (!source_ || !sink_ || !buffer_) return 0;
  uint64_t size = 0;
  if (source_->GetSize(&size) < 0) return 0;
  // A source smaller than kChunk is read in one piece.
  const uint32_t chunk = size <= kChunk ? uint32_t(size) : kChunk;
  if (chunk == 0 || int64_t(start) < 0 || start >= size) return 0;
  position_ = start;
  uint32_t kept = 0;
  for (;;) {
    uint32_t got = 0;
    // The kept tail and a chunk always fit the buffer.
    if (kept > kBuffer - chunk) kept = 0;
    if (source_->Read(position_, buffer_ + kept, chunk, &got) < 0) return 0;
    if (got > chunk) got = chunk;
    const uint8_t *end = buffer_ + kept + got;
    cursor_ = buffer_;
    const int r = Search(buffer_, end, 0);
    if (r == kFound) {
      // The kept tail came from before the position.
      sink_->SetPosition(position_ - kept + uint64_t(cursor_ - buffer_) - 1);
      return 1;
    }
    if (!forward_) {
      std::memmove(buffer_ + chunk, buffer_, chunk / 2);
      if (position_ < chunk) return 0;
      position_ -= chunk;
      kept = 0;
    } else {
      position_ += chunk;
      kept = 0;
      // Moves an unfinished tail to the front, so a unit split between two chunks is seen whole.
      // With 3 bytes kept, the next chunk lands at offset 3.
      if (r == kNeedMore && keep_ && keep_ <= kept + got) {
        std::memmove(buffer_, end - keep_, keep_);
        kept = keep_;
      }
    }
    if (!sink_->Continue(position_)) return 0;
    if (int64_t(position_) < 0 || position_ >= size) return 0;
  }
}

int MPEGParser::FindIn(const uint8_t *begin, const uint8_t *end, uint64_t *found_start, uint64_t *found_end,
                       uint16_t *found_value) {
  if (!begin || !end || end <= begin) return GMI_E_POINTER;
  // Clears what an earlier search left behind, so that the result depends on this range.
  ResetSearch();
  Seek(-1);
  if (Search(begin, end, 1) != kFound) return 1;
  if (found_start) *found_start = found_start_;
  if (found_end) *found_end = found_end_;
  if (found_value) *found_value = found_value_;
  found_value_ = 0xFFFF;
  return 0;
}
