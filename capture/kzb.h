#pragma once
/*
 * libbrastel host interface: the KZB_ functions and the records that cross
 * the library boundary. A host includes this header alone and links
 * libbrastel.so (pkg-config --cflags --libs brastel).
 *
 * Results: 0 (or a count) for success, -1 for failure; 0x80000001 for an
 * operation that is not implemented, 0x80000008 for one that the current
 * mode or card does not support.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KZB_API __attribute__((visibility("default")))
#else
#define KZB_API
#endif

#define KZB_E_NOTIMPL ((int)0x80000001)
#define KZB_E_UNSUPPORTED ((int)0x80000008)

/* Modes of KZB_OpenTuner. */
enum {
  KZB_MODE_RADIO = 0,
  KZB_MODE_TV = 1,
  KZB_MODE_TV_ANALOG = 2, /* opens the analog side of a hybrid card */
  KZB_MODE_DVB_TV = 3,
  KZB_MODE_DVB_RADIO = 4
};

/* The card record: six 32-bit words. */
typedef struct DriverID {
  uint32_t VendorID;
  uint32_t DeviceID;
  uint32_t SubVendorID;
  uint32_t SubDeviceID;
  uint32_t ProjectType;
  uint32_t Mode;
} DriverID;

/* One analog channel: 28 bytes. */
typedef struct TunerChannel {
  char Name[20];
  uint32_t Frequency; /* video carrier, kHz */
  int16_t FineOffset; /* -2500..2500 */
  uint16_t Flags;
} TunerChannel;

/* A delivered picture, as a frame callback receives it. */
typedef struct TunerFrame {
  const uint8_t *Data; /* packed 4:2:2, Y0 U Y1 V */
  int32_t Width;
  int32_t Height;
  int32_t Pitch;      /* bytes per row */
  int32_t Format;     /* 2: YUY2 */
  uint32_t Sequence;  /* the driver's frame counter */
  int64_t Timestamp;  /* microseconds of the monotonic clock */
} TunerFrame;

/* Called once for each delivered frame with the installed context and a
 * TunerFrame; on the controller's delivery thread. */
typedef void (*TunerCallBackFunction)(void *context, void *frame);

/* Records of the DVB functions (little-endian, byte offsets fixed). */
typedef struct DVBChannelInfo {
  uint8_t VideoType;
  uint8_t pad0;
  uint16_t VideoPID;
  uint8_t AudioType;
  uint8_t pad1;
  uint16_t AudioPID;
  uint32_t ChannelNumber;
  uint32_t FreeCA;
  char ServiceName[256];
  char ProviderName[256];
} DVBChannelInfo;

/* A service, as the scan and channel messages hand it to the host (which
 * frees it with the global operator delete). */
typedef struct DVBServiceInfo {
  uint32_t ChannelNumber;
  char ServiceName[256];
  uint32_t FreeCA;
  char ProviderName[256];
  uint8_t IsTV; /* 1 TV, 0 radio */
  uint8_t pad[3];
} DVBServiceInfo;

/* Host messages of the DVB controllers (through PostMessageENG). */
#define TUNER_MSG_DVB_SCAN 0x801b
#define TUNER_MSG_DVB_CHANNEL_INFO 0x801f
#define TUNER_MSG_DVB_LIST_MISSING 0x804e
#define TUNER_MSG_DVB_SIGNAL_LOST 0x8050

typedef struct DVBAudioStatus {
  uint32_t Count;
  struct {
    char Language[4];
    uint8_t reserved[4];
  } Stream[32];
} DVBAudioStatus;

typedef struct DVBAudioSelection {
  uint8_t AudioType;
  uint8_t pad;
  uint16_t AudioPID;
} DVBAudioSelection;

