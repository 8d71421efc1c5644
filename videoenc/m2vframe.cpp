// Frames of the pool: two page-aligned 4:2:0 plane sets and a reference count.
#include "videoenc/m2vframe.h"

#include <atomic>
#include <cstring>

#include "LIBLINUX/lockguard.h"

static std::atomic<uint32_t> s_ReleaseFaults{0};

CSData::CSData() { InitializeCriticalSection(&m_Lock); }
CSData::~CSData() { DeleteCriticalSection(&m_Lock); }

void CSData::AddRef() {
  CLockGuard hold(this);
  __atomic_store_n(&m_nRef, m_nRef + 1, __ATOMIC_RELEASE);
}

CM2VFrame::CM2VFrame() = default;

CM2VFrame::~CM2VFrame() { FreePlanes(); }

void CM2VFrame::FreePlanes() {
  if (input[0]) VirtualFree(input[0], 0, 0);
  if (recon[0]) VirtualFree(recon[0], 0, 0);
  for (int c = 0; c < 3; ++c) input[c] = recon[c] = nullptr;
  width = height = luma_pitch = chroma_width = chroma_height = chroma_pitch = 0;
  plane_set_size = 0;
  plane_kind = 0;
}

int CM2VFrame::AllocPlanes(int kind, uint32_t w, uint32_t h) {
  FreePlanes();
  if (kind != M2V_PLANES_420) return 0;
  // A plane set must stay addressable with 32-bit sizes.
  if (w == 0 || h == 0 || w > 16384 || h > 16384) return 0;
  const uint32_t lp = (w + 63) & ~63u;
  const uint64_t size = (uint64_t)lp * h * 3 / 2;
  uint8_t *in = static_cast<uint8_t *>(VirtualAlloc(nullptr, (size_t)size, 0, 0));
  uint8_t *rc = in ? static_cast<uint8_t *>(VirtualAlloc(nullptr, (size_t)size, 0, 0)) : nullptr;
  if (!in || !rc) {
    if (in) VirtualFree(in, 0, 0);
    return 0;
  }
  width = w;
  height = h;
  luma_pitch = lp;
  chroma_width = w / 2;
  chroma_height = h / 2;
  chroma_pitch = lp / 2;
  plane_set_size = (uint32_t)size;
  const size_t ysize = (size_t)lp * h;
  const size_t csize = (size_t)chroma_pitch * chroma_height;
  input[0] = in;
  input[1] = in + ysize;
  input[2] = in + ysize + csize;
  recon[0] = rc;
  recon[1] = rc + ysize;
  recon[2] = rc + ysize + csize;
  // Chroma starts grey; the rest of the set past Cr (an odd height) too.
  std::memset(input[1], 0x80, size - ysize);
  std::memset(recon[1], 0x80, size - ysize);
  plane_kind = M2V_PLANES_420;
  return 1;
}

void CM2VFrame::Release() {
  CLockGuard hold(this);
  if (m_nRef == 0) {
    // The frame is already free (or was never taken): queueing it again
    // would hand the same frame out twice.
    s_ReleaseFaults.fetch_add(1);
    return;
  }
  __atomic_store_n(&m_nRef, m_nRef - 1, __ATOMIC_RELEASE);
  if (m_nRef == 0 && free_queue) free_queue->Put(this, 1);
}

void CM2VFrame::PutFreeInitial() {
  CLockGuard hold(this);
  if (m_nRef == 0 && free_queue) free_queue->Put(this, 1);
}

void CM2VFrame::PutReady() {
  CLockGuard hold(this);
  if (ready_queue) {
    ready_queue->Put(this, 1);
    __atomic_store_n(&m_nRef, m_nRef + 1, __ATOMIC_RELEASE);
  }
}

void CM2VFrame::PutThird() {
  CLockGuard hold(this);
  if (third_queue) {
    third_queue->Put(this, 1);
    __atomic_store_n(&m_nRef, m_nRef + 1, __ATOMIC_RELEASE);
  }
}

uint32_t CM2VFrame::ReleaseFaults() { return s_ReleaseFaults.load(); }
