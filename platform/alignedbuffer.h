#pragma once
#include <cstddef>
// One heap block with an aligned start.
class CAlignedBuffer {
public:
  CAlignedBuffer() = default;
  ~CAlignedBuffer() { Free(); }
  CAlignedBuffer(const CAlignedBuffer &) = delete;
  CAlignedBuffer &operator=(const CAlignedBuffer &) = delete;
  // Null when offset >= alignment (nothing changes) or the allocation fails.
  void *Alloc(size_t size, size_t alignment, size_t offset);
  void Free();
  void *Block() const { return block_; }
  void *Ptr() const { return aligned_; }

private:
  void *block_ = nullptr;
  void *aligned_ = nullptr;
};
