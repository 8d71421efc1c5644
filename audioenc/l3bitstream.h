#pragma once
// Writes encoded Layer III frames: header, side information, scalefactors
// and Huffman-coded spectrum, laid out by the frame assembly.
#include <cstdint>

#include "audioenc/common.h"
#include "audioenc/l3types.h"

// Writes one frame; on return side->main_data_begin holds the back pointer
// for the next frame. Returns false when the side information breaks the
// layout contract (a fault of the rate loop, never of the audio).
bool III_format_bitstream(int32_t bitsPerFrame, const frame_params *fr,
                          const uint32_t ix[2][2][576], III_side_info_t *side,
                          const III_scalefac_t *sf, bit_stream_struc *bs,
                          const int32_t signs[2][2][576]);
// Writes what the formatter still holds through bs, to the end of the last
// frame, and returns to idle.
void III_flush_bitstream(bit_stream_struc *bs);
// Forgets any queued frames (encoder initialisation).
void III_reset_bitstream();

// Bits the loops counted in granules beyond what the writer wrote there
// (filled with stuffing), since the last reset; 0 when the counts agree.
int64_t III_stuffed_bits();

// Huffman bits of one granule channel's spectrum exactly as the writer
// codes them (for tests of the bit counter).
int32_t III_huffman_bits_written(const uint32_t ix[576], const int32_t sign[576], const gr_info *gi);
