/*
 * Recognises elementary streams from their first bytes and judges whether a multiplexer type can
 * carry them. ClassifyEs tells the kind of input from its start codes or sync bytes and falls back
 * on the audio probe. ProbeVideoEs and ProbeAudioEs fill records from the headers they parse, and
 * CheckInputsForType weighs those records against the type's limits. The functions share no state;
 * they work only on the buffer or records passed in.
 */
#include "mpegsys/esprobe.h"

#include "mpegsys/GMIwriters.h"

#include <cstdio>

namespace {

// Reads bits from the most significant end. Past the end of the buffer it delivers zeros while the
// position keeps counting, so a short buffer is never overrun.
class Bits {
public:
  Bits(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  uint32_t Get(int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; ++i) {
      uint32_t bit = 0;
      if ((pos_ >> 3) < n_) bit = (p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
      v = (v << 1) | bit;
      ++pos_;
    }
    return v;
  }
  bool Ok() const { return (pos_ + 7) / 8 <= n_; }

private:
  const uint8_t *p_;
  size_t n_;
  size_t pos_ = 0;
};

double RateOfCode(uint32_t code) {
  static const double kRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                                   60000.0 / 1001, 60};
  return code < 9 ? kRates[code] : 0;
}

bool IsCode(const uint8_t *p, size_t i, size_t n) {
  return i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1;
}

// Size of the MPEG-1 audio frame whose header is at p, 0 when p holds none.
size_t AudioFrameAt(const uint8_t *p, size_t n, t_AudioProbe *out) {
  if (n < 4 || p[0] != 0xFF || (p[1] & 0xF8) != 0xF8) return 0; // sync and ID 1
  const uint32_t layer_code = (p[1] >> 1) & 3;
  const uint32_t br_index = p[2] >> 4;
  const uint32_t sr_index = (p[2] >> 2) & 3;
  // These codes give no usable size: a reserved layer, free format (rate index 0), a forbidden
  // rate and a reserved sampling rate. The check also keeps the table lookups below within bounds.
  if (layer_code == 0 || br_index == 0 || br_index == 15 || sr_index == 3) return 0;
  static const uint32_t kRates[3][16] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
  static const uint32_t kSampling[3] = {44100, 48000, 32000};
  const uint32_t layer = 4 - layer_code;
  const uint32_t kbit = kRates[layer - 1][br_index];
  const uint32_t sr = kSampling[sr_index];
  const uint32_t pad = (p[2] >> 1) & 1;
  // Layer 1 counts in 4-byte slots, so its padding adds 4 bytes; the other layers pad by one.
  // Layer 2 at 192 kbit/s and 48 kHz gives 144 * 192000 / 48000 = 576 bytes.
  size_t size = layer == 1 ? (12 * kbit * 1000 / sr + pad) * 4 : 144 * kbit * 1000 / sr + pad;
  if (out) {
    out->layer = layer;
    out->sampling_rate = sr;
    out->bit_rate = kbit * 1000;
    out->channels = (p[3] >> 6) == 3 ? 1 : 2;
  }
  return size;
}

} // namespace

const char *EsKindName(EsKind k) {
  switch (k) {
  case ES_EMPTY: return "empty";
  case ES_MPEG_VIDEO: return "MPEG video";
  case ES_MPEG_AUDIO: return "MPEG audio";
  case ES_PROGRAM: return "an MPEG program or system stream";
  case ES_TRANSPORT: return "an MPEG transport stream";
  default: return "not an MPEG elementary stream";
  }
}

EsKind ClassifyEs(const uint8_t *p, size_t n) {
  if (n == 0) return ES_EMPTY;
  // Two sync bytes one packet apart are required, as a single 0x47 could be chance.
  if (n >= 189 && p[0] == 0x47 && p[188] == 0x47) return ES_TRANSPORT;
  size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  // i is the first nonzero byte, so a start code needs at least two zeros before it and a 1 there.
  // The length test keeps the code byte inside the buffer and fails for input that is all zeros.
  if (i >= 2 && i - 2 + 4 <= n && p[i] == 1) {
    const uint8_t code = i + 1 < n ? p[i + 1] : 0;
    if (code == 0xBA) return ES_PROGRAM;
    if (code == 0xB3) return ES_MPEG_VIDEO;
  }
  t_AudioProbe a;
  if (ProbeAudioEs(p, n, &a)) return ES_MPEG_AUDIO;
  return ES_UNKNOWN;
}

