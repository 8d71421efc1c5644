// Closed-caption input of the encoder object and the user data the encode
// thread writes after each GOP header.
#include <mutex>

#include "LIBLINUX/lockguard.h"
#include "videoenc/line21data.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"

namespace {
// Guards the buffer pointer: the caller's thread must never reach a buffer
// that the encode thread is deleting. Taken before the buffer's own lock;
// recursive, like that lock, because the bit writer may hand a chunk to the
// caller's callback, which may give captions on the encode thread.
std::recursive_mutex g_line21Mutex;
} // namespace

void CM2VEncCore::Line21Create() {
  CLine21Data *b = new CLine21Data();
  std::lock_guard<std::recursive_mutex> g(g_line21Mutex);
  delete pLine21Data;
  pLine21Data = b;
}

void CM2VEncCore::Line21Delete() {
  std::lock_guard<std::recursive_mutex> g(g_line21Mutex);
  delete pLine21Data;
  pLine21Data = nullptr;
}

void CM2VEncCore::PutLine21UserData(int n, int64_t t) {
  std::lock_guard<std::recursive_mutex> g(g_line21Mutex);
  CLine21Data *b = pLine21Data;
  if (!b) return;
  CLockGuard hold(b);
  if (!b->HasData()) return;
  const uint8_t *out = nullptr;
  if (n < 0) n = 0;
  b->GetData(&out, t, &n);
  // The count field holds 5 bits of pairs; at most 31 units fit a block.
  if (n > 31) n = 31;
  AlignBits();
  PutBits(0x000001B2, 32);
  PutBits(0x4343, 16);
  PutBits(0x01F8, 16);
  PutBits(1, 1);
  PutBits(1, 1);
  PutBits((uint32_t)(2 * n), 6);
  for (int i = 0; i < 6 * n; ++i) PutBits(out[i], 8);
  b->Consume(n);
}

int CM2VEnc::PutLine21Data(const uint8_t *data, int length, int form, int64_t time, int64_t step) {
  if (!data || length < 0) return 0;
  uint8_t unit[6];
  const uint8_t *bytes;
  int n;
  if (form == 0) {
    if (length != 2) return 0;
    unit[0] = 0xFF;
    unit[1] = CLine21Data::OddParity(data[0]);
    unit[2] = CLine21Data::OddParity(data[1]);
    unit[3] = 0xFE;
    unit[4] = 0x00;
    unit[5] = 0x00;
    bytes = unit;
    n = 6;
  } else {
    if (length < 10 || (length - 9) % 3) return 0;
    if (data[8] & 0x80) {
      bytes = data + 9;
      n = length - 9;
    } else {
      bytes = data + 12;
      n = length - 12;
    }
  }
  std::lock_guard<std::recursive_mutex> g(g_line21Mutex);
  CLine21Data *b = CM2VEncCore::pLine21Data;
  if (!b) return 0;
  CLockGuard hold(b);
  return (n == 0 || b->SetData(bytes, n, time, step)) ? 1 : 0;
}

void CM2VEnc::ClearLine21Data() {
  std::lock_guard<std::recursive_mutex> g(g_line21Mutex);
  CLine21Data *b = CM2VEncCore::pLine21Data;
  if (!b) return;
  CLockGuard hold(b);
  b->Clear();
}
