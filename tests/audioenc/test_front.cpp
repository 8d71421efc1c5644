// The audio front: result codes and messages of every refusal, the frame
// limit, pending bytes, flush and the state rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "audioenc/musicin.h"
#include "tests/audioenc/aenc_helpers.h"

namespace {

// Builds a 44-byte PCM WAV header without samples. The defaults describe a valid 16-bit stereo
// file whose 4608 data bytes are one Layer II frame (1152 x 4). The arguments are not checked
// against each other, which lets a test spoil a single field, such as an align of 3.
std::vector<uint8_t> WavHeader(int format = 1, int channels = 2, int rate = 44100, int align = 4,
                               int bits = 16, uint32_t data = 4608) {
  std::vector<uint8_t> h(44, 0);
  // WAV fields are little-endian; writing byte by byte gives that order on any host.
  auto p32 = [&](int o, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      h[o + i] = (uint8_t)(v >> (8 * i));
  };
  auto p16 = [&](int o, uint32_t v) {
    h[o] = (uint8_t)v;
    h[o + 1] = (uint8_t)(v >> 8);
  };
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size leaves out its own tag and length field: 44 - 8 = 36 bytes of header plus the
  // data.
  p32(4, 36 + data);
  // Eight characters fill two tags at once, WAVE at 8 and "fmt " with its blank at 12.
  std::memcpy(&h[8], "WAVEfmt ", 8);
  p32(16, 16);
  p16(20, (uint32_t)format);
  p16(22, (uint32_t)channels);
  p32(24, (uint32_t)rate);
  // Bytes per second, 44100 x 4 = 176400 by default.
  p32(28, (uint32_t)(rate * align));
  p16(32, (uint32_t)align);
  p16(34, (uint32_t)bits);
  std::memcpy(&h[36], "data", 4);
  p32(40, data);
  return h;
}

// A parameter record the codec accepts; the refusal cases start from it and change one or two
// fields.
MPEGA_PARAM_INFO_T Good() { return aenc::Params(aenc::Config()); }

// How far the codec has been brought before a call: not open, open without parameters, or ready to
// encode.
enum State { kClosed, kOpen, kConfigured };

// Brings the codec to the wanted state from whatever the previous case left. The first close may
// find nothing open and return -1, which is ignored. A failed ASSERT here leaves this function but
// not the calling test.
void Enter(State s) {
  mpega_close(1);
  if (s == kClosed)
    return;
  ASSERT_EQ(mpega_open(nullptr), 1);
  if (s == kConfigured) {
    MPEGA_PARAM_INFO_T p = Good();
    ASSERT_EQ(mpega_set_param(1, &p), 0);
  }
}

// Runs a table of bad calls, each from a freshly entered state, and compares both the return value
// and the exact text on stdout. The calls share the locals declared here by reference, so these
// must outlive the loop.
TEST(AencFront, EveryRefusalWithItsCodeAndMessage) {
  static uint8_t pcm[8192], out[16384];
  int consumed, ob, used;
  MPEGA_PARAM_INFO_T info;
  std::vector<uint8_t> wav = WavHeader();
  MPEGA_ID3_T id3;
  std::memset(&id3, 0, sizeof(id3));
  // The change f is captured by value because it is a parameter that is gone once this returns.
  // The record is rebuilt on each call, so no change carries over from one case to the next.
  auto with = [&](std::function<void(MPEGA_PARAM_INFO_T &)> f) {
    return [f, &info]() {
      info = Good();
      f(info);
      return mpega_set_param(1, &info);
    };
  };
  // Keeps its own copy of the header, since most callers pass a temporary.
  auto wave = [&](std::vector<uint8_t> h) {
    return [h, &info, &used]() { return mpega_init_wave(1, &info, h.data(), (int)h.size(), &used); };
  };
  struct Case {
    const char *what;
    // The state decides which refusal wins: a closed codec answers -1, and the handle is tested
    // with the codec open.
    State state;
    std::function<int()> call;
    // -1 stands for a codec that is not open, -9 for a bad handle, -16 for a second open and -22
    // for bad arguments, a missing configuration or too little room. Encoding zero bytes has a
    // code of its own, -65540.
    int result;
    // The whole text printed during the call; an empty string demands silence. The capacity cases
    // lie just under a limit: flushing with nothing pending is refused at 3 x 523 + 511 bytes,
    // while PendingBytesAndFrameLimit succeeds with one byte more.
    const char *message;
  } cases[] = {
      {"open twice", kOpen, [] { return mpega_open(nullptr); }, -16,
       "Codec have already opened, can't open again...\n"},
      {"init_wave closed", kClosed, wave(wav), -1, ""},
      {"set_param closed", kClosed, [&] { info = Good(); return mpega_set_param(1, &info); }, -1, ""},
      {"encode closed", kClosed, [&] { ob = 16384; return mpega_encode(1, pcm, 100, &consumed, out, &ob); }, -1, ""},
      {"flush closed", kClosed, [&] { ob = 16384; return mpega_flush(1, out, &ob); }, -1, ""},
      {"close closed", kClosed, [] { return mpega_close(1); }, -1, ""},
      {"id3 closed", kClosed, [&] { return mpega_write_id3(1, 1, &id3); }, -1, ""},
      {"init_wave handle", kOpen, [&] { return mpega_init_wave(0, &info, wav.data(), 44, &used); }, -9, ""},
      {"set_param handle", kOpen, [&] { return mpega_set_param(0, &info); }, -9, ""},
      {"encode handle", kConfigured, [&] { ob = 16384; return mpega_encode(0, pcm, 100, &consumed, out, &ob); }, -9, ""},
      {"flush handle", kConfigured, [&] { ob = 16384; return mpega_flush(-3, out, &ob); }, -9, ""},
      {"close handle", kOpen, [] { return mpega_close(0); }, -9, ""},
      {"id3 handle", kOpen, [&] { return mpega_write_id3(0, 1, &id3); }, -9, ""},
      {"init_wave null info", kOpen, [&] { return mpega_init_wave(1, nullptr, wav.data(), 44, &used); }, -22, ""},
      {"init_wave null header", kOpen, [&] { return mpega_init_wave(1, &info, nullptr, 44, &used); }, -22, ""},
      {"init_wave null used", kOpen, [&] { return mpega_init_wave(1, &info, wav.data(), 44, nullptr); }, -22, ""},
      {"init_wave short", kOpen, [&] { return mpega_init_wave(1, &info, wav.data(), 43, &used); }, -22, ""},
      {"wave no RIFF", kOpen, wave([&] { auto h = wav; h[0] = 'X'; return h; }()), -22, ""},
      {"wave no WAVE", kOpen, wave([&] { auto h = wav; h[8] = 'X'; return h; }()), -22, ""},
      {"wave no fmt", kOpen, wave([&] { auto h = wav; h[12] = 'X'; return h; }()), -22, ""},
      {"wave 8 bits", kOpen, wave(WavHeader(1, 2, 44100, 2, 8)), -22, ""},
      {"wave odd align", kOpen, wave(WavHeader(1, 2, 44100, 3, 16)), -22, ""},
      {"wave not PCM", kOpen, wave(WavHeader(3, 2, 44100, 4, 16)), -22, ""},
      {"wave 3 channels", kOpen, wave(WavHeader(1, 3, 44100, 6, 16)), -22, ""},
      {"wave align not 2 x channels", kOpen, wave(WavHeader(1, 1, 44100, 4, 16)), -22, ""},
      {"set_param null", kOpen, [] { return mpega_set_param(1, nullptr); }, -22, ""},
      {"vbr flag", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.vbr_flag = 2; }), -22, "Invalid VBR flag!\n"},
      {"version", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.version = 3; }), -22, "Invalid mpeg version !\n"},
      {"layer 0", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.layer = 0; }), -22, "Invalid mpeg layer!\n"},
      {"layer 4", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.layer = 4; }), -22, "Invalid mpeg layer!\n"},
      {"mode", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.mode = 5; }), -22, "Invalid mpeg mode!\n"},
      {"mode_ext", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.mode_ext = 4; }), -22, "Invalid mpeg mode_ext!\n"},
      {"bitrate index 0", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.bitrate_index = 0; }), -22, "Invalid mpeg bitrate index !\n"},
      {"bitrate index 15", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.bitrate_index = 15; }), -22, "Invalid mpeg bitrate index !\n"},
      {"sample width 24", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.sample_width = 24; }), -22, "Invalid mpeg SampleWidth!\n"},
      {"sample width 8", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.sample_width = 8; }), -22, "Invalid mpeg SampleWidth!\n"},
      {"quality", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.quality = 101; }), -22, "Invalid mpeg quality!\n"},
      {"negative emphasis", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.emphasis = -1; }), -22, "Invalid: param_info->mpeg_audio_info\n"},
      {"negative rate", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.sampling_rate = -1; }), -22, "Invalid: param_info->mpeg_audio_info\n"},
      {"negative model", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.psy_model = -2; }), -22, "Invalid: param_info->mpeg_audio_info\n"},
      {"rate", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.sampling_rate = 11025; }), -22,
       "Layer II takes 16000, 22050, 24000, 32000, 44100 and 48000 Hz, not 11025 Hz\nSet Property error: -1\n"},
      {"stereo too slow", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.bitrate_index = 2; }), -22,
       "Layer II stereo at 44100 Hz takes 64, 96, 112, 128, 160, 192, 224, 256, 320 and 384 kbit/s\n"
       "Set Property error: -2\n"},
      {"mono above 192", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.mode = 3; p.bitrate_index = 11; }), -22,
       "Layer II single channel at 44100 Hz takes 32, 48, 56, 64, 80, 96, 112, 128, 160 and 192 kbit/s\n"
       "Set Property error: -2\n"},
      {"joint at 80", kOpen, with([](MPEGA_PARAM_INFO_T &p) { p.mode = 1; p.bitrate_index = 5; }), -22,
       "Layer II joint stereo at 44100 Hz takes 64, 96, 112, 128, 160, 192, 224, 256, 320 and 384 kbit/s\n"
       "Set Property error: -2\n"},
      {"encode null pcm", kConfigured, [&] { ob = 16384; return mpega_encode(1, nullptr, 100, &consumed, out, &ob); }, -22, ""},
      {"encode null consumed", kConfigured, [&] { ob = 16384; return mpega_encode(1, pcm, 100, nullptr, out, &ob); }, -22, ""},
      {"encode null out", kConfigured, [&] { ob = 16384; return mpega_encode(1, pcm, 100, &consumed, nullptr, &ob); }, -22, ""},
      {"encode null out_bytes", kConfigured, [&] { return mpega_encode(1, pcm, 100, &consumed, out, nullptr); }, -22, ""},
      {"encode zero bytes", kConfigured, [&] { ob = 16384; return mpega_encode(1, pcm, 0, &consumed, out, &ob); }, -65540, ""},
      {"encode negative bytes", kConfigured, [&] { ob = 16384; return mpega_encode(1, pcm, -4, &consumed, out, &ob); }, -22, ""},
      {"encode huge bytes", kConfigured, [&] { ob = 16384; return mpega_encode(1, pcm, 0x7FFFFFF0, &consumed, out, &ob); }, -22, ""},
      {"encode before set_param", kOpen, [&] { ob = 16384; return mpega_encode(1, pcm, 100, &consumed, out, &ob); }, -22, ""},
      {"flush before set_param", kOpen, [&] { ob = 16384; return mpega_flush(1, out, &ob); }, -22, ""},
      {"encode capacity", kConfigured, [&] { ob = 2 * 523 + 511; return mpega_encode(1, pcm, 100, &consumed, out, &ob); }, -22,
       "\noutput buffer is too samller!!\n523 byte needed at least..."},
      {"flush capacity", kConfigured, [&] { ob = 3 * 523 + 511; return mpega_flush(1, out, &ob); }, -22,
       "\noutput buffer is too samller!!\n1046 byte needed at least..."},
      {"flush null out", kConfigured, [&] { ob = 16384; return mpega_flush(1, nullptr, &ob); }, -22, ""},
      {"id3 null record", kOpen, [] { return mpega_write_id3(1, 1, nullptr); }, -22, ""},
      {"id3 version", kOpen, [&] { return mpega_write_id3(1, 3, &id3); }, -22, "Invalid id3 version!\n"},
      {"id3 null text", kOpen, [&] { return mpega_write_id3(1, 2, &id3); }, -22, "Invalid id3 data!\n"},
  };
  for (const Case &c : cases) {
    // Done before the capture starts, so anything printed while changing state stays out of the
    // compared message.
    Enter(c.state);
    aenc::StdoutCapture cap;
    int r = c.call();
    // Taken before the checks, so that their own failure output cannot mix with the codec's.
    std::string msg = cap.Take();
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(msg, c.message) << c.what;
  }
  // The codec's state outlives a test, so it is closed for the next one.
  mpega_close(1);
}

