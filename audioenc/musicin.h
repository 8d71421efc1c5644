#pragma once
// Internal view of the audio front's state, shared with the tag writer.
#include "audioenc/mpega.h"

// True while the encoder is open.
bool mpega_front_is_open();
// Bytes held from an incomplete PCM frame (for tests).
unsigned mpega_front_pending();
