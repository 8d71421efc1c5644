#pragma once
// The process-wide state of the capture API.
#include "capture/kzb.h"

class CTVTunerCtrl;
class CDVBTunerCtrl;
class CTVAudioCapture;
class CKZBEnc_Base;

struct t_KzbState {
  int mode = -1; // -1 while no tuner is open
  CTVTunerCtrl *tuner = nullptr;
  uint16_t tuner_uses = 0;
  CDVBTunerCtrl *dvb = nullptr;
  CTVAudioCapture *audio = nullptr;
  CKZBEnc_Base *encoder = nullptr;
  DriverID card = {}; // written and read through the card record lock
  void *host = nullptr;
  int country = 0;
  int input_type = 0;
  int current_channel = -1;
};

// The host drives the KZB_ functions from one thread; the state has no lock.
t_KzbState &Kzb();