TEST(AencFront, OpenCloseCycle) {
  mpega_close(1);
  EXPECT_EQ(mpega_open(nullptr), 1);
  {
    // Swallows the message of the second open, which the refusal table compares.
    aenc::StdoutCapture cap;
    EXPECT_EQ(mpega_open(nullptr), -16);
  }
  // Open returned 1, yet 5 closes the codec as well; handle 0 is refused with -9 in the table
  // above.
  EXPECT_EQ(mpega_close(5), 0) << "any handle of 1 or more";
  // Opening again shows that the close took effect, as it would otherwise return -16.
  EXPECT_EQ(mpega_open(nullptr), 1);
  EXPECT_EQ(mpega_close(1), 0);
}

TEST(AencFront, InitWaveFillsTheRecord) {
  Enter(kOpen);
  MPEGA_PARAM_INFO_T info;
  std::memset(&info, 0, sizeof(info));
  // Set to a value the call has to clear, so the check for 0 below proves a write.
  info.vbr_flag = 1;
  std::vector<uint8_t> h = WavHeader(1, 2, 48000, 4, 16, 400000);
  // Adds 16 bytes after the header; the count of used bytes must still be 44.
  h.resize(60, 0xEE);
  int used = 0;
  EXPECT_EQ(mpega_init_wave(1, &info, h.data(), (int)h.size(), &used), 0);
  EXPECT_EQ(used, 44);
  EXPECT_EQ(info.vbr_flag, 0);
  EXPECT_EQ(info.data_size, 400000);
  EXPECT_EQ(info.wave_flag, 1);
  EXPECT_EQ(info.sample_width, 16);
  // Counts samples per channel: 400000 bytes / 4 bytes per stereo pair.
  EXPECT_EQ(info.num_samples, 100000);
  EXPECT_EQ(info.sampling_rate, 48000);
  // With one channel a sample takes 2 bytes, so 1000 bytes are 500 samples. The same record is
  // filled again without being cleared.
  h = WavHeader(1, 1, 32000, 2, 16, 1000);
  EXPECT_EQ(mpega_init_wave(1, &info, h.data(), 44, &used), 0);
  EXPECT_EQ(info.num_samples, 500);
  mpega_close(1);
}

