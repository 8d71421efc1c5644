// Sequence open and close, the encode thread and the GOP order.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "LIBLINUX/windows.h"
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"
#include "videoenc/vdst.h"

typedef CM2VEncCore C;

void (*CM2VEncCore::pfnPictureObserver)(void) = nullptr;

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

  std::free(pMbInfo);
  const size_t records = (size_t)(mb_width > 0 ? mb_width : 0) * (mb_height2 > 0 ? mb_height2 : 0);
  pMbInfo = static_cast<mbinfo *>(std::calloc(records ? records : 1, sizeof(mbinfo)));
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
  std::free(pMbInfo);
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
  pEncodeThread = new CLinuxThread();
  if (pEncodeThread->Create(EncodeThreadRoutine, nullptr, 2) == -1) {
    delete pEncodeThread;
    pEncodeThread = nullptr;
    Line21Delete();
    result = -1;
  }
  if (bWorker) WorkerStart();
  return result;
}

void CM2VEncCore::ThreadStop() {
  if (pEncodeThread) {
    pEncodeThread->Wait(-1);
    delete pEncodeThread;
    pEncodeThread = nullptr;
  }
  if (bWorker) WorkerStop();
}

// Waits (5 ms steps) until the ready queue holds more than `index` frames.
static void WaitReady(uint32_t index) {
  while (C::pReadyQueue->Count() <= index) Sleep(5);
}

static void SetFrameCount(int n) { __atomic_store_n(&C::frame_count, n, __ATOMIC_RELEASE); }

static void SetPictureTables(CM2VFrame *frame) {
  const int t = C::pict_type - 1;
  C::frame_pred_dct = C::frame_pred_frame_dct[t];
  C::q_scale_type = C::qscale_tab[t];
  C::intravlc = C::intravlc_tab[t];
  C::SelectCoefTable(C::intravlc);
  C::altscan = C::altscan_tab[t];
  C::scan = ScanOrder[C::altscan ? 1 : 0][TransposedBlocks(C::cpu_features) ? 1 : 0];
  (void)frame;
}

static void CodeOnePass(CM2VFrame *frame, int structure, int second) {
  C::pict_struct = structure;
  C::secondfield = second;
  frame->picture_structure = structure;
  frame->second_field = second;
  if (C::pfnPictureObserver) C::pfnPictureObserver();
  C::CodePicture();
}

