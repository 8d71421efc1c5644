#pragma once
// The encoder's public object.
#include <cstdint>

#include "mpegsys/SQueueT.h"
#include "videoenc/vdst.h"
#include "videoenc/vsrc.h"

class CM2VFrame;

struct t_Status {
  int32_t state;       // 2 once every frame put has been encoded, else 0
  int32_t frames;      // frames put minus the first frame number
  int32_t frame_total; // frame limit minus the first; 0x7fffffff while open
  int32_t frame_rate;  // frames per second x 100
};

class CM2VEnc {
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

  // Closed-caption input (putline21.cpp).
  int PutLine21Data(const uint8_t *data, int length, int form, int64_t time, int64_t step);
  void ClearLine21Data();
  // Reserves the Super Video CD scan offsets in every I picture of the
  // sequences started from now on: -1 unless open.
  int SetScanOffsetUserData(int on);

  // Owned parts; exposed read-only for tests.
  CVsrc *Source() const { return m_Source; }
  CVdst *Destination() const { return m_Dest; }
  CSQueueT<CM2VFrame *> *FreeQueue() const { return m_FreeQueue; }
  CSQueueT<CM2VFrame *> *ReadyQueue() const { return m_ReadyQueue; }

private:
  void ReleaseAll();
  CVsrc *m_Source = nullptr;
  CVdst *m_Dest = nullptr;
  CSQueueT<CM2VFrame *> *m_FreeQueue = nullptr;
  CSQueueT<CM2VFrame *> *m_ReadyQueue = nullptr;
  CSQueueT<CM2VFrame *> *m_ThirdQueue = nullptr;
  bool m_Open = false;
  bool m_Started = false;
};
