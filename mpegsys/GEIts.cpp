/*
 * Moves blocks and controls from the calling thread to a worker thread that feeds the next sink.
 * CGEIts passes its input to CGEItsq, which copies the payload into CGEIstorage and then commits a
 * record pointing at the copy. The worker in Run takes records with Get, calls the sink and gives
 * record and bytes back with Release, in the order of arrival. A full store makes the producer
 * wait, until a release makes room or a quit ends the wait.
 */
#include "mpegsys/GEIts.h"
#include "LIBLINUX/lockguard.h"

#include <cstdlib>
#include <cstring>
#include <new>

// ---------------------------------------------------------------- storage

CGEIstorage::CGEIstorage(uint32_t size)
    : size_(size), buffer_(new (std::nothrow) uint8_t[size ? size : 1]) {
  // With size 0, CGEItsq::Input refuses every payload instead of waiting for room.
  if (!buffer_) size_ = 0;
  read_ = write_ = buffer_.get();
  InitializeCriticalSection(&lock_);
}

CGEIstorage::~CGEIstorage() { DeleteCriticalSection(&lock_); }

uint8_t *CGEIstorage::Alloc(const void *src, uint32_t n) {
  if (!buffer_) return nullptr;
  CLockGuard hold(&lock_);
  uint8_t *const start = buffer_.get(), *const end = start + size_;
  // Rewinding an empty store lets it take any payload below its full size, wherever the last one
  // ended. It also means a wrap happens only with older bytes before the mark, which Free needs in
  // order to reach it.
  if (read_ == write_ && !wrap_mark_) {
    // Empty: both ends may start again at the beginning.
    read_ = write_ = start;
  }
  bool room = false, wrap = false;
  if (read_ <= write_ && !wrap_mark_) {
    // Each payload stays in one piece, so the room at the end and at the start is tested
    // separately. The strict comparison keeps write_ from catching up with read_, since equal
    // pointers mean empty.
    if (uint64_t(end - write_) > n) room = true;
    else if (uint64_t(read_ - start) > n) room = wrap = true;
  } else if (uint64_t(read_ - write_) > n) {
    room = true;
  }
  uint8_t *p = nullptr;
  if (room) {
    if (wrap) {
      // The mark tells Free where the old bytes end. With size 100, read at 60 and write at 90, 20
      // bytes do not fit the last 10: the mark becomes 90, the copy goes to 0, and the last 10
      // bytes stay unused.
      wrap_mark_ = write_;
      write_ = start;
      ++wraps_;
    }
    p = write_;
    if (n && src) std::memcpy(p, src, n);
    write_ += n;
  }
  return p;
}

int CGEIstorage::Free(uint32_t n) {
  CLockGuard hold(&lock_);
  read_ += n;
  // The last block before the mark is gone, so reading goes on at the start.
  if (wrap_mark_ && read_ >= wrap_mark_) {
    read_ = buffer_.get();
    wrap_mark_ = nullptr;
  }
  return 0;
}

// ---------------------------------------------------------------- queue

