// brastel-aenc: WAV in, MPEG audio (Layer I, II or III) out, optionally tagged.
// Reads and writes pipes ("-") without seeking; every message, the library's
// included, goes to standard error so that standard output can carry the
// stream.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audioenc/mpega.h"
#include "audioenc/wavein.h"

namespace {
// Options are parsed first, then the WAV header is read and its rate, mode and bit rate are
// checked against what the library reports. Only after that is the encoder set up and the output
// opened. The main loop reads sample data, converts the channel count, and passes 16-bit samples
// to the encoder, whose bytes go straight to the output. The order on the output is ID3v2 tag,
// audio frames, flushed remainder, ID3v1 tag. Command-line mistakes exit with 2, other failures
// with 1.
const int kDefaultLayer = 2, kDefaultKbits = 160;
// The lowest quality row whose model computes the unpredictability on every
// line; the recorder keeps its own 75.
const int kDefaultQuality = 88;
// The position in this array is the mode number given to the library, and index 3 is tested as
// mono below, so the order must not change.
const char *const kModeNames[4] = {"stereo", "joint", "dual", "mono"};
const char *const kModeLong[4] = {"stereo", "joint stereo", "dual channel", "single channel"};
const char *const kLayerNames[3] = {"I", "II", "III"};

void usage(FILE *f) {
  std::fprintf(f,
               "usage: brastel-aenc -i IN.wav|- [-l 1|2|3] [-b KBITS] [-m stereo|joint|dual|mono] [-q QUALITY]\n"
               "                    [--crc] [--id3v1] [--id3v2] [--title T] [--artist A] [--album B]\n"
               "                    [--year Y] [--comment C] [--track N] [--genre G] -o OUT|-\n");
}

// An empty list gives an empty string, which help() uses to recognise a rate with nothing to
// print.
std::string list(const int *v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += (i ? ", " : "") + std::to_string(v[i]);
  return s;
}

void help() {
  usage(stdout);
  std::printf("\nInput: a RIFF WAVE file of 16-bit PCM, mono or stereo ('-' reads standard input).\n"
              "Output: MPEG audio frames ('-' writes standard output).\n\n"
              "Defaults: Layer %s, %d kbit/s, stereo (mono for mono input), quality %d (0..100).\n\n",
              kLayerNames[kDefaultLayer - 1], kDefaultKbits, kDefaultQuality);
  // The table is built from the library's own answers, the same ones main() checks against, so the
  // help text cannot drift from what is accepted.
  for (int layer = 1; layer <= 3; ++layer) {
    int rates[6];
    const int nr = mpega_layer_rates(layer, rates);
    std::printf("Layer %s: %s Hz\n", kLayerNames[layer - 1], list(rates, nr).c_str());
    for (int mode = 0; mode < 4; ++mode) {
      // Rates whose bit rates agree share a line.
      std::string seen[6];
      for (int i = 0; i < nr; ++i) {
        int kb[14];
        seen[i] = list(kb, mpega_mode_bitrates(layer, rates[i], mode, kb));
      }
      for (int i = 0; i < nr; ++i) {
        if (seen[i].empty())
          continue;
        std::string at = std::to_string(rates[i]);
        // Later rates with the same list join this line, and their entries are cleared so that the
        // outer loop passes over them. If rates 0 and 2 agree, both appear on the line for rate 0.
        for (int j = i + 1; j < nr; ++j)
          if (seen[j] == seen[i]) {
            at += ", " + std::to_string(rates[j]);
            seen[j].clear();
          }
        std::printf("  %s, %s Hz: %s kbit/s\n", kModeLong[mode], at.c_str(), seen[i].c_str());
      }
    }
  }
  std::printf("\nModes: stereo, joint (joint stereo), dual (dual channel), mono (single channel).\n"
              "--crc protects every frame with a CRC-16; --id3v1 and --id3v2 add tags from --title,\n"
              "--artist, --album, --year, --comment, --track and --genre.\n");
}

// Reads from a FILE without seeking: passing over bytes reads and drops them.
bool file_source(void *ctx, uint8_t *buf, uint64_t n) {
  // A null buffer asks for n bytes to be skipped. A short read gives false in both cases.
  FILE *f = static_cast<FILE *>(ctx);
  if (buf)
    return std::fread(buf, 1, (size_t)n, f) == (size_t)n;
  // Skipped data is read in pieces of at most 64 KiB and its content is never looked at; 100000
  // bytes take one read of 65536 and one of 34464.
  static uint8_t scratch[1 << 16];
  while (n > 0) {
    const size_t k = n < sizeof(scratch) ? (size_t)n : sizeof(scratch);
    if (std::fread(scratch, 1, k, f) != k)
      return false;
    n -= k;
  }
  return true;
}

// WAV fields are little-endian, and shifting gives that order on any host: 0x01020304 is stored as
// 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = (uint8_t)(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

bool contains(const int *v, int n, int x) {
  for (int i = 0; i < n; ++i)
    if (v[i] == x)
      return true;
  return false;
}
} // namespace

