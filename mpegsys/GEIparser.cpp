#include "mpegsys/GEIparser.h"
#include "mpegsys/parse_audio.h"
#include "mpegsys/parse_video.h"
#include "mpegsys/psutil.h"
#include "mpegsys/parse_ac3.h"
#include "mpegsys/parse_lpcm.h"

#include <cstring>

// ---------------------------------------------------------------- CGMIstream

uint32_t CGMIstream::Read(uint8_t *dst, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    if (!EnsureBytes()) break;
    uint32_t have = static_cast<uint32_t>(end_ - read_);
    uint32_t k = n - done < have ? n - done : have;
    std::memcpy(dst + done, read_, k);
    read_ += k;
    done += k;
  }
  return done;
}

int CGMIstream::Reset() {
  valid_bits_ = 0;
  cache_ = 0;
  read_ = nullptr;
  end_ = nullptr;
  hit_end_ = false;
  return 0;
}

int CGMIstream::Flush() {
  EndOfData();
  return 1;
}

uint32_t CGMIstream::EndOfData() {
  cache_ = 0x1B7;
  valid_bits_ = 32;
  return 0x1B7;
}

uint32_t CGMIstream::PeekBits(int n) {
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  while (valid_bits_ < n) {
    if (!EnsureBytes()) {
      hit_end_ = true;
      return EndOfData();
    }
    cache_ = (cache_ << 8) | *read_++;
    valid_bits_ += 8;
    hit_end_ = false;
  }
  uint64_t v = cache_ >> (valid_bits_ - n);
  return static_cast<uint32_t>(n == 32 ? v & 0xFFFFFFFFu : v & ((1u << n) - 1));
}

void CGMIstream::SkipBits(int n) {
  if (n <= 0) return;
  valid_bits_ -= n;
  if (valid_bits_ <= 0) {
    valid_bits_ = 0;
    cache_ = 0;
  } else {
    cache_ &= (uint64_t(1) << valid_bits_) - 1;
  }
}

bool CGMIstream::SkipToTwelveOnes(uint32_t margin) {
  if (valid_bits_ != 16 || !read_ || end_ <= read_) return false;
  const size_t ahead = size_t(end_ - read_);
  if (ahead < size_t(margin) + 2) return false;
  // Bytes b[0], b[1] in the cache, b[2]... at read_; nibble position 2i is
  // the high half of b[i]. Pairs up to b[n] are looked at.
  const size_t n = ahead - margin + 1;
  auto b = [&](size_t i) -> uint32_t {
    return i < 2 ? uint32_t(cache_ >> (8 * (1 - i))) & 0xFF : read_[i - 2];
  };
  size_t i = 0;
  int odd = 0;
  for (;; ++i) {
    if (i + 1 > n) {
      odd = 0; // nothing found: stop on the last whole byte looked at
      break;
    }
    const uint32_t x = b(i), y = b(i + 1);
    if (i > 0 && x == 0xFF && (y >> 4) == 0xF) break; // position 0 is known to fail
    if ((x & 0xF) == 0xF && y == 0xFF) {
      odd = 1;
      break;
    }
  }
  if (i == 0 && !odd) return false;
  // The cache holds what the steps leave there: two bytes on a whole byte,
  // a byte and a half halfway.
  const uint32_t x = b(i), y = b(i + 1);
  cache_ = odd ? (uint64_t(x & 0xF) << 8) | y : (uint64_t(x) << 8) | y;
  valid_bits_ = odd ? 12 : 16;
  read_ += i;
  return true;
}

uint32_t CGMIstream::SkipBytes(uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    if (!EnsureBytes()) break;
    uint32_t have = static_cast<uint32_t>(end_ - read_);
    uint32_t k = n - done < have ? n - done : have;
    read_ += k;
    done += k;
  }
  return done;
}

