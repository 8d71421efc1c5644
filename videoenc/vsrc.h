/*
 * Accepts raw pictures from the caller and turns them into numbered, time-stamped frames for the
 * encoder. A source is created from its descriptor, given format and size by SetParam, and started
 * with a frame pool whose queues it then uses. Each PutFrame takes a free frame, converts the
 * picture into it and moves it to the ready queue, and Stop ends the stream with marker frames.
 */
#pragma once
// Picture sources: where raw pictures enter the encoder.
#include <cstdint>

#include "mpegsys/SQueueT.h"

class CM2VFrame;

// The value 6 is unassigned, and PutFrame rejects it.
enum {
  M2V_FMT_YV12 = 1,
  M2V_FMT_YUY2 = 2,
  M2V_FMT_UYVY = 3,
  M2V_FMT_VYUY = 4,
  M2V_FMT_RGB24 = 5,
  M2V_FMT_RGB32 = 7,
  M2V_FMT_RGB565 = 8,
  M2V_FMT_RGB555 = 9,
  M2V_FMT_I420 = 10,
};

enum { M2V_SRC_PUTFRAME = 0x10 };

struct t_SourceDesc {
  uint32_t flags;
  uint32_t subtype;
};

class CVsrc {
public:
  CVsrc() = default;
  virtual ~CVsrc() = default;
  virtual int Open(const t_SourceDesc *desc) = 0;
  virtual int Close() = 0;
  virtual int Run(CM2VFrame *pool) = 0;
  virtual int Stop() = 0;
  virtual int PutFrame(const uint8_t *picture, int format, unsigned repeat, int width, int height,
                       int pitch, int64_t time, int64_t step) = 0;
  virtual int Start(CM2VFrame *pool);
  virtual int SetParam(int id, int value);
  virtual int GetParam(int id, uint32_t *value);
  virtual int Convert(uint8_t **planes, const uint8_t *picture) = 0;

protected:
  CSQueueT<CM2VFrame *> *m_FreeQueue = nullptr;
  CSQueueT<CM2VFrame *> *m_ReadyQueue = nullptr;
  int m_Format = 0;
  int m_BlankLines = 0;
  int m_Width = 352;
  int m_Height = 240;
  uint32_t m_FirstFrame = 0;
  uint32_t m_FrameLimit = 0x7fffffff;
  // Rises together with m_NextFrame, but is accessed atomically so that GetParam can report
  // progress.
  uint32_t m_FramesPut = 0;
  uint32_t m_NextFrame = 0;
  // Frame geometry of the pool (set by Start from the committed frames).
  CM2VFrame *m_Pool = nullptr;
};

class CVsrcds : public CVsrc {
public:
  int Open(const t_SourceDesc *desc) override;
  int Close() override;
  int Run(CM2VFrame *pool) override;
  int Stop() override;
  int PutFrame(const uint8_t *picture, int format, unsigned repeat, int width, int height,
               int pitch, int64_t time, int64_t step) override;
  int Start(CM2VFrame *pool) override;
  int Convert(uint8_t **planes, const uint8_t *picture) override;

private:
  CM2VFrame *TakeFreeFrame();
};

CVsrc *CreateVsrc(const t_SourceDesc *desc);
