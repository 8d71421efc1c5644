/*
 * Accepts PCM in pieces of arbitrary size, cuts it into whole encoder frames and writes the coded
 * frames to the caller's buffer. The calls go in order: mpega_open, optionally mpega_init_wave to
 * fill in the record from a WAVE header, mpega_set_param, repeated mpega_encode, mpega_flush and
 * mpega_close. They share one static encoder record, the configured flag and a buffer of leftover
 * PCM that carries an incomplete frame from one call to the next. Both coding calls derive their
 * frame sizes afresh from the record through arithmetic().
 */
#include "audioenc/musicin.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "audioenc/pipeline.h"
#include "audioenc/wavein.h"

namespace {
// The encoder is one process-wide instance, used from one thread.
int32_t open_flag = 0;
// Count of valid bytes at the start of partial. Between calls it stays below one PCM frame, and
// mpega_encode relies on that when it works out how much to add.
uint32_t pending = 0;
// 4608 bytes is the largest PCM frame arithmetic() yields with 16-bit samples: 1152 samples, two
// channels, two bytes each.
uint8_t partial[4608];
uint8_t silence[4608];
uint8_t wave_header[44];
MPEGA_ENC_USER_T enc;
// Set by a successful mpega_set_param; encoding before it has nothing
// valid to work from.
bool configured = false;

// kbit/s by version code (0 MPEG-2, 1 MPEG-1, 2 MPEG-2.5), layer, index:
// MPEG-2.5 shares the low-sampling-frequency rows.
inline int32_t FrontBitrate(int version_code, int layer, int index) {
  return bitrate_table[version_code == 1 ? 1 : 0][layer - 1][index];
}
// Rows follow the internal version code, not the public one. Only Layer III differs between rows,
// with 576 samples outside MPEG-1.
const int32_t kSamplesPerFrame[3][3] = {{384, 1152, 576}, {384, 1152, 1152}, {384, 1152, 576}};

struct frame_arith {
  int channels;
  int pcm_frame_bytes;
  int max_frame_bytes;
};

// The sizes that follow from the parameter record as mpega_enc_set_param
// left it.
frame_arith arithmetic() {
  frame_arith a;
  a.channels = enc.mode == 3 ? 1 : 2;
  // An out-of-range version or layer falls back to a valid one so that the table index stays in
  // bounds.
  int vc = (enc.version >= 0 && enc.version <= 2) ? enc.version : 1;
  int layer = (enc.layer >= 1 && enc.layer <= 3) ? enc.layer : 2;
  const int samples = kSamplesPerFrame[vc][layer - 1];
  a.pcm_frame_bytes = (enc.sample_bits / 8) * samples * a.channels;
  // A kbit/s is 125 bytes per second, and the division rounds up. For 1152 samples at 128 kbit/s
  // and 44100 Hz this is 18432000 / 44100 = 417.96, so 418 bytes. The product is 64-bit to leave
  // room for large rates.
  const int64_t num = (int64_t)samples * enc.bitrate * 125;
  const int64_t rate = enc.sampling_rate > 0 ? enc.sampling_rate : 1;
  a.max_frame_bytes = (int)((num + rate - 1) / rate);
  if (a.max_frame_bytes < 1)
    a.max_frame_bytes = 1;
  return a;
}

void too_small(int64_t needed) {
  std::printf("\noutput buffer is too samller!!\n%d byte needed at least...",
              (int)(needed > INT_MAX ? INT_MAX : needed));
}

const char *const kModeNames[5] = {"stereo", "joint stereo", "dual channel", "single channel",
                                   "automatic (stereo)"};
const char *const kLayerNames[3] = {"I", "II", "III"};

// "a, b and c" from a list of numbers.
std::string number_list(const int *v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // The last separator is " and ", so three rates read "16, 24 and 32" and a single one stands
    // alone.
    if (i)
      s += i + 1 == n ? " and " : ", ";
    s += std::to_string(v[i]);
  }
  return s;
}

// Names what a refused configuration lacks: the sampling rates of the layer,
// or the bit rates of the mode at the rate.
void explain_refusal(int r, const MPEGA_PARAM_INFO_T *info) {
  // Used directly as an index below, so the layer and mode must already have been range-checked,
  // as mpega_set_param does before it gets here.
  const int layer = info->layer;
  if (r == -1) {
    int rates[6];
    const int n = mpega_layer_rates(layer, rates);
    std::printf("Layer %s takes %s Hz, not %d Hz\n", kLayerNames[layer - 1],
                number_list(rates, n).c_str(), (int)info->sampling_rate);
  } else if (r == -2) {
    int kbits[14];
    const int n = mpega_mode_bitrates(layer, info->sampling_rate, info->mode, kbits);
    // The count is 0 when the sampling rate itself is not supported, and then there is no list to
    // print.
    if (n > 0)
      std::printf("Layer %s %s at %d Hz takes %s kbit/s\n", kLayerNames[layer - 1],
                  kModeNames[info->mode], (int)info->sampling_rate, number_list(kbits, n).c_str());
  }
}

} // namespace

