// Sequence open and close, the encode thread and the GOP order.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>

#include "LIBLINUX/windows.h"
#include "videoenc/gopplan.h"
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"
#include "videoenc/vdst.h"

typedef CM2VEncCore C;

void (*CM2VEncCore::pfnPictureObserver)(void) = nullptr;

// The macroblock records of the sequence; the stages reach them through
// pMbInfo.
static std::unique_ptr<mbinfo[]> s_MbInfo;

int CM2VEncCore::SeqOpen() {
  int result = 0;
  InitBits();
  RcClear();
  PointMatrices();
  // A refused commit allocates nothing for the sequence.
  if (CoreSetParam(M2VENC_PARAM_COMMIT, 0) < 0) return -1;
  bConstantRate = (rate_mode == 0);
  if (bConstantRate) RcSetupConstantRate();
  ComputeSequenceValues();
  __atomic_store_n(&frames_encoded, 0, __ATOMIC_RELEASE);

  for (int k = 0; k < M2V_POOL_SIZE && pFramePool; ++k) {
    if (!pFramePool[k].AllocPlanes(M2V_PLANES_420, (uint32_t)coded_width, (uint32_t)coded_height))
      result = -1;
    pFramePool[k].status = M2V_FRAME_NONE;
  }
  if (pFreeQueue) {
    pcm2vFrameBackward = pFreeQueue->Get(0, 1);
    if (pcm2vFrameBackward) pcm2vFrameBackward->AddRef();
    pcm2vFrameForward = pFreeQueue->Get(0, 1);
    if (pcm2vFrameForward) pcm2vFrameForward->AddRef();
    // The two placeholders carry no picture: no repeat test may match them.
    for (CM2VFrame *f : {pcm2vFrameBackward, pcm2vFrameForward})
      if (f) f->frame_number = f->repeat_number = INT32_MIN;
  }
  if (bWorker && pWorkerFrame)
    pWorkerFrame->AllocPlanes(M2V_PLANES_420, (uint32_t)coded_width, (uint32_t)coded_height);
  if (pFramePool) {
    pitch = (int)pFramePool[0].luma_pitch;
    chrom_pitch = (int)pFramePool[0].chroma_pitch;
  }
  width2 = field_pictures ? 2 * pitch : pitch;
  chrom_width2 = field_pictures ? 2 * chrom_pitch : chrom_pitch;
  half_pitch = ((pitch / 2) + 63) & ~63;

  const size_t records = (size_t)(mb_width > 0 ? mb_width : 0) * (mb_height2 > 0 ? mb_height2 : 0);
  s_MbInfo.reset(new (std::nothrow) mbinfo[records ? records : 1]());
  pMbInfo = s_MbInfo.get();
  if (!pMbInfo) {
    ReportError(0, "mbinfo: malloc failed\n");
    result = -1;
  }
  InitBlockBuffer();
  MotionInit();
  return result;
}

void CM2VEncCore::SeqClose() {
  MotionFree();
  s_MbInfo.reset();
  pMbInfo = nullptr;
  if (pReadyQueue) {
    while (CM2VFrame *f = pReadyQueue->Get(0, 1)) f->Release();
  }
  if (pcm2vFrameBackward) pcm2vFrameBackward->Release();
  if (pcm2vFrameForward) pcm2vFrameForward->Release();
  pcm2vFrameBackward = pcm2vFrameForward = pcm2vFrameCurrent = nullptr;
  for (int k = 0; k < M2V_POOL_SIZE && pFramePool; ++k) pFramePool[k].FreePlanes();
}

static unsigned long EncodeThreadRoutine(void *) {
  CM2VEncCore::EncodeThreadProc();
  return 0;
}

int CM2VEncCore::ThreadStart() {
  int result = 0;
  // The caption buffer exists before Start returns, so that a caller's
  // captions are never refused only because the thread has not run yet; the
  // encode thread deletes it when it ends.
  Line21Create();
  std::unique_ptr<CLinuxThread> thread(new CLinuxThread());
  if (thread->Create(EncodeThreadRoutine, nullptr, 2) == -1) {
    Line21Delete();
    result = -1;
  } else {
    pEncodeThread = thread.release();
  }
  if (bWorker) WorkerStart();
  return result;
}

void CM2VEncCore::ThreadStop() {
  if (pEncodeThread) {
    const std::unique_ptr<CLinuxThread> thread(pEncodeThread);
    thread->Wait(-1);
    pEncodeThread = nullptr;
  }
  if (bWorker) WorkerStop();
}

// Waits (5 ms steps) until the ready queue holds more than `index` frames.
static void WaitReady(uint32_t index) {
  while (C::pReadyQueue->Count() <= index) Sleep(5);
}

static void SetFrameCount(int n) { __atomic_store_n(&C::frame_count, n, __ATOMIC_RELEASE); }