int CGMIstream::NextStartCode(int no_refill) {
  // 1. A prefix already in the cache.
  if (valid_bits_ >= 32 && (cache_ & 0xFFFFFF00u) == 0x100u) {
    cache_ &= 0xFFFFFFFFu;
    valid_bits_ = 32;
    return 1;
  }
  if (valid_bits_ >= 24 && (cache_ & 0xFFFFFFu) == 1u) {
    valid_bits_ = 24;
    cache_ = 1;
    return 1;
  }
  // 2. Zero bytes already known at the end of the cache.
  int zeros = 0;
  if (valid_bits_ >= 16 && (cache_ & 0xFFFFu) == 0)
    zeros = 2;
  else if (valid_bits_ > 7 && (cache_ & 0xFFu) == 0)
    zeros = 1;
  // 3. Byte by byte through the window.
  for (;;) {
    const uint8_t *p = read_;
    const uint8_t *e = end_;
    // Jump from one 01 byte to the next and look at the zeros before it.
    while (p < e) {
      const uint8_t *q = static_cast<const uint8_t *>(std::memchr(p, 1, size_t(e - p)));
      if (!q) {
        // Count the zero bytes that end the window; they may open a prefix
        // that the next bytes complete.
        const uint8_t *z = e;
        while (z > p && z[-1] == 0 && e - z < 4) --z;
        const int tail = int(e - z);
        zeros = (z == p) ? zeros + tail : tail;
        p = e;
        break;
      }
      const ptrdiff_t before = q - p;
      int run;
      if (before >= 2)
        run = (q[-1] == 0 ? (q[-2] == 0 ? 2 : 1) : 0);
      else if (before == 1)
        run = q[-1] == 0 ? zeros + 1 : 0;
      else
        run = zeros;
      p = q + 1;
      if (run > 1) {
        read_ = p;
        cache_ = 1;
        valid_bits_ = 24;
        hit_end_ = false;
        return 1;
      }
      zeros = 0;
    }
    read_ = p;
    // 4. The window ran dry.
    if (no_refill) break;
    Refill();
    if (read_ >= end_) {
      int kept = zeros > 3 ? 4 : zeros;
      int r = Flush();
      cache_ = 0;
      valid_bits_ = kept * 8;
      return r == 1 ? 0 : r;
    }
  }
  valid_bits_ = zeros > 3 ? 32 : zeros * 8;
  cache_ = 0;
  return 0;
}

// ---------------------------------------------------------------- CGEIparser

CGEIparser::CGEIparser() : queue_(10, true) {
  points_ = new (std::nothrow) t_TimeSyncPoint[kMaxTimeSyncPoints]();
}

CGEIparser::~CGEIparser() { delete[] points_; }

int CGEIparser::Reset() {
  queue_.Reset();
  return 0;
}

int CGEIparser::AddTimeSyncPoint(uint32_t position, uint64_t time) {
  if (!points_ || queue_.Count() >= static_cast<uint32_t>(kMaxTimeSyncPoints)) return -1;
  last_point_ = (last_point_ + 1) % kMaxTimeSyncPoints;
  points_[last_point_].position = position;
  points_[last_point_].time = time;
  return queue_.Put(&points_[last_point_], 1) ? 0 : -1;
}

int CGEIparser::IsTimeSyncDue(uint32_t position) {
  t_TimeSyncPoint *p = queue_.Peek(0, 1);
  if (!p) return -1;
  return p->position <= position ? 0 : -1;
}

uint64_t CGEIparser::TakeTimeSyncPoint() {
  t_TimeSyncPoint *p = queue_.Get(0, 1);
  return p ? p->time : 0;
}

CGEIparser *CreateParser(uint32_t stream_id, uint32_t substream_id, const t_PcmFormat *format) {
  uint32_t id = stream_id & 0xFF, sub = substream_id & 0xFF;
  if (IsMpegAudioStream(id)) return new (std::nothrow) CMPEGAparser();
  if (IsAc3Stream(id, sub)) return new (std::nothrow) CAC3parser();
  if (IsLpcmStream(id, sub)) return format ? new (std::nothrow) CPCMparser(format) : nullptr;
  if (IsSubPictureStream(id, sub)) return new (std::nothrow) CSPICparser();
  if (IsAudioStream(id, sub)) return nullptr;
  return new (std::nothrow) CMPEGVparser();
}
