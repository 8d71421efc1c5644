/*
 * Hands out memory at a chosen alignment by over-allocating with malloc and moving the start
 * forward. Alloc replaces whatever block was held, and Free or the destructor releases it through
 * the original malloc pointer, not the aligned one.
 */
#include "platform/alignedbuffer.h"

#include <cstdint>
#include <cstdlib>

void *CAlignedBuffer::Alloc(size_t size, size_t alignment, size_t offset) {
  if (offset >= alignment) return nullptr;
  Free();
  const size_t extra = offset ? 2 * alignment : alignment;
  if (alignment > SIZE_MAX / 2 || size > SIZE_MAX - extra) return nullptr;
  void *block = malloc(size + extra);
  if (!block) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  uintptr_t a = static_cast<uintptr_t>(alignment);
  uintptr_t aligned = (start + a - 1) / a * a;
  // This makes aligned + offset, not aligned itself, a multiple of the alignment. With alignment
  // 16, offset 4 and a block at 0x1008, the start is 0x101C. The second move is why extra doubles
  // for a nonzero offset.
  aligned += (a - offset) % a;
  block_ = block;
  aligned_ = reinterpret_cast<void *>(aligned);
  return aligned_;
}

void CAlignedBuffer::Free() {
  if (block_) free(block_);
  block_ = nullptr;
  aligned_ = nullptr;
}
