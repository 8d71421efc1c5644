/*
 * Builds an ID3 tag in the caller's buffer from text fields and numbers. mpega_write_id3 checks
 * its arguments, writes text lengths and clamped numbers back into the caller's struct, then takes
 * one of two paths: version 1 fills a fixed 128-byte block, while versions 0 and 2 gather frames
 * in a string and put a header before them and padding after. The field out_len is the capacity on
 * entry and later the tag size, so it must be set again before another call.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "audioenc/musicin.h"

namespace {
void put_frame(std::string &t, const char *id, const char *text, int len, bool comment) {
  // The size leaves out the ten-byte frame header but counts the encoding byte, and for comments
  // also the language and the empty description. A four-letter title gives 4 + 1 = 5, and the
  // frame takes 15 bytes.
  const uint32_t size = (uint32_t)len + (comment ? 5u : 1u);
  t.append(id, 4);
  t.push_back((char)((size >> 24) & 0xFF));
  t.push_back((char)((size >> 16) & 0xFF));
  t.push_back((char)((size >> 8) & 0xFF));
  t.push_back((char)(size & 0xFF));
  t.push_back('\0');
  t.push_back('\0');
  t.push_back('\0'); // ISO-8859-1
  if (comment) {
    t.append("XXX", 3);
    t.push_back('\0'); // empty description
  }
  t.append(text, (size_t)len);
}

void copy_field(uint8_t *dst, const char *src, int len, int width) {
  // Longer text is cut to width; shorter text leaves the rest of the field as the caller filled
  // it, with no terminator added.
  std::memcpy(dst, src, (size_t)(len < width ? len : width));
}
} // namespace

int mpega_write_id3(int handle, int version, MPEGA_ID3_T *id3) {
  if (!mpega_front_is_open())
    return -1;
  if (handle < 1)
    return -9;
  if (!id3)
    return -22;
  if (version < 0 || version > 2) {
    std::printf("Invalid id3 version!\n");
    return -22;
  }
  if (!id3->title || !id3->artist || !id3->album || !id3->comment || !id3->out) {
    std::printf("Invalid id3 data!\n");
    return -22;
  }
  const int32_t capacity = id3->out_len;
  id3->version = version;
  id3->title_len = (int32_t)std::strlen(id3->title);
  id3->artist_len = (int32_t)std::strlen(id3->artist);
  id3->album_len = (int32_t)std::strlen(id3->album);
  id3->comment_len = (int32_t)std::strlen(id3->comment);
  if (id3->year > 9999)
    id3->year = 9999;
  if (id3->year <= 0)
    id3->year = 0;
  if (id3->track > 255)
    id3->track = 255;
  if (id3->track <= 0)
    id3->track = 0;
  if (id3->genre < 0)
    id3->genre = 0;
  // 255 stands for no genre: the frame path then leaves out TCON.
  if (id3->genre > 254)
    id3->genre = 255;
  char year[16] = "", track[16] = "", genre[16] = "";
  if (id3->year > 0)
    std::snprintf(year, sizeof(year), "%d", (int)id3->year);
  if (id3->track > 0)
    std::snprintf(track, sizeof(track), "%d", (int)id3->track);
  if (id3->genre != 255)
    std::snprintf(genre, sizeof(genre), "(%d)", (int)id3->genre);

  if (version == 1) {
    // Set before the capacity test, so a caller refused for a short buffer can still read the size
    // it needs.
    id3->out_len = 128;
    if (capacity < 128) {
      std::printf("Invalid id3 data!\n");
      return -22;
    }
    uint8_t tag[128];
    std::memset(tag, 0x20, sizeof(tag));
    std::memcpy(tag, "TAG", 3);
    copy_field(tag + 3, id3->title, id3->title_len, 30);
    copy_field(tag + 33, id3->artist, id3->artist_len, 30);
    copy_field(tag + 63, id3->album, id3->album_len, 30);
    copy_field(tag + 93, year, (int)std::strlen(year), 4);
    // A track number takes the last two comment bytes, which leaves 28 for the text.
    if (id3->track > 0) {
      copy_field(tag + 97, id3->comment, id3->comment_len, 28);
      tag[125] = 0;
      tag[126] = (uint8_t)id3->track;
    } else {
      copy_field(tag + 97, id3->comment, id3->comment_len, 30);
    }
    tag[127] = (uint8_t)id3->genre;
    std::memcpy(id3->out, tag, 128);
    return 0;
  }

  std::string frames;
  if (id3->title_len)
    put_frame(frames, "TIT2", id3->title, id3->title_len, false);
  if (id3->artist_len)
    put_frame(frames, "TPE1", id3->artist, id3->artist_len, false);
  if (id3->album_len)
    put_frame(frames, "TALB", id3->album, id3->album_len, false);
  if (year[0])
    put_frame(frames, "TYER", year, (int)std::strlen(year), false);
  if (id3->comment_len)
    put_frame(frames, "COMM", id3->comment, id3->comment_len, true);
  if (track[0])
    put_frame(frames, "TRCK", track, (int)std::strlen(track), false);
  if (genre[0])
    put_frame(frames, "TCON", genre, (int)std::strlen(genre), false);
  const size_t length = 10 + frames.size() + 128;
  if (length > 0x0FFFFFFFu + 10u) {
    std::printf("Invalid id3 data!\n");
    return -22;
  }
  id3->out_len = (int32_t)length;
  std::string tag;
  // Reserving the full length here means the appends below need no further allocation outside the
  // try.
  try {
    tag.reserve(length);
  } catch (...) {
    std::printf("\nid3 version 2 buffer alloc failed!\n");
    return -1840;
  }
  const uint32_t body = (uint32_t)(length - 10);
  tag.append("ID3", 3);
  tag.push_back((char)3);
  tag.push_back((char)0);
  tag.push_back((char)0);
  // Seven bits go in each byte, unlike the plain eight-bit sizes of put_frame. A body of 300
  // becomes 0, 0, 2, 44.
  tag.push_back((char)((body >> 21) & 0x7F));
  tag.push_back((char)((body >> 14) & 0x7F));
  tag.push_back((char)((body >> 7) & 0x7F));
  tag.push_back((char)(body & 0x7F));
  tag += frames;
  tag.append(128, '\0');
  if (capacity < (int64_t)length) {
    // The caller's buffer cannot take the tag; nothing is written.
    std::printf("Invalid id3 data!\n");
    return -22;
  }
  std::memcpy(id3->out, tag.data(), length);
  return 0;
}
