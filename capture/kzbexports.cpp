// The exported KZB_ functions: each checks that the object it needs exists
// and forwards to it.
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/audiocapture.h"
#include "capture/carddetect.h"
#include "capture/channels.h"
#include "capture/dvbtunerctrl.h"
#include "capture/globals.h"
#include "capture/kzb.h"
#include "capture/kzbenc.h"
#include "capture/tunerctrl.h"
#include "platform/settings.h"

namespace {
// The one channel table behind the KZB_ channel functions, built empty on first use. It is
// returned by reference, so a caller replaces the whole table by assigning to the result; an index
// handed out earlier then refers to the new contents.
std::vector<TunerChannel> &Channels() {
  static std::vector<TunerChannel> t;
  return t;
}

// DVB functions reach the controller only on DVB project types.
bool DvbProject() {
  // Types 5 and 7 qualify in whatever mode the tuner was opened, type 6 only in modes 3 and 4:
  // type 6 opened in mode 1 gives false. A true result also guarantees that k.dvb is set, and the
  // callers below dereference it on that ground.
  const t_KzbState &k = Kzb();
  const uint32_t pt = ReadCardRecord(&k.card).ProjectType;
  return k.dvb && (pt == 5 || pt == 7 || (pt == 6 && (k.mode == 3 || k.mode == 4)));
}

// Tries /dev/video0 to /dev/video9 in ascending order, then the unnumbered node. The first node
// that yields a controller wins, so with several usable cards the lowest number is taken. Null
// means that none did.
CTVTunerCtrl *FindV4L2Controller(const DriverID *card) {
  char node[32];
  for (int i = 0; i < 10; ++i) {
    std::snprintf(node, sizeof node, "/dev/video%d", i);
    if (CTVTunerCtrl *c = CreateV4L2TunerCtrl(node, card)) return c;
  }
  return CreateV4L2TunerCtrl("/dev/video", card);
}

// The order matters. The encoder goes first, because it was given k.audio and its recorder removes
// its frame callback through k.tuner while stopping. The callback is removed before the tuner is
// deleted. Country, input type and host keep their values.
void ReleaseAll() {
  t_KzbState &k = Kzb();
  if (k.encoder) {
    k.encoder->Close();
    delete k.encoder;
    k.encoder = nullptr;
  }
  if (k.tuner) k.tuner->UninstallCallBackFunction(0);
  delete k.audio;
  k.audio = nullptr;
  delete k.tuner;
  k.tuner = nullptr;
  if (k.dvb && ReleaseDVBTunerCtrl) ReleaseDVBTunerCtrl(k.dvb);
  k.dvb = nullptr;
  k.tuner_uses = 0;
  k.mode = -1;
  WriteCardRecord(&k.card, DriverID());
  Channels().clear();
  k.current_channel = -1;
}
} // namespace

// The single state object shared by the exported functions and the software recorder, created at
// the first call.
t_KzbState &Kzb() {
  static t_KzbState s;
  return s;
}