bool ProbeVideoEs(const uint8_t *p, size_t n, t_VideoProbe *out) {
  t_VideoProbe v;
  size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  if (i < 2 || i + 1 >= n || p[i] != 1 || p[i + 1] != 0xB3) return false;
  // Steps back over the two zeros that belong to the start code.
  i -= 2;
  if (n - i < 12) return false;
  Bits b(p + i + 4, n - i - 4);
  v.width = b.Get(12);
  v.height = b.Get(12);
  b.Get(4);
  v.frame_rate_code = b.Get(4);
  uint32_t rate_value = b.Get(18);
  if (v.width == 0 || v.height == 0 || RateOfCode(v.frame_rate_code) == 0) return false;
  v.frame_rate = RateOfCode(v.frame_rate_code);
  uint32_t rate_ext = 0;
  uint32_t pictures = 0;
  bool extension_seen = false;
  for (size_t k = i + 4; k + 4 <= n; ++k) {
    if (!IsCode(p, k, n)) continue;
    const uint8_t c = p[k + 3];
    // Identifier 1 marks the sequence extension, whose presence makes the stream MPEG-2. Only the
    // first one counts.
    if (c == 0xB5 && !extension_seen && k + 10 <= n && (p[k + 4] >> 4) == 1) {
      Bits e(p + k + 4, n - k - 4);
      // Skips identifier, profile and level, progressive flag, chroma format and the two size
      // extensions to reach the bit rate extension.
      e.Get(4 + 8 + 1 + 2 + 2 + 2);
      rate_ext = e.Get(12);
      v.mpeg2 = true;
      extension_seen = true;
    } else if (c == 0xB8) {
      // A group header closes the count of the pictures before it; the last group is counted after
      // the loop.
      if (pictures > v.longest_gop) v.longest_gop = pictures;
      pictures = 0;
    } else if (c == 0x00) {
      ++pictures;
    }
    // Together with the loop's own step this passes the whole 4-byte start code.
    k += 3;
  }
  if (pictures > v.longest_gop) v.longest_gop = pictures;
  // The extension supplies the 12 bits above the header's 18, in units of 400 bit/s: 15000 means
  // 6,000,000 bit/s. The all-ones value in MPEG-1 means variable rate and becomes 0, as does a
  // result too large for 32 bits.
  const uint64_t value = (uint64_t(rate_ext) << 18) | rate_value;
  v.bit_rate = (!v.mpeg2 && rate_value == 0x3FFFF) ? 0 : uint32_t(value * 400 > 0xFFFFFFFFull
                                                                      ? 0
                                                                      : value * 400);
  if (out) *out = v;
  return true;
}

bool ProbeAudioEs(const uint8_t *p, size_t n, t_AudioProbe *out) {
  size_t i = 0;
  if (n >= 10 && p[0] == 'I' && p[1] == 'D' && p[2] == '3') {
    // The tag size has 7 bits per byte, so 0, 0, 2, 1 means 257. The 10-byte header, and a footer
    // if flagged, are not included in it.
    const size_t tag = (size_t(p[6] & 0x7F) << 21) | (size_t(p[7] & 0x7F) << 14) |
                       (size_t(p[8] & 0x7F) << 7) | size_t(p[9] & 0x7F);
    i = 10 + tag + ((p[5] & 0x10) ? 10 : 0);
  }
  // The first frame may follow a few bytes of something else; three frames
  // in a row (or up to the end) make it audio.
  const size_t search_end = i + 8192 < n ? i + 8192 : n;
  for (size_t s = i; s + 4 <= search_end; ++s) {
    t_AudioProbe a;
    size_t at = s, frames = 0;
    while (frames < 3) {
      t_AudioProbe f;
      const size_t size = AudioFrameAt(p + at, n - at, &f);
      // Layer and sampling rate have to match the first frame, which weeds out chance sync
      // patterns; the bit rate may change.
      if (size == 0 || (frames > 0 && (f.layer != a.layer || f.sampling_rate != a.sampling_rate)))
        break;
      if (frames == 0) a = f;
      ++frames;
      at += size;
      if (at >= n) break;
    }
    // The third frame may be cut off by the end of the buffer, but fewer than three count only
    // when the last ends exactly there.
    if (frames >= 3 || (frames >= 1 && at == n)) {
      a.first_frame = s;
      if (out) *out = a;
      return true;
    }
  }
  return false;
}