void CM2VEncCore::EncodeThreadProc() {
  RcInitSequence(0);
  if (!repeat_sequence_header) PutSequenceHeader();

  const int n_gop = N < 1 ? 1 : N;
  const int m_ref = M < 1 ? 1 : M;
  const bool layout1 = gop_layout != 0;
  int i = 0;
  __atomic_store_n(&frames_encoded, 0, __ATOMIC_RELEASE);

  while (i < frame_count) {
    int f0;
    if (!layout1) {
      f0 = n_gop * ((i + m_ref - 1) / n_gop) - (m_ref - 1);
      if (f0 < 0) f0 = 0;
    } else {
      f0 = (i / n_gop) * n_gop;
    }
    bool reference;
    if (!layout1)
      reference = (i == 0 || (i - 1) % m_ref == 0);
    else
      reference = !(i >= n_gop && i % m_ref != 0 && i != f0);

    CM2VFrame *frame = nullptr;
    int f;
    if (reference) {
      if (!layout1)
        f = i == 0 ? 0 : i + m_ref - 1;
      else
        f = i == 0 ? 0 : (i < n_gop ? i : i + m_ref - 1);
      if (f >= frame_count) f = frame_count - 1;

      WaitReady(0);
      CM2VFrame *head = pReadyQueue->Peek(0, 1);
      if (!head) {
        ReportError(0, "m2venccore: Ref Peek NULL\n");
        continue;
      }
      if (head->status == M2V_FRAME_EOS) {
        SetFrameCount(head->frame_number + 1);
        continue;
      }
      int k = f - head->frame_number;
      // After a gap in the numbering the wanted frame may already be behind
      // the head: take the head then.
      if (k < 0) k = 0;
      WaitReady((uint32_t)k);
      frame = pReadyQueue->Get((uint32_t)k, 1);
      if (!frame) {
        ReportError(0, "m2venccore: Ref Encode NULL\n");
        continue;
      }
      if (frame->status == M2V_FRAME_EOS) {
        SetFrameCount(frame->frame_number + 1);
        frame->Release();
        continue;
      }
      if (pcm2vFrameForward) pcm2vFrameForward->Release();
      pcm2vFrameForward = pcm2vFrameBackward;
      pcm2vFrameBackward = frame;
      pcm2vFrameCurrent = frame;

      if (i == f0) {
        pict_type = I_TYPE;
        f_code[0][0] = f_code[0][1] = f_code[1][0] = f_code[1][1] = 15;
        frame->picture_type = I_TYPE;
        int n = (!layout1 && i == 0) ? n_gop - m_ref + 1 : n_gop;
        if (n > frame_count - f0) n = frame_count - f0;
        int np;
        if (i == 0)
          np = !layout1 ? (n + 2 * (m_ref - 1)) / m_ref - 1 : n - 1;
        else
          np = (n + m_ref - 1) / m_ref - 1;
        const int nb = n - np - 1;
        RcInitGop(np, nb);
        if (i > 0) FlushBits();
        if (repeat_sequence_header) PutSequenceHeader();
        PutGopHeader(f0, i == 0 ? 1 : 0);
        PutLine21UserData(n, frame->time_stamp);
      } else {
        pict_type = P_TYPE;
        f_code[0][0] = motion_data[0].forw_hor_f_code;
        f_code[0][1] = motion_data[0].forw_vert_f_code;
        f_code[1][0] = f_code[1][1] = 15;
        frame->picture_type = P_TYPE;
        frame->forward_range[0] = motion_data[0].sxf;
        frame->forward_range[1] = motion_data[0].syf;
      }
    } else {
      WaitReady(0);
      frame = pReadyQueue->Get(0, 1);
      if (!frame) {
        ReportError(0, "m2venccore: B Encode NULL\n");
        continue;
      }
      if (frame->status == M2V_FRAME_EOS) {
        SetFrameCount(frame->frame_number + 1);
        frame->Release();
        continue;
      }
      f = i - 1;
      pict_type = B_TYPE;
      // The motion entry follows the picture's distance to its forward
      // reference, which holds for both GOP layouts.
      int e = pcm2vFrameForward ? frame->frame_number - pcm2vFrameForward->frame_number : 1;
      if (e < 1) e = 1;
      if (e > 3) e = 3;
      const t_MotionData &md = motion_data[e];
      f_code[0][0] = md.forw_hor_f_code;
      f_code[0][1] = md.forw_vert_f_code;
      f_code[1][0] = md.back_hor_f_code;
      f_code[1][1] = md.back_vert_f_code;
      pcm2vFrameCurrent = frame;
      frame->picture_type = B_TYPE;
      frame->forward_range[0] = md.sxf;
      frame->forward_range[1] = md.syf;
      frame->backward_range[0] = md.sxb;
      frame->backward_range[1] = md.syb;
    }

    temp_ref = f - f0;
    SetPictureTables(frame);
    if (pict_type == I_TYPE && pDest) pDest->SetTime(frame->time_stamp);
    if (!field_pictures) {
      CodeOnePass(frame, FRAME_PICTURE, 0);
    } else {
      const int first = top_field_first ? TOP_FIELD : BOTTOM_FIELD;
      CodeOnePass(frame, first, 0);
      CodeOnePass(frame, first == TOP_FIELD ? BOTTOM_FIELD : TOP_FIELD, 1);
    }
    if (pict_type == B_TYPE) {
      frame->Release();
      pcm2vFrameCurrent = nullptr;
    }
    ++i;
    __atomic_store_n(&frames_encoded, i, __ATOMIC_RELEASE);
  }

  if (i > 0 || !repeat_sequence_header) PutSequenceEnd();
  Line21Delete();
}