TEST(AencFront, PendingBytesAndFrameLimit) {
  static uint8_t pcm[120000], out[12032];
  for (size_t i = 0; i < sizeof pcm; ++i)
    pcm[i] = (uint8_t)(i * 7);
  Enter(kConfigured);
  // A value no successful call would leave, so the check below shows that consumed was written.
  int consumed = -7, ob = 12032;
  // Less than the 4608 bytes of a frame, so the input is taken and held while no output appears.
  // ob goes in as the buffer's capacity and comes back as the bytes written.
  EXPECT_EQ(mpega_encode(1, pcm, 1000, &consumed, out, &ob), 0);
  EXPECT_EQ(consumed, 1000);
  EXPECT_EQ(ob, 0);
  EXPECT_EQ(mpega_front_pending(), 1000u);
  ob = 12032;
  EXPECT_EQ(mpega_encode(1, pcm, 4608, &consumed, out, &ob), 0);
  EXPECT_EQ(consumed, 4608);
  // At 160 kbit/s and 44100 Hz a frame averages 144 x 160000 / 44100 = 522.45 bytes, so frames
  // have 522 bytes, or 523 with padding.
  EXPECT_EQ(ob, 522) << "one frame from 1000 + 3608 bytes";
  EXPECT_EQ(mpega_front_pending(), 1000u);
  // Zero bytes leave the counts untouched.
  consumed = 55;
  ob = 77;
  EXPECT_EQ(mpega_encode(1, pcm, 0, &consumed, out, &ob), -65540);
  EXPECT_EQ(consumed, 55);
  EXPECT_EQ(ob, 77);

  // A new configuration starts without pending bytes.
  MPEGA_PARAM_INFO_T p = Good();
  ASSERT_EQ(mpega_set_param(1, &p), 0);
  EXPECT_EQ(mpega_front_pending(), 0u);
  ob = 12032;
  // The input holds 26 whole frames, but the call stops after 21 x 4608 = 96768 bytes. What lies
  // beyond is neither coded nor kept, so a caller has to pass it again from consumed onwards.
  EXPECT_EQ(mpega_encode(1, pcm, 120000, &consumed, out, &ob), 0);
  EXPECT_EQ(consumed, 96768) << "21 frames";
  EXPECT_EQ(mpega_front_pending(), 0u);
  EXPECT_EQ(aenc::ParseFrames(std::vector<uint8_t>(out, out + ob)).size(), 21u);
  ob = 12032;
  // Again 21 frames, but the 100000 - 96768 = 3232 bytes left over are less than a frame, so they
  // are taken as pending and the whole input counts as consumed.
  EXPECT_EQ(mpega_encode(1, pcm, 100000, &consumed, out, &ob), 0);
  EXPECT_EQ(consumed, 100000);
  EXPECT_EQ(mpega_front_pending(), 3232u);
  EXPECT_EQ(aenc::ParseFrames(std::vector<uint8_t>(out, out + ob)).size(), 21u);
  // A capacity that cannot keep its reserve fails with nothing taken.
  ob = 2 * 523 + 511;
  {
    aenc::StdoutCapture cap;
    EXPECT_EQ(mpega_encode(1, pcm, 10, &consumed, out, &ob), -22);
  }
  // Too little room sets both counts to 0, unlike the call with zero bytes, which leaves them
  // alone. The bytes already pending are kept.
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(ob, 0);
  EXPECT_EQ(mpega_front_pending(), 3232u);

  // Flush with bytes pending writes three frames, and they are counted.
  ob = 4 * 523 + 511;
  {
    aenc::StdoutCapture cap;
    EXPECT_EQ(mpega_flush(1, out, &ob), -22);
    EXPECT_EQ(cap.Take(), "\noutput buffer is too samller!!\n1046 byte needed at least...");
  }
  // A refused flush loses nothing, so it can be repeated with a larger buffer, as the next call
  // does.
  EXPECT_EQ(mpega_front_pending(), 3232u);
  ob = 12032;
  EXPECT_EQ(mpega_flush(1, out, &ob), 0);
  // One frame for the 3232 pending bytes and the two that a flush adds.
  EXPECT_EQ(aenc::ParseFrames(std::vector<uint8_t>(out, out + ob)).size(), 3u);
  EXPECT_EQ(mpega_front_pending(), 0u);
  // The smallest capacity accepted when two frames are due, 2081 bytes; the refusal table uses one
  // byte less.
  ob = 3 * 523 + 512;
  EXPECT_EQ(mpega_flush(1, out, &ob), 0);
  auto two = aenc::ParseFrames(std::vector<uint8_t>(out, out + ob));
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ((size_t)ob, two[0].size + two[1].size);

  // Pending bytes do not survive a close and a new open.
  ob = 12032;
  // Encoding goes on after a flush without new parameters.
  EXPECT_EQ(mpega_encode(1, pcm, 1234, &consumed, out, &ob), 0);
  EXPECT_EQ(mpega_front_pending(), 1234u);
  mpega_close(1);
  EXPECT_EQ(mpega_open(nullptr), 1);
  EXPECT_EQ(mpega_front_pending(), 0u);
  mpega_close(1);
}

// Checks the PCM bytes per frame as samples x channels x 2: 1152 x 2 = 2304 for one channel in
// Layer II, 384 x 2 = 768 in Layer I, and 384 x 4 = 1536 for stereo. The fields of c carry over
// from step to step, and the codec is closed in between because a second open is refused.
TEST(AencFront, SingleChannelTakesOneSamplePerSlot) {
  aenc::Config c;
  c.mode = 3;
  c.kbits = 96;
  ASSERT_EQ(aenc::OpenWith(c), 0);
  EXPECT_EQ(mpega_pcm_frame_bytes(), 2304);
  mpega_close(1);
  c.layer = 1;
  c.kbits = 128;
  ASSERT_EQ(aenc::OpenWith(c), 0);
  EXPECT_EQ(mpega_pcm_frame_bytes(), 768);
  mpega_close(1);
  c.mode = 0;
  ASSERT_EQ(aenc::OpenWith(c), 0);
  EXPECT_EQ(mpega_pcm_frame_bytes(), 1536);
  mpega_close(1);
}

} // namespace
