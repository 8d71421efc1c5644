// judge: ffmpeg
// ID3 v1.1 and v2.3 tags: exact bytes, clamping, capacity, and ffprobe
// reading the tags back from a tagged stream.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/audioenc/aenc_helpers.h"

namespace {

// Builds ID3 tags through mpega_write_id3 and compares them with bytes laid out by hand, then has
// ffprobe read them from real streams. A Tag joins the request record to the buffer it writes
// into; the buffer starts as 0xEE so that untouched bytes show. The record points into the Tag's
// own vector, so a Tag must not be copied or its buffer resized before the write. The fixture
// opens the encoder first, as the tests pass handle 1.
struct Tag {
  MPEGA_ID3_T rec;
  std::vector<uint8_t> buf;
  Tag(const char *title, const char *artist, const char *album, const char *comment, int year,
      int track, int genre, size_t cap = 4096)
      : buf(cap, 0xEE) {
    std::memset(&rec, 0, sizeof(rec));
    rec.title = title;
    rec.artist = artist;
    rec.album = album;
    rec.comment = comment;
    rec.year = year;
    rec.track = track;
    rec.genre = genre;
    rec.out = buf.data();
    // out_len works both ways: the capacity goes in, and a successful write replaces it with the
    // tag's length. bytes() therefore gives just the tag only after such a write.
    rec.out_len = (int32_t)cap;
  }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(buf.begin(), buf.begin() + rec.out_len); }
};

class AencId3 : public ::testing::Test {
protected:
  void SetUp() override {
    // Closes whatever an earlier test left open, so that the open below yields handle 1.
    mpega_close(1);
    ASSERT_EQ(mpega_open(nullptr), 1);
  }
  void TearDown() override { mpega_close(1); }
};

TEST_F(AencId3, VersionOneWithTrack) {
  Tag t("Song", "", "", "", 2005, 3, 17);
  ASSERT_EQ(mpega_write_id3(1, 1, &t.rec), 0);
  EXPECT_EQ(t.rec.out_len, 128);
  EXPECT_EQ(t.rec.version, 1);
  EXPECT_EQ(t.rec.title_len, 4);
  // A version 1 tag is 128 bytes with fixed fields, padded here with spaces: title at 3, artist at
  // 33, album at 63, year at 93, comment at 97, genre at 127.
  std::vector<uint8_t> e(128, 0x20);
  std::memcpy(&e[0], "TAG", 3);
  std::memcpy(&e[3], "Song", 4);
  std::memcpy(&e[93], "2005", 4);
  // A zero at 125 marks the next byte as a track number, which costs the comment its last two
  // places.
  e[125] = 0;
  e[126] = 3;
  e[127] = 17;
  EXPECT_EQ(t.bytes(), e);
  EXPECT_EQ(t.buf[128], 0xEE) << "nothing past the tag";
}

TEST_F(AencId3, VersionOneLongCommentWithoutTrack) {
  const char *c40 = "0123456789abcdefghijABCDEFGHIJ0123456789";
  Tag t("A title that is longer than thirty characters", "Artist", "Album", c40, 0, 0, 300);
  ASSERT_EQ(mpega_write_id3(1, 1, &t.rec), 0);
  std::vector<uint8_t> b = t.bytes();
  EXPECT_EQ(0, std::memcmp(&b[3], "A title that is longer than th", 30));
  EXPECT_EQ(0, std::memcmp(&b[33], "Artist", 6));
  EXPECT_EQ(b[39], 0x20);
  EXPECT_EQ(0, std::memcmp(&b[63], "Album", 5));
  EXPECT_EQ(0, std::memcmp(&b[93], "    ", 4)) << "no year";
  // With no track the comment keeps its full 30 bytes, up to offset 126.
  EXPECT_EQ(0, std::memcmp(&b[97], c40, 30));
  EXPECT_EQ(b[127], 255);
  EXPECT_EQ(t.rec.genre, 255);
  // The reported length is that of the caller's text, not of the 30 bytes stored.
  EXPECT_EQ(t.rec.comment_len, 40);
}

TEST_F(AencId3, VersionTwoTitleOnly) {
  for (int v : {2, 0}) {
    Tag t("Song", "", "", "", 0, 0, 300);
    ASSERT_EQ(mpega_write_id3(1, v, &t.rec), 0);
    EXPECT_EQ(t.rec.version, v);
    EXPECT_EQ(t.rec.genre, 255);
    ASSERT_EQ(t.rec.out_len, 153);
    // The total is 10 header + 15 frame + 128 padding = 153. The header states the size without
    // itself, 143, in 7-bit groups: 1 * 128 + 15, so 0x01, 0x0F. The frame size 5 is one encoding
    // byte plus four letters. Genre 300 is clamped to 255, which writes no genre frame.
    std::vector<uint8_t> e = {'I', 'D', '3', 3, 0, 0, 0x00, 0x00, 0x01, 0x0F,
                              'T', 'I', 'T', '2', 0, 0, 0, 5, 0, 0, 0, 'S', 'o', 'n', 'g'};
    e.resize(153, 0);
    EXPECT_EQ(t.bytes(), e) << "version " << v;
    EXPECT_EQ(t.buf[153], 0xEE);
  }
}