bool mpega_front_is_open() { return open_flag != 0; }
unsigned mpega_front_pending() { return pending; }

int mpega_front_bitrate(int version_code, int layer, int index) {
  if (version_code < 0 || version_code > 2 || layer < 1 || layer > 3 || index < 0 || index > 14)
    return 0;
  return FrontBitrate(version_code, layer, index);
}

int mpega_layer_rates(int layer, int rates[6]) {
  static const int kRates[6] = {16000, 22050, 24000, 32000, 44100, 48000};
  if (layer < 1 || layer > 3 || !rates)
    return 0;
  for (int i = 0; i < 6; ++i)
    rates[i] = kRates[i];
  return 6;
}

int mpega_mode_bitrates(int layer, int sampling_rate, int mode, int kbits[14]) {
  if (layer < 1 || layer > 3 || mode < 0 || mode > 4 || !kbits)
    return 0;
  int32_t version = 1;
  if (sample_rate_to_index(sampling_rate, &version) < 0)
    return 0;
  int n = 0;
  for (int i = 1; i <= 14; ++i) {
    const int k = bitrate_table[version][layer - 1][i];
    if (!mpega_mode_takes_bitrate(layer, version, mode, k))
      continue;
    // A Layer I frame must hold its header and allocation fields.
    if (layer == 1 && 32 * ((int64_t)12 * k * 1000 / sampling_rate) < 32 + 128 * (mode == 3 ? 1 : 2))
      continue;
    kbits[n++] = k;
  }
  return n;
}

int mpega_pcm_frame_bytes() { return configured ? arithmetic().pcm_frame_bytes : 0; }

int mpega_open(void *) {
  if (open_flag) {
    std::printf("Codec have already opened, can't open again...\n");
    return -16;
  }
  open_flag = 1;
  // A new session starts without bytes left over from an earlier one, and
  // needs its own mpega_set_param before it can encode.
  pending = 0;
  configured = false;
  return 1;
}

int mpega_init_wave(int handle, MPEGA_PARAM_INFO_T *info, const void *header, int header_bytes,
                    int *used) {
  if (!open_flag)
    return -1;
  if (handle < 1)
    return -9;
  if (!info || !header || !used)
    return -22;
  if (header_bytes < 44)
    return -22;
  std::memcpy(wave_header, header, 44);
  // Walk the chunks within the bytes given: a canonical 44-byte header holds
  // fmt and the data chunk's header; a longer one may carry LIST, fact or
  // other chunks first, or an extensible fmt chunk.
  struct memory_source {
    const uint8_t *p;
    uint64_t left;
  } m{static_cast<const uint8_t *>(header), (uint64_t)header_bytes};
  // Reader callback for wave_read_header. A null buf skips n bytes, and a request beyond the
  // remaining bytes fails without moving the position.
  auto take = [](void *ctx, uint8_t *buf, uint64_t n) {
    memory_source *s = static_cast<memory_source *>(ctx);
    if (n > s->left)
      return false;
    if (buf)
      std::memcpy(buf, s->p, (size_t)n);
    s->p += n;
    s->left -= n;
    return true;
  };
  // Nothing in info or *used is written until the header has passed these checks, so a refusal
  // leaves both as they were.
  wave_format w;
  if (!wave_read_header(take, &m, &w).empty() || (w.block_align & 1u) ||
      !wave_check_pcm16(w).empty())
    return -22;
  const uint32_t rate = w.rate;
  const uint32_t block_align = w.block_align;
  const uint32_t bits = w.bits;
  const uint32_t data_size = w.data_size;
  // Only the fields a WAVE header can supply are filled. The channel count is not among them, so
  // the caller still has to choose mode, along with version, layer and bit rate index.
  info->vbr_flag = 0;
  info->data_size = (int32_t)data_size;
  info->wave_flag = 1;
  info->sample_width = (int32_t)bits;
  info->num_samples = (int32_t)(data_size / block_align);
  info->sampling_rate = (int32_t)rate;
  *used = (int)w.data_offset;
  return 0;
}

