// Serves the stand-in capture card and sound device to a whole process:
// loaded with LD_PRELOAD (or linked ahead of the C library).
#include "capsim.h"

const simio::Backend &simio::Preloaded() { return capsim::Backend(); }
