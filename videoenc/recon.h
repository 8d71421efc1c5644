#pragma once
// Kernels that move samples between picture planes (or a macroblock
// prediction buffer) and 8x8 blocks of 16-bit values: SubPrediction,
// AddPrediction, LoadIntraBlock and StoreIntraBlock, each as _plain and _mmx
// (declared with the dispatch table).
#include "videoenc/kernels.h"
