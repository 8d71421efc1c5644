// MMX variants of the YUV input conversions.
#include "videoenc/conv_yuv_simd.h"
#include "videoenc/kernels.h"

M2V_DEFINE_YUV_VARIANT(mmx)