/* Encoder properties of KZB_SetProperty / KZB_GetProperty. */
enum {
  KZB_PROP_WIDTH = 3,
  KZB_PROP_HEIGHT = 4,
  KZB_PROP_FRAME_RATE_CODE = 5, /* 3: 25 frames/s, 4: 29.97 */
  KZB_PROP_MPEG2 = 8,           /* 0 MPEG-1 video, 1 MPEG-2 */
  KZB_PROP_BIT_RATE = 9,        /* kbit/s of 1000 bit/s */
  KZB_PROP_MAX_BIT_RATE = 0x11, /* kbit/s; 0: constant rate */
  KZB_PROP_VBV_BUFFER_SIZE = 0x13, /* 16 kbit units */
  KZB_PROP_GOP_SIZE = 0x0b,
  KZB_PROP_AUDIO_LAYER = 0x101,
  KZB_PROP_AUDIO_BIT_RATE_INDEX = 0x102,
  KZB_PROP_AUDIO_SAMPLING_RATE = 0x103,
  KZB_PROP_MUX_TYPE = 0x203, /* 0 MPEG-1, 1 MPEG-2 PS, 2 VCD, 3 SVCD, 4 DVD */
  /* Read-only accounts of a recording. */
  KZB_PROP_DROPPED_PACKS = 0x300, /* packs lost because the host read too slowly */
  KZB_PROP_BYTES_DELIVERED = 0x301,
  KZB_PROP_FRAMES_ENCODED = 0x302,
  KZB_PROP_RECORDING = 0x303, /* 1 while the recording runs, 0 once it ended */
  KZB_PROP_PACK_SIZE = 0x304,
  KZB_PROP_FRAMES_LOST = 0x305, /* frames the capture had to skip */
  /* sample frames of sound the capture lost (the sound device's overruns,
   * or a reader too slow for its ring), each replaced by silence */
  KZB_PROP_SOUND_LOST = 0x306,
  /* 0: record until KZB_StopEncode; else end by itself after this many frames. */
  KZB_PROP_FRAME_LIMIT = 0x310
};

/* Tuner */
KZB_API int KZB_OpenTuner(void *host, int mode);
KZB_API int KZB_CloseTuner(void);
KZB_API int KZB_GetDriverID(DriverID *out);
KZB_API int KZB_SetCountryCode(int country);
KZB_API int KZB_GetCountryCode(void);
KZB_API int KZB_SetTVInputType(int type); /* 0 antenna, 1 cable */
KZB_API int KZB_GetChannelCount(void);
KZB_API int KZB_GetChannelInfo(int index, TunerChannel *out);
KZB_API int KZB_SelectChannel(int index);
KZB_API int KZB_GetCurrentChannel(void);
KZB_API int KZB_SetVideoInput(int input);
KZB_API int KZB_SetVideoStandard(int standard); /* 0 PAL/SECAM 625 lines, 1 NTSC 525 */
KZB_API int KZB_InstallTunerCallBackFunction(TunerCallBackFunction cb, void *context, int kind);
KZB_API int KZB_UninstallTunerCallBackFunction(int kind);

/* Audio capture */
KZB_API int KZB_SetAudioSampleRate(int rate);
KZB_API int KZB_StartCapture(void);
KZB_API int KZB_StopCapture(void);
/* Copies up to length bytes of 16-bit stereo PCM; waits up to 2 s for any. */
KZB_API int KZB_ReadAudioData(uint8_t *buffer, int length);

/* Encoder */
KZB_API int KZB_Open(void);
KZB_API int KZB_SetProperty(int id, int value);
KZB_API int KZB_GetProperty(int id, int *value);
KZB_API int KZB_StartEncode(void);
/* Copies whole packs, as many as fit in length; waits while none is ready and
 * returns 0 once the recording has ended and everything was read. -1 when
 * length cannot hold one pack. */
KZB_API int KZB_Record(uint8_t *buffer, int length);
KZB_API int KZB_StopEncode(void);
KZB_API int KZB_Close(void);

/* DVB */
KZB_API int KZB_SetDVBChannel(int mode, DVBChannelInfo *out, int index);
KZB_API int KZB_ScanChannel(int mode, int country);
KZB_API int KZB_Get_Audio_Status(DVBAudioStatus *out);
KZB_API int KZB_Get_Audio_PID(DVBAudioSelection *out, int index);
KZB_API int KZB_ReadTVMPEGData(uint8_t *buffer, int length);
KZB_API int KZB_DVB_Pause_Grab_Get(int mode);
KZB_API int KZB_DVB_continue_Grab_Get(void);
KZB_API int KZB_Get_DVB_Channel_status(uint32_t *count, uint32_t *current);
KZB_API int KZB_TunerGet(int mode, int property, void *out, int a, int b, int c, int d);
KZB_API int KZB_TunerSet(int mode, int property, int a, int b, int c, int d);

#ifdef __cplusplus
}
#endif
