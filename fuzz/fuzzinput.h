#pragma once
// Splits a fuzzer's input into the choices and the data a target needs:
// choices come off the front, and whatever is left is data.
#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
public:
  FuzzInput(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  uint8_t Byte() {
    if (!n_) return 0;
    --n_;
    return *p_++;
  }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  uint64_t U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }
  // Up to n bytes, as an exact-size copy so that a read past them is seen.
  std::vector<uint8_t> Take(size_t n) {
    if (n > n_) n = n_;
    std::vector<uint8_t> v(p_, p_ + n);
    p_ += n;
    n_ -= n;
    return v;
  }
  std::vector<uint8_t> Rest() { return Take(n_); }
  size_t Left() const { return n_; }

private:
  const uint8_t *p_;
  size_t n_;
};
