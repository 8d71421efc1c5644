// brastel-aenc: WAV in, MPEG audio (Layer I or II) out, optionally tagged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audioenc/mpega.h"

namespace {
void usage() {
  std::fprintf(stderr,
               "usage: brastel-aenc -i IN.wav [-l 1|2|3] [-b KBITS] [-m stereo|joint|dual|mono] [-q QUALITY]\n"
               "                    [--crc] [--id3v1] [--id3v2] [--title T] [--artist A] [--album B]\n"
               "                    [--year Y] [--comment C] [--track N] [--genre G] -o OUT\n");
}

uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = (uint8_t)(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

struct wav_info {
  uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  uint32_t rate = 0;
  long data_offset = -1;
  uint32_t data_size = 0;
};

// Walks the RIFF chunks; returns an empty string on success, else why not.
std::string read_wav_info(FILE *f, wav_info *w) {
  uint8_t h[12];
  if (std::fread(h, 1, 12, f) != 12 || std::memcmp(h, "RIFF", 4) || std::memcmp(h + 8, "WAVE", 4))
    return "not a RIFF WAVE file";
  bool have_fmt = false;
  for (;;) {
    uint8_t c[8];
    if (std::fread(c, 1, 8, f) != 8)
      return have_fmt ? "no data chunk" : "no fmt chunk";
    uint32_t size = le32(c + 4);
    if (!std::memcmp(c, "fmt ", 4)) {
      if (size < 16)
        return "fmt chunk too short";
      std::vector<uint8_t> b(size);
      if (std::fread(b.data(), 1, size, f) != size)
        return "truncated fmt chunk";
      w->format = le16(&b[0]);
      w->channels = le16(&b[2]);
      w->rate = le32(&b[4]);
      w->block_align = le16(&b[12]);
      w->bits = le16(&b[14]);
      if (w->format == 0xFFFE && size >= 26)
        w->format = le16(&b[24]); // extensible: the sub-format's tag
      have_fmt = true;
      if (size & 1)
        std::fseek(f, 1, SEEK_CUR);
    } else if (!std::memcmp(c, "data", 4)) {
      if (!have_fmt)
        return "data chunk before fmt chunk";
      w->data_offset = std::ftell(f);
      w->data_size = size;
      return "";
    } else {
      if (std::fseek(f, (long)size + (size & 1), SEEK_CUR) != 0)
        return "truncated chunk";
    }
  }
}
} // namespace

int main(int argc, char **argv) {
  std::string in, out, title, artist, album, comment;
  int layer = 2, kbits = 160, quality = 75, year = 0, track = 0, genre = 255;
  int mode = -1;
  bool crc = false, id3v1 = false, id3v2 = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "brastel-aenc: %s needs a value\n", what);
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-i") in = need("-i");
    else if (a == "-o") out = need("-o");
    else if (a == "-l") layer = std::atoi(need("-l"));
    else if (a == "-b") kbits = std::atoi(need("-b"));
    else if (a == "-q") quality = std::atoi(need("-q"));
    else if (a == "-m") {
      std::string m = need("-m");
      if (m == "stereo") mode = 0;
      else if (m == "joint") mode = 1;
      else if (m == "dual") mode = 2;
      else if (m == "mono") mode = 3;
      else {
        std::fprintf(stderr, "brastel-aenc: unknown mode '%s'\n", m.c_str());
        usage();
        return 2;
      }
    } else if (a == "--crc") crc = true;
    else if (a == "--id3v1") id3v1 = true;
    else if (a == "--id3v2") id3v2 = true;
    else if (a == "--title") title = need("--title");
    else if (a == "--artist") artist = need("--artist");
    else if (a == "--album") album = need("--album");
    else if (a == "--comment") comment = need("--comment");
    else if (a == "--year") year = std::atoi(need("--year"));
    else if (a == "--track") track = std::atoi(need("--track"));
    else if (a == "--genre") genre = std::atoi(need("--genre"));
    else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "brastel-aenc: unknown option '%s'\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (in.empty() || out.empty()) {
    usage();
    return 2;
  }
  if (layer == 3) {
    std::fprintf(stderr, "brastel-aenc: Layer III is not available in this build\n");
    return 1;
  }
  if (layer != 1 && layer != 2) {
    std::fprintf(stderr, "brastel-aenc: layer must be 1, 2 or 3\n");
    return 2;
  }
  FILE *fi = std::fopen(in.c_str(), "rb");
  if (!fi) {
    std::fprintf(stderr, "brastel-aenc: cannot open %s\n", in.c_str());
    return 1;
  }
  wav_info w;
  std::string why = read_wav_info(fi, &w);
  if (!why.empty()) {
    std::fprintf(stderr, "brastel-aenc: %s: %s\n", in.c_str(), why.c_str());
    std::fclose(fi);
    return 1;
  }
  // The front reads the canonical 44-byte header; rebuild one from the chunks.
  uint8_t hdr[44];
  std::memcpy(hdr, "RIFF", 4);
  put32(hdr + 4, 36 + w.data_size);
  std::memcpy(hdr + 8, "WAVEfmt ", 8);
  put32(hdr + 16, 16);
  put16(hdr + 20, w.format);
  put16(hdr + 22, w.channels);
  put32(hdr + 24, w.rate);
  put32(hdr + 28, w.rate * w.block_align);
  put16(hdr + 32, w.block_align);
  put16(hdr + 34, w.bits);
  std::memcpy(hdr + 36, "data", 4);
  put32(hdr + 40, w.data_size);

  if (mpega_open(nullptr) != 1) {
    std::fprintf(stderr, "brastel-aenc: cannot open the encoder\n");
    return 1;
  }
  MPEGA_PARAM_INFO_T info;
  std::memset(&info, 0, sizeof(info));
  int used = 0;
  if (mpega_init_wave(1, &info, hdr, 44, &used) != 0) {
    std::fprintf(stderr, "brastel-aenc: %s: only 16-bit PCM with 1 or 2 channels is accepted\n",
                 in.c_str());
    return 1;
  }
  if (mode < 0)
    mode = w.channels == 1 ? 3 : 0;
  const bool mpeg1 = w.rate == 44100 || w.rate == 48000 || w.rate == 32000;
  info.version = mpeg1 ? 0 : 1;
  int index = -1;
  for (int k = 1; k <= 14; ++k)
    if (mpega_front_bitrate(mpeg1 ? 1 : 0, layer, k) == kbits)
      index = k;
  if (index < 0) {
    std::fprintf(stderr, "brastel-aenc: %d kbit/s is not a Layer %d rate at %u Hz\n", kbits, layer,
                 (unsigned)w.rate);
    return 1;
  }
  info.layer = layer;
  info.error_protection = crc ? 1 : 0;
  info.bitrate_index = index;
  info.mode = mode;
  info.mode_ext = 0;
  info.psy_model = 2;
  info.quality = quality;
  int r = mpega_set_param(1, &info);
  if (r != 0) {
    std::fprintf(stderr, "brastel-aenc: parameters refused (%d)\n", r);
    return 1;
  }
  FILE *fo = std::fopen(out.c_str(), "wb");
  if (!fo) {
    std::fprintf(stderr, "brastel-aenc: cannot create %s\n", out.c_str());
    return 1;
  }
  bool ok = true;
  auto put = [&](const void *p, size_t n) {
    if (n && std::fwrite(p, 1, n, fo) != n)
      ok = false;
  };
  MPEGA_ID3_T tag;
  std::vector<uint8_t> tagbuf(1 << 16);
  auto make_tag = [&](int version) -> bool {
    std::memset(&tag, 0, sizeof(tag));
    tag.title = title.c_str();
    tag.artist = artist.c_str();
    tag.album = album.c_str();
    tag.comment = comment.c_str();
    tag.year = year;
    tag.track = track;
    tag.genre = genre;
    size_t need = 138 + 15 + title.size() + artist.size() + album.size() + comment.size() + 6 * 11 + 64;
    if (tagbuf.size() < need)
      tagbuf.resize(need);
    tag.out = tagbuf.data();
    tag.out_len = (int32_t)tagbuf.size();
    return mpega_write_id3(1, version, &tag) == 0;
  };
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
  std::vector<int16_t> raw(chunk_frames * in_chans);
  std::vector<uint8_t> pcm(chunk_frames * 2 * enc_chans);
  std::vector<uint8_t> obuf(1 << 18);
  std::fseek(fi, w.data_offset, SEEK_SET);
  uint64_t left = w.data_size / w.block_align, total = left, done = 0;
  int last_pct = -1;
  while (left > 0 && ok) {
    size_t want = left < chunk_frames ? (size_t)left : chunk_frames;
    size_t got = std::fread(raw.data(), (size_t)w.block_align, want, fi);
    if (got == 0)
      break;
    left -= got;
    // Little-endian host assumed, as the front reads little-endian PCM.
    uint8_t *d = pcm.data();
    for (size_t i = 0; i < got; ++i) {
      if (in_chans == enc_chans) {
        std::memcpy(d, &raw[i * in_chans], 2 * (size_t)in_chans);
        d += 2 * in_chans;
      } else if (enc_chans == 1) {
        int16_t m = (int16_t)(((int)raw[2 * i] + (int)raw[2 * i + 1]) / 2);
        std::memcpy(d, &m, 2);
        d += 2;
      } else {
        std::memcpy(d, &raw[i], 2);
        std::memcpy(d + 2, &raw[i], 2);
        d += 4;
      }
    }
    const int bytes = (int)(d - pcm.data());
    int pos = 0;
    while (pos < bytes) {
      int consumed = 0, ob = (int)obuf.size();
      r = mpega_encode(1, pcm.data() + pos, bytes - pos, &consumed, obuf.data(), &ob);
      if (r != 0) {
        std::fprintf(stderr, "\nbrastel-aenc: encoding failed (%d)\n", r);
        return 1;
      }
      put(obuf.data(), (size_t)ob);
      pos += consumed;
    }
    done += got;
    int pct = total ? (int)(done * 100 / total) : 100;
    if (pct != last_pct) {
      std::fprintf(stderr, "\rencoding %s: %3d%%", in.c_str(), pct);
      last_pct = pct;
    }
  }
  std::fclose(fi);
  int ob = (int)obuf.size();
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
    put(tagbuf.data(), 128);
  }
  mpega_close(1);
  if (std::fclose(fo) != 0)
    ok = false;
  std::fprintf(stderr, "\n");
  if (!ok) {
    std::fprintf(stderr, "brastel-aenc: write to %s failed\n", out.c_str());
    return 1;
  }
  return 0;
}
