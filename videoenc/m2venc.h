#pragma once
// The encoder's public object.
#include <cstdint>
#include <memory>

#include "mpegsys/SQueueT.h"
#include "videoenc/vdst.h"
#include "videoenc/vsrc.h"

class CM2VFrame;

// Parameter ids of SetParam and GetParam; the core takes the same ids.
enum {
  M2VENC_PARAM_COMMIT = 1,
  M2VENC_PARAM_INPUT_FORMAT = 2,
  M2VENC_PARAM_WIDTH = 3,
  M2VENC_PARAM_HEIGHT = 4,
  M2VENC_PARAM_FRAME_RATE_CODE = 5,
  M2VENC_PARAM_ASPECT_RATIO = 6,
  M2VENC_PARAM_VIDEO_FORMAT = 7,
  M2VENC_PARAM_MPEG2 = 8,
  M2VENC_PARAM_BIT_RATE = 9,
  M2VENC_PARAM_REPEAT_SEQ_HEADER = 0xa,
  M2VENC_PARAM_GOP_SIZE = 0xb,
  M2VENC_PARAM_REF_DISTANCE = 0xc,
  M2VENC_PARAM_SEARCH_H = 0xd,
  M2VENC_PARAM_SEARCH_V = 0xe,
  M2VENC_PARAM_STATUS = 0xf,
  M2VENC_PARAM_BLANK_LINES = 0x10,
  M2VENC_PARAM_MAX_BIT_RATE = 0x11,
  M2VENC_PARAM_RATE_MODE = 0x12,
  M2VENC_PARAM_VBV_BUFFER_SIZE = 0x13,
  M2VENC_PARAM_GOP_LAYOUT = 0x19,
  M2VENC_PARAM_LEVEL = 0x1a,
  M2VENC_PARAM_PROGRESSIVE_SEQ = 0x80,
  M2VENC_PARAM_PROGRESSIVE_FRAME = 0x81,
  M2VENC_PARAM_FRAME_PICTURES = 0x82,
  M2VENC_PARAM_FRAMES_DONE = 0x83,
  M2VENC_PARAM_FRAME_COUNT = 0x84,
  M2VENC_PARAM_FIRST_FRAME = 0x85,
  M2VENC_PARAM_INTRA_MATRIX = 0x86,
  M2VENC_PARAM_NONINTRA_MATRIX = 0x87,
};

struct t_Status {
  int32_t state;       // 2 once every frame put has been encoded, else 0
  int32_t frames;      // frames put minus the first frame number
  int32_t frame_total; // frame limit minus the first; 0x7fffffff while open
  int32_t frame_rate;  // frames per second x 100
};

// Final: nothing derives from it, so the owner's plain delete of an object
// with virtual operations and no virtual destructor is sound.
class CM2VEnc final {
public:
  CM2VEnc();
  // Not virtual: the owner deletes the object itself. An object deleted
  // while open gives the process-wide core back.
  ~CM2VEnc() { Close(); }
  virtual int Open(const t_SourceDesc *source, const t_DestDesc *destination);
  virtual int Close();
  virtual int Start();
  virtual int Stop();
  virtual int PutFrame(const unsigned char *picture, int format, unsigned repeat, int width,
                       int height, int pitch, int64_t time, int64_t step);
  virtual int SetParam(int id, int value);
  virtual int GetParam(int id, t_Status *out);
  // The bit rate (M2VENC_PARAM_BIT_RATE) or its maximum (MAX_BIT_RATE) in
  // bits per second, for hosts that count kilobits of 1000 bit/s, which
  // SetParam's kilobits of 1024 cannot express exactly. -1 for another id
  // or a closed encoder.
  int SetBitRate(int id, int64_t bits_per_second);

  // Closed-caption input (putline21.cpp).
  int PutLine21Data(const uint8_t *data, int length, int form, int64_t time, int64_t step);
  void ClearLine21Data();
  // Reserves the Super Video CD scan offsets in every I picture of the
  // sequences started from now on: -1 unless open.
  int SetScanOffsetUserData(int on);

  // Owned parts; exposed read-only for tests.
  CVsrc *Source() const { return m_Source.get(); }
  CVdst *Destination() const { return m_Dest.get(); }
  CSQueueT<CM2VFrame *> *FreeQueue() const { return m_FreeQueue.get(); }
  CSQueueT<CM2VFrame *> *ReadyQueue() const { return m_ReadyQueue.get(); }

private:
  void ReleaseAll();
  typedef CSQueueT<CM2VFrame *> t_Queue;
  std::unique_ptr<CVsrc> m_Source;
  std::unique_ptr<CVdst> m_Dest;
  std::unique_ptr<t_Queue> m_FreeQueue, m_ReadyQueue, m_ThirdQueue;
  bool m_Open = false;
  bool m_Started = false;
};