// Frame rates outside the 25 frames/s window, including 24 and an unknown 0, get the limit of 18.
uint32_t MaxGopPictures(int type, double frame_rate) {
  if (type != GMI_TYPE_DVD) return 0;
  // DVD-Video: at most 15 pictures at 25 frames/s and 18 at the 30 frames/s
  // family (36 fields).
  return frame_rate > 0 && frame_rate < 26 && frame_rate > 24.5 ? 15 : 18;
}

// Returns the first fault found, so later checks may rely on the earlier ones. A null a means
// there is no audio.
std::string CheckInputsForType(int type, const t_VideoProbe &v, const t_AudioProbe *a) {
  char msg[256];
  const t_MuxTypeInfo *t = GetMuxTypeInfo(type);
  if (!t) {
    std::snprintf(msg, sizeof msg, "there is no multiplexer type %d", type);
    return msg;
  }
  if (type == GMI_TYPE_DVD && a && a->sampling_rate != 48000) {
    std::snprintf(msg, sizeof msg,
                  "DVD-Video (type 4) carries 48 kHz MPEG audio only; the audio is %u Hz",
                  a->sampling_rate);
    return msg;
  }
  const uint32_t max_gop = MaxGopPictures(type, v.frame_rate);
  if (max_gop && v.longest_gop > max_gop) {
    std::snprintf(msg, sizeof msg,
                  "DVD-Video (type 4) allows at most %u pictures in a group of pictures at "
                  "%.3f frames/s; the video has a group of %u or more",
                  max_gop, v.frame_rate, v.longest_gop);
    return msg;
  }
  // Summed in 64 bits so that large rates cannot wrap. An unknown video rate of 0 adds nothing
  // here or to the pack count below.
  const uint64_t total = uint64_t(v.bit_rate) + (a ? a->bit_rate : 0);
  if (total > t->bit_rate) {
    std::snprintf(msg, sizeof msg,
                  "video at %u kbit/s and audio at %u kbit/s need more than the %u kbit/s that "
                  "type %d carries",
                  v.bit_rate / 1000, a ? a->bit_rate / 1000 : 0, t->bit_rate / 1000, type);
    return msg;
  }
  // The channel also carries the pack and packet headers (and on a VCD the
  // zero tail of every audio pack, on a DVD about two navigation packs a
  // second): the packs the streams need each second must fit the packs the
  // channel sends.
  const double pack = t->pack_size;
  const double pack_header = t->mpeg1 ? 12 : 14;
  // Bytes of video left in a pack after its headers, taking packets without time stamps; audio
  // packets below are taken with a PTS.
  const double vpay = pack - pack_header - GetPESHeaderSize(0xE0, 0, 0, type, 0);
  double need = double(v.bit_rate) / 8 / vpay;
  if (a) {
    const double apay = pack - pack_header - GetPESHeaderSize(0xC0, 0, 2, type, 0) - t->audio_tail;
    need += double(a->bit_rate) / 8 / apay;
  }
  if (type == GMI_TYPE_DVD) need += 2.5;
  // Divides by the sector size, not the pack size, because that is the channel time a pack uses:
  // 10,080,000 bit/s with 2048-byte sectors gives 615.2 packs a second.
  const double have = double(t->bit_rate) / 8 / t->sector_size;
  if (need > have) {
    std::snprintf(msg, sizeof msg,
                  "video at %u kbit/s and audio at %u kbit/s need %.1f packs a second with their "
                  "headers; type %d carries %.1f",
                  v.bit_rate / 1000, a ? a->bit_rate / 1000 : 0, need, type, have);
    return msg;
  }
  return std::string();
}