// The frame of a planned picture: a reference picture's own frame, up to
// M - 1 entries behind the head of the ready queue, or the head for a B
// picture. Null when the end-of-stream marker stands there (the frame count
// is then lowered to the frames put, and the position is planned again).
static CM2VFrame *TakeFrame(const t_PlannedPicture &pic) {
  CM2VFrame *frame;
  WaitReady(0);
  if (pic.type == B_TYPE) {
    frame = C::pReadyQueue->Get(0, 1);
    if (!frame) {
      C::ReportError(0, "m2venccore: B Encode NULL\n");
      return nullptr;
    }
  } else {
    CM2VFrame *head = C::pReadyQueue->Peek(0, 1);
    if (!head) {
      C::ReportError(0, "m2venccore: Ref Peek NULL\n");
      return nullptr;
    }
    if (head->status == M2V_FRAME_EOS) {
      SetFrameCount(head->frame_number + 1);
      return nullptr;
    }
    // After a gap in the numbering the wanted frame may already be behind
    // the head: take the head then.
    int k = pic.display - head->frame_number;
    if (k < 0) k = 0;
    WaitReady((uint32_t)k);
    frame = C::pReadyQueue->Get((uint32_t)k, 1);
    if (!frame) {
      C::ReportError(0, "m2venccore: Ref Encode NULL\n");
      return nullptr;
    }
  }
  if (frame->status == M2V_FRAME_EOS) {
    SetFrameCount(frame->frame_number + 1);
    frame->Release();
    return nullptr;
  }
  return frame;
}

void CM2VEncCore::SetPictureType(int type, int entry, CM2VFrame *frame) {
  pict_type = type;
  frame->picture_type = type;
  if (type == I_TYPE) {
    f_code[0][0] = f_code[0][1] = f_code[1][0] = f_code[1][1] = 15;
    return;
  }
  const t_MotionData &md = motion_data[entry];
  f_code[0][0] = md.forw_hor_f_code;
  f_code[0][1] = md.forw_vert_f_code;
  frame->forward_range[0] = md.sxf;
  frame->forward_range[1] = md.syf;
  if (type == P_TYPE) {
    f_code[1][0] = f_code[1][1] = 15;
    return;
  }
  f_code[1][0] = md.back_hor_f_code;
  f_code[1][1] = md.back_vert_f_code;
  frame->backward_range[0] = md.sxb;
  frame->backward_range[1] = md.syb;
}

// The headers that open a GOP, in stream order.
static void BeginGop(const t_PlannedPicture &pic, CM2VFrame *frame) {
  C::RcInitGop(pic.gop_p, pic.gop_b);
  if (pic.new_chunk) C::FlushBits();
  if (C::repeat_sequence_header) C::PutSequenceHeader();
  C::PutGopHeader(pic.gop_first, pic.closed_gop);
  C::PutLine21UserData(pic.gop_pictures, frame->time_stamp);
}

// One picture set up the same way whatever the GOP layout: the references
// move on for I and P pictures, then the type with its motion entry, the
// GOP headers of an I picture, and the per-type tables.
static void SetupPicture(const t_PlannedPicture &pic, CM2VFrame *frame) {
  if (pic.type != B_TYPE) {
    if (C::pcm2vFrameForward) C::pcm2vFrameForward->Release();
    C::pcm2vFrameForward = C::pcm2vFrameBackward;
    C::pcm2vFrameBackward = frame;
  }
  C::pcm2vFrameCurrent = frame;
  C::SetPictureType(pic.type, pic.motion_entry, frame);
  if (pic.type == I_TYPE) BeginGop(pic, frame);
  C::temp_ref = pic.temporal_reference;
  const int t = pic.type - 1;
  C::frame_pred_dct = C::frame_pred_frame_dct[t];
  C::q_scale_type = C::qscale_tab[t];
  C::intravlc = C::intravlc_tab[t];
  C::SelectCoefTable(C::intravlc);
  C::altscan = C::altscan_tab[t];
  C::scan = ScanOrder[C::altscan ? 1 : 0][TransposedBlocks(C::cpu_features) ? 1 : 0];
  if (pic.type == I_TYPE && C::pDest) C::pDest->SetTime(frame->time_stamp);
}

static void CodeOnePass(CM2VFrame *frame, int structure, int second) {
  C::pict_struct = structure;
  C::secondfield = second;
  frame->picture_structure = structure;
  frame->second_field = second;
  if (C::pfnPictureObserver) C::pfnPictureObserver();
  C::CodePicture();
}

// A frame picture, or its two fields, the one first in time first.
static void CodeFrame(CM2VFrame *frame) {
  if (!C::field_pictures) {
    CodeOnePass(frame, FRAME_PICTURE, 0);
    return;
  }
  const int first = C::top_field_first ? TOP_FIELD : BOTTOM_FIELD;
  CodeOnePass(frame, first, 0);
  CodeOnePass(frame, first == TOP_FIELD ? BOTTOM_FIELD : TOP_FIELD, 1);
}

void CM2VEncCore::EncodeThreadProc() {
  RcInitSequence(0);
  if (!repeat_sequence_header) PutSequenceHeader();
  const t_GopShape shape{N, M, gop_layout};
  int i = 0;
  __atomic_store_n(&frames_encoded, 0, __ATOMIC_RELEASE);
  while (i < frame_count) {
    const t_PlannedPicture pic = PlanPicture(shape, i, frame_count);
    CM2VFrame *frame = TakeFrame(pic);
    if (!frame) continue;
    SetupPicture(pic, frame);
    CodeFrame(frame);
    // A B frame is done with; I and P frames stay as references.
    if (pic.type == B_TYPE) {
      frame->Release();
      pcm2vFrameCurrent = nullptr;
    }
    __atomic_store_n(&frames_encoded, ++i, __ATOMIC_RELEASE);
  }
  if (i > 0 || !repeat_sequence_header) PutSequenceEnd();
  Line21Delete();
}