CGEItsq::CGEItsq() {
  storage_ = new CGEIstorage(kStorage);
  records_ = new CUTILrecqueue(kRecords, sizeof(CGEIdata));
  // Auto-reset, so a release that comes just before the wait is not lost: the event stays set
  // until a wait takes it.
  space_event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

CGEItsq::~CGEItsq() {
  delete storage_;
  delete records_;
  if (space_event_) CloseHandle(space_event_);
}

// Fills a record without committing it, so the caller can complete it first. The payload pointer,
// size and ownership of h are not taken over.
CGEIdata *CGEItsq::Queue(const CGEIdata *h, uint32_t control) {
  void *slot = records_->GetWriteSlot();
  if (!slot) return nullptr;
  CGEIdata *r = new (slot) CGEIdata();
  if (h) {
    r->stream_id = h->stream_id;
    r->substream_id = h->substream_id;
    r->pts = h->pts;
    r->dts = h->dts;
    r->length = h->length;
    r->flags = h->flags;
    r->control = h->control;
    r->used = h->used;
    r->first_au = h->first_au;
    r->frame_number = h->frame_number;
    std::memcpy(r->au_count, h->au_count, sizeof r->au_count);
  } else {
    r->flags = 0;
    r->control = control;
    r->length = 0;
  }
  return r;
}

int32_t CGEItsq::Input(CGEIdata *data) {
  if (!data || !records_->IsReady()) return -1;
  const uint32_t n = data->data ? data->length : 0;
  // Strict comparisons keep one byte free: a payload this large never fits.
  if (n >= storage_->Size() || quit_.load()) return -1;
  // Held during the wait for room too, so other blocks and queued controls cannot overtake this
  // one. A quit does not take this lock and can therefore end the wait.
  std::lock_guard<std::mutex> g(producer_);
  uint8_t *copy;
  while (!(copy = storage_->Alloc(data->data, n))) {
    if (quit_.load()) return -1;
    // The worker sets the event after each release; the step lets a quit
    // end the wait even when no release follows.
    WaitForSingleObject(space_event_, 100);
  }
  CGEIdata *r = Queue(data, 0);
  if (!r) return -1;
  r->data = copy;
  // Release frees this many bytes, so size must match what Alloc was given.
  r->size = n;
  r->length = n;
  r->owns = false;
  records_->CommitWrite();
  return 0;
}

int32_t CGEItsq::Control(CGEIcontrol *control) {
  if (!control) return 0;
  switch (control->code) {
  case GEI_CTRL_FLUSH:
  case GEI_CTRL_END_FLUSH:
  case GEI_CTRL_EOS:
  case GEI_CTRL_CLEAR_EOS: {
    if (!records_->IsReady() || quit_.load()) return 0;
    std::lock_guard<std::mutex> g(producer_);
    if (Queue(nullptr, control->code)) records_->CommitWrite();
    return 0;
  }
  case GEI_CTRL_QUIT:
    // Set before the wake-ups, so that a producer woken by the event finds it.
    quit_ = 1;
    if (space_event_) SetEvent(space_event_);
    records_->Wake();
    return 0;
  default:
    return 0;
  }
}

CGEIdata *CGEItsq::Get() {
  current_ = static_cast<CGEIdata *>(records_->GetReadSlot());
  return current_;
}

// Ends the use of the record from the last Get; a second call returns -1.
int CGEItsq::Release() {
  if (!current_) return -1;
  // Records without a payload took nothing from the store.
  if (current_->data) storage_->Free(current_->size);
  // The bytes belong to the store, so the record lets go of them before its destructor runs.
  current_->data = nullptr;
  current_->~CGEIdata();
  current_ = nullptr;
  records_->ReleaseReadSlot();
  SetEvent(space_event_);
  return 0;
}

// ---------------------------------------------------------------- switch

CGEIts::~CGEIts() {
  // The worker uses the queue until it ends, so it is stopped first.
  Stop();
  delete queue_;
}

int CGEIts::Start(IGEIinput *next) {
  if (thread_) return -1;
  next_ = next;
  // A stopped queue keeps its quit mark for good, so each start needs a new one.
  delete queue_;
  queue_ = new (std::nothrow) CGEItsq();
  if (!queue_) return -1;
  thread_ = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
  if (!thread_) {
    Stop();
    return -1;
  }
  return 0;
}

// Waits for the worker to end, so a call from within the next sink would wait for itself.
int CGEIts::Stop() {
  if (thread_) {
    CGEIcontrol quit(GEI_CTRL_QUIT);
    queue_->Control(&quit);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  return 0;
}

int32_t CGEIts::Input(CGEIdata *data) { return queue_ ? queue_->Input(data) : -1; }
int32_t CGEIts::Control(CGEIcontrol *control) { return queue_ ? queue_->Control(control) : -1; }

DWORD CGEIts::ThreadProc(LPVOID self) { return static_cast<CGEIts *>(self)->Run(); }

DWORD CGEIts::Run() {
  CGEIcontrol control(GEI_CTRL_NONE);
  while (CGEIdata *r = queue_->Get()) {
    // A record with both a control and a payload passes on the control first.
    if (r->control != 0) {
      control.Set(r->control);
      if (next_) next_->Control(&control);
    }
    if (r->data && next_) next_->Input(r);
    // Only after the sink has returned, since this lets producers overwrite the payload.
    queue_->Release();
  }
  return 0;
}
