// Integer-SSE variants of the YUV input conversions (same bytes as MMX).
#include "videoenc/conv_yuv_simd.h"
#include "videoenc/kernels.h"

M2V_DEFINE_YUV_VARIANT(isse)