TEST_F(AencId3, VersionTwoEveryFrameAndClamps) {
  Tag t("T", "Ar", "Alb", "Comm", 12345, 7, -5);
  ASSERT_EQ(mpega_write_id3(1, 2, &t.rec), 0);
  EXPECT_EQ(t.rec.year, 9999);
  EXPECT_EQ(t.rec.genre, 0);
  std::vector<uint8_t> e = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
  auto frame = [&](const char *id, const std::string &text, bool comm) {
    // A comment frame carries 5 bytes before its text: the encoding, a three-letter language and
    // the zero that ends an empty description. Other text frames carry only the encoding byte.
    uint32_t size = (uint32_t)text.size() + (comm ? 5 : 1);
    e.insert(e.end(), id, id + 4);
    // Frame sizes in version 2.3 are plain big-endian with 8 bits per byte, unlike the 7-bit
    // groups of the tag header.
    e.push_back((uint8_t)(size >> 24));
    e.push_back((uint8_t)(size >> 16));
    e.push_back((uint8_t)(size >> 8));
    e.push_back((uint8_t)size);
    e.push_back(0);
    e.push_back(0);
    e.push_back(0);
    if (comm) {
      e.insert(e.end(), {'X', 'X', 'X', 0});
    }
    e.insert(e.end(), text.begin(), text.end());
  };
  // The comparison is byte for byte, so the order of these calls is the order the writer must
  // keep.
  frame("TIT2", "T", false);
  frame("TPE1", "Ar", false);
  frame("TALB", "Alb", false);
  frame("TYER", "9999", false);
  frame("COMM", "Comm", true);
  frame("TRCK", "7", false);
  frame("TCON", "(0)", false);
  e.resize(e.size() + 128, 0);
  // Here the frames take 99 bytes and the padding 128, so body is 227 = 1 * 128 + 99 and the last
  // two size bytes are 0x01 and 0x63.
  const uint32_t body = (uint32_t)e.size() - 10;
  e[6] = (uint8_t)((body >> 21) & 0x7F);
  e[7] = (uint8_t)((body >> 14) & 0x7F);
  e[8] = (uint8_t)((body >> 7) & 0x7F);
  e[9] = (uint8_t)(body & 0x7F);
  // The stated room: 138 + 11 + length per text, 15 + length for the comment.
  EXPECT_EQ(e.size(), 138u + (11 + 1) + (11 + 2) + (11 + 3) + (11 + 4) + (15 + 4) + (11 + 1) + (11 + 3));
  EXPECT_EQ(t.bytes(), e);
}

TEST_F(AencId3, CapacityIsRespected) {
  Tag small("Song", "", "", "", 0, 0, 255, 100);
  aenc::StdoutCapture cap;
  EXPECT_EQ(mpega_write_id3(1, 1, &small.rec), -22);
  EXPECT_EQ(mpega_write_id3(1, 2, &small.rec), -22);
  cap.Take();
  // A tag that does not fit must be refused before the first byte is stored, not cut short.
  for (uint8_t b : small.buf)
    ASSERT_EQ(b, 0xEE);
  // 153 bytes is exactly what this title needs, so the limit itself must be accepted.
  Tag exact("Song", "", "", "", 0, 0, 255, 153);
  EXPECT_EQ(mpega_write_id3(1, 2, &exact.rec), 0);
  EXPECT_EQ(exact.rec.out_len, 153);
}

TEST_F(AencId3, FfprobeReadsTheTagsBack) {
  REQUIRE_TOOL("ffprobe");
  tu::TempDir d;
  std::vector<uint8_t> audio = aenc::Encode(aenc::Config(), aenc::Tone(44100, 440, 0.3, 1152 * 20, 2));
  // The encoder is opened again after Encode, and the writes below still need handle 1.
  ASSERT_EQ(mpega_open(nullptr), 1);
  Tag v2("Brastel Song", "Brastel Artist", "Brastel Album", "A comment", 2024, 5, 17);
  ASSERT_EQ(mpega_write_id3(1, 2, &v2.rec), 0);
  Tag v1("Old Title", "Old Artist", "Old Album", "Old comment", 1999, 9, 13);
  ASSERT_EQ(mpega_write_id3(1, 1, &v1.rec), 0);

  std::vector<uint8_t> with_v2 = v2.bytes();
  // The version 2 tag goes in front of the audio, while the version 1 tag further down is
  // appended, as readers look for it in the last 128 bytes.
  with_v2.insert(with_v2.end(), audio.begin(), audio.end());
  std::string f2 = aenc::WriteTemp(d, "v2.mp2", with_v2);
  std::string out;
  ASSERT_EQ(tu::Run("ffprobe -v error -show_entries format_tags -of default=nw=1 " + tu::Q(f2), &out), 0) << out;
  // The comment is matched by its text alone, so it may appear under any key.
  for (const char *want : {"TAG:title=Brastel Song", "TAG:artist=Brastel Artist", "TAG:album=Brastel Album",
                           "TAG:date=2024", "TAG:track=5", "TAG:genre=", "A comment"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;

  std::vector<uint8_t> with_v1 = audio;
  std::vector<uint8_t> t1 = v1.bytes();
  with_v1.insert(with_v1.end(), t1.begin(), t1.end());
  std::string f1 = aenc::WriteTemp(d, "v1.mp2", with_v1);
  // Emptied so that tags from the first probe cannot satisfy the second set of checks.
  out.clear();
  ASSERT_EQ(tu::Run("ffprobe -v error -show_entries format_tags -of default=nw=1 " + tu::Q(f1), &out), 0) << out;
  for (const char *want : {"TAG:title=Old Title", "TAG:artist=Old Artist", "TAG:album=Old Album",
                           "TAG:date=1999", "TAG:track=9", "TAG:comment=Old comment", "TAG:genre=Pop"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  // Both tagged files still decode cleanly.
  EXPECT_EQ(aenc::FfmpegCheck(f1).rc, 0);
  EXPECT_EQ(aenc::FfmpegCheck(f2).rc, 0);
}

} // namespace