int mpega_set_param(int handle, MPEGA_PARAM_INFO_T *info) {
  if (!open_flag)
    return -1;
  if (handle < 1)
    return -9;
  if (!info)
    return -22;
  // A new configuration never completes a frame begun under the old one.
  configured = false;
  pending = 0;
  // This wipes enc and loads defaults, so a field not assigned further down, such as private_bit,
  // starts from its default and not from the last configuration. Every refusal from here on leaves
  // configured false, and encoding stays blocked until a later call succeeds.
  if (mpega_enc_init(&enc) < 0) {
    std::printf("Encoder Timeout!\n");
    return -1840;
  }
  if (info->vbr_flag != 0 && info->vbr_flag != 1) {
    std::printf("Invalid VBR flag!\n");
    return -22;
  }
  if (info->version < 0 || info->version > 2) {
    std::printf("Invalid mpeg version !\n");
    return -22;
  }
  if (info->layer < 1 || info->layer > 3) {
    std::printf("Invalid mpeg layer!\n");
    return -22;
  }
  if (info->mode < 0 || info->mode > 4) {
    std::printf("Invalid mpeg mode!\n");
    return -22;
  }
  // Mode 4 skips the extension check. For Layer III, get_parameter_by_bitrate sets the extension
  // itself when it turns automatic mode into joint stereo.
  if (info->mode != 4 && (info->mode_ext < 0 || info->mode_ext > 3)) {
    std::printf("Invalid mpeg mode_ext!\n");
    return -22;
  }
  if (info->bitrate_index < 1 || info->bitrate_index > 14) {
    std::printf("Invalid mpeg bitrate index !\n");
    return -22;
  }
  // The frame reader takes 16-bit samples only.
  if (info->sample_width != 16) {
    std::printf("Invalid mpeg SampleWidth!\n");
    return -22;
  }
  if (info->quality < 0 || info->quality > 100) {
    std::printf("Invalid mpeg quality!\n");
    return -22;
  }
  if (info->error_protection < 0 || info->sampling_rate < 0 || info->copyright_bit < 0 ||
      info->original_bit < 0 || info->emphasis < 0 || info->psy_model < 0) {
    std::printf("Invalid: param_info->mpeg_audio_info\n");
    return -22;
  }
  // The public record numbers MPEG-1 as 0 and MPEG-2 as 1; the internal tables have those two the
  // other way round.
  static const int32_t kVersionCode[3] = {1, 0, 2};
  const int vc = kVersionCode[info->version];
  enc.layer = info->layer;
  enc.mode = info->mode;
  enc.mode_ext = info->mode_ext;
  enc.psy_model = info->psy_model;
  enc.sampling_rate = info->sampling_rate;
  // The index becomes kbit/s here, and mpega_enc_set_param looks the index up again from that
  // figure.
  enc.bitrate = FrontBitrate(vc, info->layer, info->bitrate_index);
  enc.emphasis = info->emphasis;
  enc.copyright_bit = info->copyright_bit;
  enc.original_bit = info->original_bit;
  enc.error_protection = info->error_protection;
  enc.channels = info->mode == 3 ? 1 : 2;
  enc.sample_bits = info->sample_width;
  enc.quality = info->quality;
  enc.version = vc;
  // The call also writes back into enc: version, sampling rate and bit rate end up as the table
  // values, which arithmetic() then uses.
  const int r = mpega_enc_set_param(&enc);
  if (r != 0) {
    explain_refusal(r, info);
    std::printf("Set Property error: %d\n", r);
    return -22;
  }
  configured = true;
  return 0;
}