extern "C" {

// The first open creates a controller; later ones share it and only raise the count. Their mode is
// range-checked but not applied: opening in mode 1 and then in mode 3 returns 0 with k.mode still
// 1 and a count of 2.
int KZB_OpenTuner(void *host, int mode) {
  t_KzbState &k = Kzb();
  if (mode < 0 || mode > 4) return -1;
  if (k.tuner || k.dvb) {
    if (k.tuner_uses == 0xffff) return -1;
    ++k.tuner_uses;
    k.host = host;
    return 0;
  }
  // The card's PCI ids pick the DVB controller; no table gives the project
  // type of a PCI or USB card, so an analog card keeps project type 0, a
  // raw-frame Video4Linux 2 grabber. Only a DVB card answers in the DVB
  // modes: its record carries a DVB project type, so that the DVB functions
  // reach its controller. The record is built whole before it is published,
  // since a controller may already be reading it.
  DriverID card = {};
  DetectPciCard(&card);
  card.Mode = uint32_t(mode);
  if (mode == 3 || mode == 4) card.ProjectType = 5;
  // Both kinds of controller are handed a pointer to this record, so it has to be filled in before
  // either is created.
  WriteCardRecord(&k.card, card);
  k.host = host;
  k.mode = mode;
  if (mode == 3 || mode == 4) {
    k.dvb = CreateDVBTunerCtrl ? CreateDVBTunerCtrl(host, &k.card) : nullptr;
    if (!k.dvb) {
      std::fprintf(stderr, "Error: Can't create tuner controller, please confirm the build and "
                           "the driver!\n");
      // With k.tuner and k.dvb both null, the next open runs the detection again instead of taking
      // the sharing path.
      k.mode = -1;
      return -1;
    }
    k.tuner_uses = 1;
    return 0;
  }
  if (mode == 0) {
    // FM radio controllers are not part of this build.
    std::fprintf(stderr, "Error: Can't create tuner controller, please confirm the build and "
                         "the driver!\n");
    k.mode = -1;
    return -1;
  }
  k.tuner = FindV4L2Controller(&k.card);
  if (!k.tuner) {
    std::fprintf(stderr, "Error: Can't create tuner controller, please confirm the build and the "
                         "driver!\n");
    k.mode = -1;
    return -1;
  }
  // Only this analog path creates the audio capture, so in the DVB modes the audio functions below
  // return -1.
  k.audio = new CTVAudioCapture;
  k.tuner_uses = 1;
  k.country = 44;
  k.input_type = 0;
  Channels() = BuildChannelTable(k.country, k.input_type);
  return 0;
}

// Each successful open needs its own close; after three opens, the first two closes only lower the
// count and the third releases everything.
int KZB_CloseTuner(void) {
  t_KzbState &k = Kzb();
  if (!k.tuner && !k.dvb) return -1;
  if (--k.tuner_uses > 0) return 0;
  // Has to come before ReleaseAll, which clears both the controller and the mode that selects the
  // setting's name.
  if (k.dvb && (k.mode == 3 || k.mode == 4))
    SaveDWORDSetting(k.mode == 3 ? "TamrickLastChannel" : "TamrickRadioLastChannel",
                     k.dvb->GetCurrentChannel());
  ReleaseAll();
  return 0;
}

int KZB_GetDriverID(DriverID *out) {
  if (!out) return -1;
  *out = ReadCardRecord(&Kzb().card);
  return 0;
}

// Works without an open tuner, but opening an analog one sets the country back to 44. The table is
// rebuilt, so the old channel index no longer means anything and is dropped.
int KZB_SetCountryCode(int country) {
  t_KzbState &k = Kzb();
  if (country <= 0 || country > 9999) return -1;
  k.country = country;
  Channels() = BuildChannelTable(country, k.input_type);
  k.current_channel = -1;
  if (k.tuner) k.tuner->SetVideoStandard(CountryStandard(country));
  return 0;
}

int KZB_GetCountryCode(void) { return Kzb().country; }

int KZB_SetTVInputType(int type) {
  t_KzbState &k = Kzb();
  if (type != 0 && type != 1) return -1;
  k.input_type = type;
  Channels() = BuildChannelTable(k.country, type);
  k.current_channel = -1;
  return 0;
}

int KZB_GetChannelCount(void) { return int(Channels().size()); }

int KZB_GetChannelInfo(int index, TunerChannel *out) {
  if (!out || index < 0 || size_t(index) >= Channels().size()) return -1;
  *out = Channels()[size_t(index)];
  return 0;
}

int KZB_SelectChannel(int index) {
  t_KzbState &k = Kzb();
  if (!k.tuner) return -1;
  if (index < 0 || size_t(index) >= Channels().size()) return -1;
  const TunerChannel &c = Channels()[size_t(index)];
  // The offset is held within 2500 either way: an offset of 4000 on a frequency of 1000000 tunes
  // to 1002500. The current channel changes only once the tuner has accepted the frequency.
  int fine = c.FineOffset < -2500 ? -2500 : c.FineOffset > 2500 ? 2500 : c.FineOffset;
  if (k.tuner->SetFrequency(uint32_t(int64_t(c.Frequency) + fine)) != 0) return -1;
  k.current_channel = index;
  return 0;
}

int KZB_GetCurrentChannel(void) { return Kzb().current_channel; }

int KZB_SetVideoInput(int input) {
  t_KzbState &k = Kzb();
  return k.tuner ? k.tuner->SetVideoInput(input) : -1;
}

int KZB_SetVideoStandard(int standard) {
  t_KzbState &k = Kzb();
  return k.tuner ? k.tuner->SetVideoStandard(standard) : -1;
}

// CSwRecorder::Starter installs its frame callback here with kind 0, and a nonzero result makes
// that recording fail. An analog tuner takes precedence, and its own result is passed on.
int KZB_InstallTunerCallBackFunction(TunerCallBackFunction cb, void *context, int kind) {
  t_KzbState &k = Kzb();
  if (k.tuner) return k.tuner->InstallCallBackFunction(cb, context, kind);
  if (DvbProject()) {
    k.dvb->InstallCallBackFunction(cb, context, kind);
    return 0;
  }
  return -1;
}

int KZB_UninstallTunerCallBackFunction(int kind) {
  t_KzbState &k = Kzb();
  if (k.tuner) return k.tuner->UninstallCallBackFunction(kind);
  if (DvbProject()) {
    k.dvb->UninstallCallBackFunction(kind);
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------- audio

int KZB_SetAudioSampleRate(int rate) {
  CTVAudioCapture *a = Kzb().audio;
  return a ? a->SetSampleRate(rate) : -1;
}

int KZB_StartCapture(void) {
  CTVAudioCapture *a = Kzb().audio;
  return a ? a->Start() : -1;
}

int KZB_StopCapture(void) {
  CTVAudioCapture *a = Kzb().audio;
  return a ? a->Stop() : -1;
}

int KZB_ReadAudioData(uint8_t *buffer, int length) {
  CTVAudioCapture *a = Kzb().audio;
  // The 2000 is tied to CSwAudioRecorder::Loop, which adds 2000 to its idle count for each read
  // that returns 0 and gives up at 4000, so after two empty reads in a row. Change both together.
  return a ? a->Read(buffer, length, 2000) : -1;
}

// -------------------------------------------------------------- encoder

int KZB_Open(void) {
  t_KzbState &k = Kzb();
  if (!k.tuner || !k.tuner->DeliversRawFrames()) return -1;
  // An encoder that is already open counts as success and is kept. Opens are not counted here, so
  // a single KZB_Close ends it.
  if (k.encoder) return 0;
  // The video standard is read once, at this point; a later KZB_SetVideoStandard goes to the tuner
  // alone.
  CKZBEnc *e = new CKZBEnc(k.audio, k.tuner->GetVideoStandard());
  if (e->Open() != 0) {
    delete e;
    return -1;
  }
  k.encoder = e;
  return 0;
}

int KZB_SetProperty(int id, int value) {
  CKZBEnc_Base *e = Kzb().encoder;
  return e ? e->SetProperty(id, value) : -1;
}

int KZB_GetProperty(int id, int *value) {
  CKZBEnc_Base *e = Kzb().encoder;
  return e ? e->GetProperty(id, value) : -1;
}

int KZB_StartEncode(void) {
  CKZBEnc_Base *e = Kzb().encoder;
  return e ? e->Start() : -1;
}

int KZB_Record(uint8_t *buffer, int length) {
  CKZBEnc_Base *e = Kzb().encoder;
  return e ? e->Read(buffer, length) : -1;
}

int KZB_StopEncode(void) {
  CKZBEnc_Base *e = Kzb().encoder;
  return e ? e->Stop() : -1;
}

int KZB_Close(void) {
  t_KzbState &k = Kzb();
  if (!k.encoder) return -1;
  k.encoder->Close();
  delete k.encoder;
  // Cleared so that ReleaseAll does not delete the encoder a second time; another KZB_Close then
  // returns -1.
  k.encoder = nullptr;
  return 0;
}

// ------------------------------------------------------------------ DVB

int KZB_SetDVBChannel(int mode, DVBChannelInfo *out, int index) {
  // Answers 0 here, where the other DVB calls below report KZB_E_UNSUPPORTED.
  if (!DvbProject()) return 0;
  return Kzb().dvb->SetChannel(mode, out, index);
}

int KZB_ScanChannel(int mode, int country) {
  if (!DvbProject()) return KZB_E_UNSUPPORTED;
  CDVBTunerCtrl *d = Kzb().dvb;
  // In this call mode 3 stops a running scan, and other values start one.
  if (mode == 3) return d->StopScan();
  // A new scan resets both remembered channels, the same settings that the last KZB_CloseTuner
  // writes in modes 3 and 4.
  SaveDWORDSetting("TamrickLastChannel", 0);
  SaveDWORDSetting("TamrickRadioLastChannel", 0);
  if (country <= 0) country = int(LoadDWORDSetting("TamrickTunerCountry", 886));
  return d->ScanChannel(country);
}

int KZB_Get_Audio_Status(DVBAudioStatus *out) {
  return DvbProject() ? Kzb().dvb->GetAudioStatus(out) : KZB_E_UNSUPPORTED;
}

int KZB_Get_Audio_PID(DVBAudioSelection *out, int index) {
  return DvbProject() ? Kzb().dvb->GetAudioPID(out, index) : KZB_E_UNSUPPORTED;
}

int KZB_ReadTVMPEGData(uint8_t *buffer, int length) {
  return DvbProject() ? Kzb().dvb->ReadTSData(buffer, length) : KZB_E_UNSUPPORTED;
}

int KZB_DVB_Pause_Grab_Get(int mode) {
  if (!DvbProject()) return KZB_E_UNSUPPORTED;
  // Folds the controller's result to two values: 5 becomes 0 and -7 becomes -1.
  return Kzb().dvb->PauseGrab(mode) < 0 ? -1 : 0;
}

int KZB_DVB_continue_Grab_Get(void) {
  if (!DvbProject()) return KZB_E_UNSUPPORTED;
  return Kzb().dvb->ContinueGrab() < 0 ? -1 : 0;
}

int KZB_Get_DVB_Channel_status(uint32_t *count, uint32_t *current) {
  return DvbProject() ? Kzb().dvb->GetChannelStatus(count, current) : KZB_E_UNSUPPORTED;
}

int KZB_TunerGet(int mode, int property, void *out, int a, int b, int c, int d) {
  // The mode is checked before the card, so mode 2 gives -2 even when no DVB controller is open.
  // It is not compared with the mode the tuner was opened in.
  if (mode != 3 && mode != 4) return -2;
  if (!DvbProject()) return KZB_E_UNSUPPORTED;
  return Kzb().dvb->TunerGet(mode, property, out, a, b, c, d);
}

int KZB_TunerSet(int mode, int property, int a, int b, int c, int d) {
  if (mode != 3 && mode != 4) return -2;
  if (!DvbProject()) return KZB_E_UNSUPPORTED;
  return Kzb().dvb->TunerSet(mode, property, a, b, c, d);
}

} // extern "C"