int main(int argc, char **argv) {
  // Standard output carries the stream; the library's messages go to
  // standard error with the tool's own.
  const int out_fd = dup(1);
  std::fflush(stdout);
  std::string in, out, title, artist, album, comment;
  // Genre 255 is the usual ID3v1 value for no genre.
  int layer = kDefaultLayer, kbits = kDefaultKbits, quality = kDefaultQuality, year = 0, track = 0,
      genre = 255;
  // Stays -1 until -m is given; the default depends on the channel count, which is known only
  // after the header is read.
  int mode = -1;
  bool crc = false, id3v1 = false, id3v2 = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value so that the option loop does not see it again. The value may begin
    // with a dash, which is what lets "-i -" work.
    auto need = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "brastel-aenc: %s needs a value\n", what);
        usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char *what) -> int {
      const char *v = need(what);
      char *end = nullptr;
      const long n = std::strtol(v, &end, 10);
      // Rejects an empty value and trailing text such as "128k". The bounds also catch overflow,
      // where strtol returns its extreme values, and make the cast to int lossless.
      if (!*v || *end || n < -1000000 || n > 1000000) {
        std::fprintf(stderr, "brastel-aenc: %s takes a number, not '%s'\n", what, v);
        std::exit(2);
      }
      return (int)n;
    };
    if (a == "-i") in = need("-i");
    else if (a == "-o") out = need("-o");
    else if (a == "-l") layer = number("-l");
    else if (a == "-b") kbits = number("-b");
    else if (a == "-q") quality = number("-q");
    else if (a == "-m") {
      std::string m = need("-m");
      // Cleared so that an unknown name is noticed even after an earlier valid -m.
      mode = -1;
      for (int k = 0; k < 4; ++k)
        if (m == kModeNames[k])
          mode = k;
      if (mode < 0) {
        std::fprintf(stderr, "brastel-aenc: unknown mode '%s' (stereo, joint, dual or mono)\n", m.c_str());
        usage(stderr);
        return 2;
      }
    } else if (a == "--crc") crc = true;
    else if (a == "--id3v1") id3v1 = true;
    else if (a == "--id3v2") id3v2 = true;
    else if (a == "--title") title = need("--title");
    else if (a == "--artist") artist = need("--artist");
    else if (a == "--album") album = need("--album");
    else if (a == "--comment") comment = need("--comment");
    else if (a == "--year") year = number("--year");
    else if (a == "--track") track = number("--track");
    else if (a == "--genre") genre = number("--genre");
    else if (a == "-h" || a == "--help") {
      // Help is printed while standard output still points to its original target; the redirection
      // comes after the options.
      help();
      return 0;
    } else {
      std::fprintf(stderr, "brastel-aenc: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (in.empty() || out.empty()) {
    usage(stderr);
    return 2;
  }
  // From here descriptor 1 leads to standard error, so a plain printf cannot mix text into the
  // stream. The original target lives on as out_fd.
  if (dup2(2, 1) < 0 || out_fd < 0) {
    std::fprintf(stderr, "brastel-aenc: cannot set up the standard streams\n");
    return 1;
  }
  // Unbuffered, so messages printed through stdout appear in order with those written to stderr.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (layer < 1 || layer > 3) {
    std::fprintf(stderr, "brastel-aenc: layer must be 1, 2 or 3, not %d\n", layer);
    return 2;
  }
  if (quality < 0 || quality > 100) {
    std::fprintf(stderr, "brastel-aenc: quality must be 0..100, not %d\n", quality);
    return 2;
  }
  const bool from_stdin = in == "-";
  const std::string in_name = from_stdin ? "standard input" : in;
  FILE *fi = from_stdin ? stdin : std::fopen(in.c_str(), "rb");
  if (!fi) {
    std::fprintf(stderr, "brastel-aenc: cannot open %s\n", in.c_str());
    return 1;
  }
  wave_format w;
  // An empty string means success. The sample loop later continues on the same FILE from where
  // this call stops, so nothing may read from it in between.
  std::string why = wave_read_header(file_source, fi, &w);
  if (why.empty())
    why = wave_check_pcm16(w);
  if (!why.empty()) {
    std::fprintf(stderr, "brastel-aenc: %s: %s\n", in_name.c_str(), why.c_str());
    return 1;
  }
  if (mode < 0)
    mode = w.channels == 1 ? 3 : 0;
  int rates[6];
  const int nrates = mpega_layer_rates(layer, rates);
  if (!contains(rates, nrates, (int)w.rate)) {
    std::fprintf(stderr, "brastel-aenc: %s: Layer %s takes %s Hz, not %u Hz\n", in_name.c_str(),
                 kLayerNames[layer - 1], list(rates, nrates).c_str(), (unsigned)w.rate);
    return 1;
  }
  int allowed[14];
  // The permitted bit rates depend on layer, sample rate and mode together, so this check has to
  // wait until all three are settled.
  const int nallowed = mpega_mode_bitrates(layer, (int)w.rate, mode, allowed);
  if (!contains(allowed, nallowed, kbits)) {
    std::fprintf(stderr, "brastel-aenc: Layer %s %s at %u Hz takes %s kbit/s, not %d\n",
                 kLayerNames[layer - 1], kModeLong[mode], (unsigned)w.rate,
                 list(allowed, nallowed).c_str(), kbits);
    return 1;
  }

  // The front reads the canonical 44-byte header; rebuild one from the chunks.
  uint8_t hdr[44];
  std::memcpy(hdr, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 header bytes plus the data, so 1000 data
  // bytes give 1036. All ones mark an unknown length.
  put32(hdr + 4, w.size_unknown ? 0xFFFFFFFFu : 36 + w.data_size);
  std::memcpy(hdr + 8, "WAVEfmt ", 8);
  put32(hdr + 16, 16);
  put16(hdr + 20, w.format_tag);
  put16(hdr + 22, w.channels);
  put32(hdr + 24, w.rate);
  // Bytes per second; 44100 Hz with 4-byte sample frames gives 176400.
  put32(hdr + 28, w.rate * w.block_align);
  put16(hdr + 32, w.block_align);
  put16(hdr + 34, w.bits);
  std::memcpy(hdr + 36, "data", 4);
  put32(hdr + 40, w.data_size);

  // Only the result 1 is accepted, and the stream calls below pass that same number as their first
  // argument.
  if (mpega_open(nullptr) != 1) {
    std::fprintf(stderr, "brastel-aenc: cannot open the encoder\n");
    return 1;
  }
  MPEGA_PARAM_INFO_T info;
  std::memset(&info, 0, sizeof(info));
  int used = 0;
  // The chosen settings are stored in info after this call, so nothing it writes there can replace
  // them.
  if (mpega_init_wave(1, &info, hdr, 44, &used) != 0) {
    std::fprintf(stderr, "brastel-aenc: %s: the encoder does not take this format\n", in_name.c_str());
    return 1;
  }
  // These three rates belong to MPEG-1. The two library interfaces number the versions in opposite
  // ways: info.version is 0 for MPEG-1, while mpega_front_bitrate takes 1 for it.
  const bool mpeg1 = w.rate == 44100 || w.rate == 48000 || w.rate == 32000;
  info.version = mpeg1 ? 0 : 1;
  int index = -1;
  // The frame header carries an index, not a rate, so the table is searched backwards from kbits.
  // Index 0 is free format and 15 is forbidden, hence 1 to 14. In MPEG-1 Layer II, 160 kbit/s is
  // index 9.
  for (int k = 1; k <= 14; ++k)
    if (mpega_front_bitrate(mpeg1 ? 1 : 0, layer, k) == kbits)
      index = k;
  info.layer = layer;
  info.error_protection = crc ? 1 : 0;
  info.bitrate_index = index;
  info.mode = mode;
  info.mode_ext = (layer == 3 && mode == 1) ? 3 : 0; // Layer III joint stereo: mid/side, intensity
  info.psy_model = 2;
  info.quality = quality;
  int r = mpega_set_param(1, &info);
  if (r != 0) {
    std::fprintf(stderr, "brastel-aenc: parameters refused (%d)\n", r);
    return 1;
  }
  const bool to_stdout = out == "-";
  const std::string out_name = to_stdout ? "standard output" : out;
  // Opened only after every parameter has been accepted, so a refused command does not truncate an
  // existing file.
  FILE *fo = to_stdout ? fdopen(out_fd, "wb") : std::fopen(out.c_str(), "wb");
  if (!fo) {
    std::fprintf(stderr, "brastel-aenc: cannot create %s\n", out.c_str());
    return 1;
  }
  bool ok = true;
  // A short write only clears ok; the sample loop stops on it and the failure is reported at the
  // end. The encoder may return no bytes for a call, in which case nothing is written.
  auto put = [&](const void *p, size_t n) {
    if (n && std::fwrite(p, 1, n, fo) != n)
      ok = false;
  };
  MPEGA_ID3_T tag;
  std::vector<uint8_t> tagbuf(1 << 16);
  // The tag holds pointers into the option strings and tagbuf, so tagbuf must reach its final size
  // before its address is stored.
  auto make_tag = [&](int version) -> bool {
    std::memset(&tag, 0, sizeof(tag));
    tag.title = title.c_str();
    tag.artist = artist.c_str();
    tag.album = album.c_str();
    tag.comment = comment.c_str();
    tag.year = year;
    tag.track = track;
    tag.genre = genre;
    // An upper bound for either tag version. With no text it comes to 283 bytes, so the initial 64
    // KiB grows only for very long strings.
    size_t need = 138 + 15 + title.size() + artist.size() + album.size() + comment.size() + 6 * 11 + 64;
    if (tagbuf.size() < need)
      tagbuf.resize(need);
    tag.out = tagbuf.data();
    // Holds the buffer's capacity going in; after the call it is used as the length of the tag.
    tag.out_len = (int32_t)tagbuf.size();
    return mpega_write_id3(1, version, &tag) == 0;
  };
  // An ID3v2 tag belongs in front of the first audio frame, so it is written before any encoding.
  if (id3v2) {
    if (!make_tag(2)) {
      std::fprintf(stderr, "brastel-aenc: cannot build the ID3 v2.3 tag\n");
      return 1;
    }
    put(tagbuf.data(), (size_t)tag.out_len);
  }

  const int in_chans = w.channels;
  const int enc_chans = mode == 3 ? 1 : 2;
  const size_t chunk_frames = 4608 * 16 / 4; // sample frames per read
  std::vector<uint8_t> raw(chunk_frames * w.block_align);
  // Sized for the encoder's channel count, since mono input coded in a two-channel mode doubles in
  // size: 18432 sample frames become 73728 bytes.
  std::vector<uint8_t> pcm(chunk_frames * 2 * enc_chans);
  std::vector<uint8_t> obuf(1 << 18);
  // Bytes of sample data still expected; an unknown size reads to the end.
  uint64_t left = w.size_unknown ? UINT64_MAX : w.data_size;
  uint64_t bytes_read = 0, frames_done = 0;
  size_t carry = 0; // bytes of an incomplete sample frame kept from the last read
  const auto t0 = std::chrono::steady_clock::now();
  // A negative start makes the first call print at once; after that at least half a second passes
  // between updates.
  double last_shown = -1.0;
  auto progress = [&](bool last) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!last && wall - last_shown < 0.5)
      return;
    last_shown = wall;
    const double coded = (double)frames_done / w.rate;
    std::fprintf(stderr, "\r%s: %.1f s coded, %.1f x real time", in_name.c_str(), coded,
                 wall > 0 ? coded / wall : 0.0);
    if (last)
      std::fprintf(stderr, "\n");
  };
  while (left > 0 && ok) {
    // The front of raw may hold the start of a split sample frame, so new bytes go behind it and
    // only the remaining space is filled.
    const uint64_t room = raw.size() - carry;
    // Stopping at the declared data size keeps chunks that follow the samples from being coded as
    // sound.
    const size_t want = (size_t)(left < room ? left : room);
    const size_t got = std::fread(raw.data() + carry, 1, want, fi);
    // End of input and a read error both arrive here; ferror tells them apart after the loop.
    if (got == 0)
      break;
    left -= got;
    bytes_read += got;
    const size_t have = carry + got;
    // A pipe may deliver any number of bytes. With 4-byte sample frames, 10 bytes give 2 whole
    // ones, and the last 2 bytes wait for the next read.
    const size_t frames = have / w.block_align;
    // Little-endian samples, as the front reads them.
    uint8_t *d = pcm.data();
    for (size_t i = 0; i < frames; ++i) {
      const uint8_t *s = &raw[i * w.block_align];
      if (in_chans == enc_chans) {
        std::memcpy(d, s, 2 * (size_t)in_chans);
        d += 2 * in_chans;
      } else if (enc_chans == 1) {
        // The samples are widened to int, so their sum cannot overflow before it is halved. The
        // division rounds towards zero: -3 and 0 give -1.
        const int l = (int16_t)(s[0] | (s[1] << 8)), rr = (int16_t)(s[2] | (s[3] << 8));
        const int16_t m = (int16_t)((l + rr) / 2);
        put16(d, (uint16_t)m);
        d += 2;
      } else {
        // Mono input in a two-channel mode puts the same sample in both channels.
        std::memcpy(d, s, 2);
        std::memcpy(d + 2, s, 2);
        d += 4;
      }
    }
    carry = have - frames * w.block_align;
    // When not even one whole sample frame has arrived, source and destination are the same
    // address, which memmove permits. Bytes still held here when the input ends are not coded.
    if (carry)
      std::memmove(raw.data(), raw.data() + frames * w.block_align, carry);
    const int bytes = (int)(d - pcm.data());
    int pos = 0;
    // The encoder may take only part of what it is offered, so the rest is offered again from the
    // new position.
    while (pos < bytes) {
      // The output length is both input and result, so it is set back to the full capacity before
      // each call.
      int consumed = 0, ob = (int)obuf.size();
      r = mpega_encode(1, pcm.data() + pos, bytes - pos, &consumed, obuf.data(), &ob);
      if (r != 0) {
        std::fprintf(stderr, "\nbrastel-aenc: encoding failed (%d)\n", r);
        return 1;
      }
      put(obuf.data(), (size_t)ob);
      pos += consumed;
    }
    frames_done += frames;
    progress(false);
  }
  // Must come before the file is closed, because the error flag goes with it.
  if (std::ferror(fi)) {
    std::fprintf(stderr, "\nbrastel-aenc: %s: read error\n", in_name.c_str());
    return 1;
  }
  if (!from_stdin)
    std::fclose(fi);
  // Input that ends early is only a warning: the sound that did arrive is still finished as a
  // stream.
  if (!w.size_unknown && left > 0)
    std::fprintf(stderr, "\nbrastel-aenc: warning: %s: the data chunk claims %u bytes, the input ends after %llu\n",
                 in_name.c_str(), (unsigned)w.data_size, (unsigned long long)bytes_read);
  int ob = (int)obuf.size();
  // Collects what the encoder still holds. It has to follow the last mpega_encode call and come
  // before the ID3v1 tag.
  r = mpega_flush(1, obuf.data(), &ob);
  if (r != 0) {
    std::fprintf(stderr, "\nbrastel-aenc: flush failed (%d)\n", r);
    return 1;
  }
  put(obuf.data(), (size_t)ob);
  if (id3v1) {
    if (!make_tag(1)) {
      std::fprintf(stderr, "\nbrastel-aenc: cannot build the ID3 v1.1 tag\n");
      return 1;
    }
    // An ID3v1 tag is always 128 bytes, and readers look for it at the very end of the file.
    put(tagbuf.data(), 128);
  }
  mpega_close(1);
  // Buffered bytes may fail only now, for example on a full disk, so both results count towards
  // success.
  if (std::fflush(fo) != 0 || std::fclose(fo) != 0)
    ok = false;
  progress(true);
  if (!ok) {
    std::fprintf(stderr, "brastel-aenc: write to %s failed\n", out_name.c_str());
    return 1;
  }
  return 0;
}