int mpega_encode(int handle, const void *pcm_in, int pcm_bytes, int *consumed, void *out_in,
                 int *out_bytes) {
  if (!open_flag)
    return -1;
  if (handle < 1)
    return -9;
  if (!pcm_in || !consumed || !out_in || !out_bytes)
    return -22;
  // Empty input has its own code, returned before the configuration is looked at. mpega_flush is
  // the call that ends a stream.
  if (pcm_bytes == 0)
    return -65540;
  // The upper bound keeps pending + pcm_bytes within an int, since pending is below 4608.
  if (pcm_bytes < 0 || pcm_bytes > INT_MAX - 4608 || !configured)
    return -22;
  const uint8_t *pcm = static_cast<const uint8_t *>(pcm_in);
  uint8_t *out = static_cast<uint8_t *>(out_in);
  const frame_arith a = arithmetic();
  const int64_t capacity = *out_bytes;
  // Whole PCM frames available, counting the bytes held from earlier calls.
  const int64_t n = ((int64_t)pending + pcm_bytes) / a.pcm_frame_bytes;
  // Frames the output may take, after keeping back 512 bytes and one further frame. With 418-byte
  // frames and a capacity of 4096, 3584 / 418 = 8, so the limit is 7. One frame needs a capacity
  // of at least 1348.
  const int64_t limit = capacity - 512 >= 0 ? (capacity - 512) / a.max_frame_bytes - 1
                                            : -((512 - capacity) / a.max_frame_bytes) - 1;
  // Tested before the case of too little input, so even a call that would only store bytes needs
  // room for a frame.
  if (limit <= 0) {
    *consumed = 0;
    *out_bytes = 0;
    too_small((n + 1) * a.max_frame_bytes);
    return -22;
  }
  if (n == 0) {
    // With no whole frame available, pending + pcm_bytes is less than a frame, so the copy fits in
    // partial.
    std::memcpy(partial + pending, pcm, (size_t)pcm_bytes);
    pending += (uint32_t)pcm_bytes;
    *consumed = pcm_bytes;
    *out_bytes = 0;
    return 0;
  }
  int64_t frames, take;
  if (n > limit) {
    frames = limit;
    // Stops exactly at a frame boundary, so nothing is left pending. The caller must pass the
    // input again from *consumed onwards.
    take = limit * a.pcm_frame_bytes - pending;
  } else {
    frames = n;
    take = pcm_bytes;
  }
  int64_t written = 0;
  int64_t in_pos = 0;
  for (int64_t f = 0; f < frames; ++f) {
    const uint8_t *src;
    if (f == 0 && pending) {
      // Tops the held bytes up to one frame from the start of pcm; later frames are read straight
      // from the caller's buffer.
      const uint32_t fill = (uint32_t)a.pcm_frame_bytes - pending;
      std::memcpy(partial + pending, pcm, fill);
      src = partial;
      in_pos = fill;
    } else {
      src = pcm + in_pos;
      in_pos += a.pcm_frame_bytes;
    }
    int32_t len = 0;
    if (mpega_enc_frame(src, out + written, (int32_t)(capacity - written), &len, &enc) != 0) {
      *consumed = 0;
      *out_bytes = 0;
      return -22;
    }
    written += len;
  }
  // The held bytes went into the first frame, so what remains is the tail of pcm. With 4608-byte
  // frames, 1000 pending and 10000 new bytes make two frames; 11000 % 4608 = 1784 bytes stay,
  // copied from pcm + 8216.
  const uint32_t new_pending = (uint32_t)((pending + take) % a.pcm_frame_bytes);
  if (new_pending)
    std::memcpy(partial, pcm + take - new_pending, new_pending);
  pending = new_pending;
  *consumed = (int)take;
  *out_bytes = (int)written;
  return 0;
}

int mpega_flush(int handle, void *out_in, int *out_bytes) {
  if (!open_flag)
    return -1;
  if (handle < 1)
    return -9;
  if (!out_in || !out_bytes)
    return -22;
  if (!configured)
    return -22;
  uint8_t *out = static_cast<uint8_t *>(out_in);
  const frame_arith a = arithmetic();
  const int64_t capacity = *out_bytes;
  int64_t written = 0;
  int32_t len = 0;
  if (pending) {
    // Room for four frames: the padded one, two silent ones and the final flush. Without held
    // bytes three are enough. A refusal changes no state, so the call can be repeated with a
    // larger buffer.
    if (capacity < 4 * (int64_t)a.max_frame_bytes + 512) {
      *out_bytes = 0;
      too_small(2 * (int64_t)a.max_frame_bytes);
      return -22;
    }
    // The last incomplete frame is filled out with silence so that its samples are not lost.
    std::memset(partial + pending, 0, (size_t)(a.pcm_frame_bytes - pending));
    if (mpega_enc_frame(partial, out, (int32_t)capacity, &len, &enc) != 0) {
      *out_bytes = 0;
      return -22;
    }
    written += len;
    pending = 0;
  } else if (capacity < 3 * (int64_t)a.max_frame_bytes + 512) {
    *out_bytes = 0;
    too_small(2 * (int64_t)a.max_frame_bytes);
    return -22;
  }
  std::memset(silence, 0, sizeof(silence));
  // The Layer III transform runs a granule behind its input, so silence is fed in to push the last
  // real samples through before the encoder is flushed. On an error *out_bytes still counts the
  // frames already written.
  for (int k = 0; k < 2; ++k) {
    if (mpega_enc_frame(silence, out + written, (int32_t)(capacity - written), &len, &enc) != 0) {
      *out_bytes = (int)written;
      return -22;
    }
    written += len;
  }
  if (mpega_enc_flush(out + written, (int32_t)(capacity - written), &len) != 0) {
    *out_bytes = (int)written;
    return -22;
  }
  written += len;
  *out_bytes = (int)written;
  return 0;
}

int mpega_close(int handle) {
  if (!open_flag)
    return -1;
  if (handle < 1)
    return -9;
  // Closing only clears the flag. Held bytes and the record stay until mpega_open resets pending
  // and configured, so call mpega_flush first to keep the end of the stream.
  open_flag = 0;
  return 0;
}
