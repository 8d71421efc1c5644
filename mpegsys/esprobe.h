#pragma once
// Looks at the start of an elementary stream before it is multiplexed, so
// that a host can refuse input the multiplexer cannot carry with a message
// that names the fault, instead of writing a broken stream.
#include <cstddef>
#include <cstdint>
#include <string>

// What the start of an input looks like.
enum EsKind : int {
  ES_EMPTY = 0,
  ES_UNKNOWN,       // nothing this system knows
  ES_MPEG_VIDEO,    // starts with a sequence header
  ES_MPEG_AUDIO,    // two MPEG audio frame headers in a row
  ES_PROGRAM,       // a program or system stream (pack headers)
  ES_TRANSPORT,     // 188-byte packets with sync bytes
};

struct t_VideoProbe {
  bool mpeg2 = false;
  uint32_t width = 0, height = 0;
  uint32_t frame_rate_code = 0;
  double frame_rate = 0;
  uint32_t bit_rate = 0; // bit/s; 0 unknown or variable
  // Largest number of pictures seen in one group of pictures within the
  // bytes looked at (a group that is not closed there counts up to its end).
  uint32_t longest_gop = 0;
};

struct t_AudioProbe {
  uint32_t layer = 0;        // 1, 2 or 3
  uint32_t sampling_rate = 0; // Hz
  uint32_t bit_rate = 0;     // bit/s
  uint32_t channels = 0;
  size_t first_frame = 0;    // offset of the first frame (after any ID3v2 tag)
};

const char *EsKindName(EsKind k);
EsKind ClassifyEs(const uint8_t *p, size_t n);
// True when the bytes begin (after leading zero bytes) with an MPEG video
// sequence header; fills *out from it and from the groups that follow.
bool ProbeVideoEs(const uint8_t *p, size_t n, t_VideoProbe *out);
// True when two MPEG audio frames follow each other at the start (an ID3v2
// tag before them is skipped); fills *out from the first.
bool ProbeAudioEs(const uint8_t *p, size_t n, t_AudioProbe *out);

// The longest group of pictures a multiplexer type allows, in pictures, at
// the given frame rate; 0 for no limit.
uint32_t MaxGopPictures(int type, double frame_rate);
// Checks a pair of inputs against a multiplexer type. Empty string when they
// fit; otherwise the reason, naming the fault.
std::string CheckInputsForType(int type, const t_VideoProbe &v, const t_AudioProbe *a);
