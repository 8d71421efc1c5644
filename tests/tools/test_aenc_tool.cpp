// judge: ffmpeg
// brastel-aenc on the WAV shapes files and pipes come in, on refused
// parameters, and through pipes: the same samples give the same stream
// bytes whatever the header looks like and whether it comes from a file or
// a pipe.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/audioenc/aenc_helpers.h"
#include "tests/audioenc/wav_fixture.h"
#include "tests/support/testutil.h"

namespace {
using namespace wavfix;

// Runs the encoder through the shell and judges it by its exit status, the text it prints and the
// bytes it writes. The wave tests encode a plain reference WAV and a variant of it, then compare
// the two streams or look for the reason of the refusal. The refusal tests feed a well-formed WAV
// whose rate, channel count or options do not fit the layer. The last two tests set a real ffmpeg
// pipe against a file run and check the help text. Files live in a temporary folder made by each
// test, so the tests can run in any order.
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-aenc";

// The length matters elsewhere: 22050 frames of two 16-bit channels are 22050 * 2 * 2 = 88200
// bytes of PCM. The fact chunk in Rows() repeats the 22050 and the DataLargerThanPipe message the
// 88200, so all three must change together.
std::vector<int16_t> Samples() { return aenc::Tone(44100, 1000, 0.4, 22050, 2); }

std::string CanonicalWav() {
  return Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16)) + Chunk("data", Pcm(Samples())));
}

struct Row {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *name;
  std::string file;
  bool ok;             // encodes, to the same bytes as the canonical file
  const char *message; // expected on stderr ("" for none)
  bool from_pipe = false;
};

// Gives the exit status as text, so callers compare it with "0". In the piped form the shell
// reports the status of the last command of the pipeline, which is the tool and not cat. Messages
// from either form end up in *log, because tu::Run collects standard error too.
std::string Encode(const std::string &wav_path, bool from_pipe, const std::string &out, std::string *log,
                   const std::string &opts = "") {
  // Grouped, so that only the tool's standard output goes to the file.
  const std::string cmd = from_pipe ? "{ cat " + tu::Q(wav_path) + " | " + kTool + " -i - -o - " + opts + " > " + tu::Q(out) + "; }"
                                    : kTool + " -i " + tu::Q(wav_path) + " -o " + tu::Q(out) + " " + opts;
  return std::to_string(tu::Run(cmd, log));
}

class AencToolWave : public ::testing::TestWithParam<Row> {};

TEST_P(AencToolWave, ClearResult) {
  const Row &r = GetParam();
  ASSERT_TRUE(tu::HaveTool(kTool)) << kTool;
  tu::TempDir d;
  const std::string ref_in = d.file("ref.wav"), ref_out = d.file("ref.mp2");
  ASSERT_TRUE(tu::WriteFile(ref_in, CanonicalWav().data(), CanonicalWav().size()));
  std::string log;
  ASSERT_EQ(Encode(ref_in, false, ref_out, &log), "0") << log;
  const std::string in = d.file("in.wav"), out = d.file("out.mp2");
  ASSERT_TRUE(tu::WriteFile(in, r.file.data(), r.file.size()));
  // tu::Run appends, so without this the reference run's output would be searched below as if the
  // row's own run had printed it.
  log.clear();
  const std::string rc = Encode(in, r.from_pipe, out, &log);
  if (r.ok) {
    EXPECT_EQ(rc, "0") << log;
    EXPECT_EQ(tu::ReadFile(out), tu::ReadFile(ref_out)) << "the same samples give the same stream";
  } else {
    EXPECT_NE(rc, "0") << log;
    const int code = std::atoi(rc.c_str());
    // The shell reports a death by signal as 128 plus the signal number, for example 139 for a
    // segmentation fault (11). A deliberate refusal therefore has to stay below 128.
    EXPECT_LT(code, 128) << "died of a signal: " << log;
  }
  // An empty message is a check as well: such a row must encode without any warning.
  if (*r.message)
    EXPECT_NE(log.find(r.message), std::string::npos) << log;
  else
    EXPECT_EQ(log.find("warning"), std::string::npos) << log;
}

// Builds the variants from shared pieces around one block of PCM, so that an accepted row differs
// from the canonical file in its wrapping and not in its complete samples.
std::vector<Row> Rows() {
  const std::string pcm = Pcm(Samples());
  const std::string fmt = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
  const std::string list = Chunk("LIST", "INFOISFT" + Le32(14) + "Lavf59.27.100");
  const std::string fact = Chunk("fact", Le32(22050));
  // A writer that cannot seek back leaves 0xFFFFFFFF in both the RIFF and the data size. The tool
  // has to read this as "until the input ends" and, unlike for other oversized claims, give no
  // warning.
  const std::string streamed = Riff(fmt + Chunk("data", pcm, 0xFFFFFFFFu), 0xFFFFFFFFu);
  // IncompleteLastSample adds 3 bytes, less than one 4-byte stereo frame, so they must be dropped
  // for the stream to match. A data size of 10000000 exceeds the 88200 bytes present: the tool
  // encodes what is there but warns. The same kind of claim on a chunk before the data is fatal;
  // 0xFFFFFFF0 is the 4294967280 named in the fmt messages.
  return {
      {"Canonical", CanonicalWav(), true, ""},
      {"CanonicalPiped", CanonicalWav(), true, "", true},
      {"Extensible", Riff(Chunk("fmt ", ExtensibleBody(1, 2, 44100, 16)) + Chunk("data", pcm)), true, ""},
      {"ExtraChunks", Riff(Chunk("JUNK", std::string(28, '\0')) + fmt + list + fact + Chunk("odd ", "xyz") +
                           Chunk("data", pcm)),
       true, ""},
      {"ExtraChunksPiped", Riff(fmt + list + fact + Chunk("data", pcm)), true, "", true},
      {"Streamed", streamed, true, ""},
      {"StreamedPiped", streamed, true, "", true},
      {"IncompleteLastSample", Riff(fmt + Chunk("data", pcm + "abc")), true, ""},
      {"DataLargerThanFile", Riff(fmt + Chunk("data", pcm, 10000000)), true,
       "warning: " /* the data chunk claims more than the input holds */},
      {"DataLargerThanPipe", Riff(fmt + Chunk("data", pcm, 10000000)), true, "the input ends after 88200",
       true},
      {"HugeFmt", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16), 0xFFFFFFF0u) + Chunk("data", pcm)), false,
       "the fmt chunk claims 4294967280 bytes"},
      {"HugeFmtPiped", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16), 0xFFFFFFF0u) + Chunk("data", pcm)), false,
       "the fmt chunk claims 4294967280 bytes", true},
      {"HugeList", Riff(fmt + Chunk("LIST", "INFO", 0xFFFFFFF0u) + Chunk("data", pcm)), false,
       "the 'LIST' chunk claims"},
      {"EightBit", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 8)) + Chunk("data", pcm)), false,
       "only 16-bit PCM is accepted, not 8-bit PCM"},
      {"TwentyFourBit", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 24)) + Chunk("data", pcm)), false,
       "only 16-bit PCM is accepted, not 24-bit PCM"},
      {"Float", Riff(Chunk("fmt ", FmtBody(3, 2, 44100, 32)) + Chunk("data", pcm)), false,
       "only 16-bit PCM is accepted, not floating-point samples"},
      {"ExtensibleFloat", Riff(Chunk("fmt ", ExtensibleBody(3, 2, 44100, 32)) + Chunk("data", pcm)), false,
       "floating-point samples"},
      {"NoData", Riff(fmt + list), false, "no data chunk"},
  };
}

INSTANTIATE_TEST_SUITE_P(Shapes, AencToolWave, ::testing::ValuesIn(Rows()),
                         [](const auto &info) { return std::string(info.param.name); });

struct Refusal {
  const char *name;
  int rate, channels;
  // The options go into the command unquoted, so "-l 1 -b 112 -m dual" splits into separate
  // arguments. The message is looked for as a substring, so a row may give just the front of a
  // long list.
  std::string options, message;
};

class AencToolRefusal : public ::testing::TestWithParam<Refusal> {};

// Refused parameters name what the layer or mode takes, on standard error,
// before anything is written.
TEST_P(AencToolRefusal, NamesTheReason) {
  const Refusal &r = GetParam();
  tu::TempDir d;
  const std::string in = d.file("in.wav"), out = d.file("out.mp2");
  // Silence is enough here, but there must be some audio, so that the parameters are the reason
  // for the refusal. 4 * 4608 bytes are 4608 stereo frames, or four Layer II frames of 1152
  // samples; in mono they are eight.
  const std::string wav = Riff(Chunk("fmt ", FmtBody(1, (uint16_t)r.channels, (uint32_t)r.rate, 16)) +
                               Chunk("data", std::string(4 * 4608, '\0')));
  ASSERT_TRUE(tu::WriteFile(in, wav.data(), wav.size()));
  std::string err;
  const int rc = tu::Run("{ " + kTool + " -i " + tu::Q(in) + " " + r.options + " -o - >" + tu::Q(out) + "; }", &err);
  EXPECT_NE(rc, 0);
  EXPECT_NE(err.find(r.message), std::string::npos) << err;
  // The shell creates the output file before the tool starts, so an empty file shows that the
  // refusal came before the first stream byte.
  EXPECT_TRUE(tu::ReadFile(out).empty()) << "nothing on standard output";
}

// Several rows use a value that is fine in a neighbouring table, to show that the right one is
// consulted: 224 kbit/s is in the stereo list but not the single channel one, and 80 kbit/s the
// other way round.
INSTANTIATE_TEST_SUITE_P(
    Params, AencToolRefusal,
    ::testing::Values(
        Refusal{"Rate", 11025, 2, "", "Layer II takes 16000, 22050, 24000, 32000, 44100, 48000 Hz, not 11025 Hz"},
        Refusal{"MonoAbove192", 44100, 1, "-b 224",
                "Layer II single channel at 44100 Hz takes 32, 48, 56, 64, 80, 96, 112, 128, 160, 192 kbit/s, not 224"},
        Refusal{"StereoAt80", 48000, 2, "-b 80",
                "Layer II stereo at 48000 Hz takes 64, 96, 112, 128, 160, 192, 224, 256, 320, 384 kbit/s, not 80"},
        Refusal{"JointAt56", 32000, 2, "-m joint -b 56", "Layer II joint stereo at 32000 Hz takes 64, 96"},
        Refusal{"LowRateRow", 22050, 2, "-b 192",
                "Layer II stereo at 22050 Hz takes 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 kbit/s"},
        Refusal{"LayerOneRow", 48000, 2, "-l 1 -b 112 -m dual", "Layer I dual channel at 48000 Hz takes 64, 96, 128"},
        Refusal{"LayerOneTooSmall", 44100, 2, "-l 1 -b 32", "Layer I stereo at 44100 Hz takes 64, 96"},
        Refusal{"Quality", 44100, 2, "-q 101", "quality must be 0..100"},
        Refusal{"BadNumber", 44100, 2, "-b fast", "-b takes a number"}),
    [](const auto &info) { return std::string(info.param.name); });

// ffmpeg's WAV from a pipe (LIST chunk, streamed sizes) through the tool's
// pipes gives the same bytes as the file-to-file run.
TEST(AencToolPipes, PipeEqualsFile) {
  REQUIRE_TOOL("ffmpeg");
  tu::TempDir d;
  // The expression before the bar is the left channel, the one after it the right. ffmpeg
  // evaluates it twice, once per run, so the byte comparison needs the noise term to repeat
  // exactly; random(0) does, as it starts from the same state in each process.
  const std::string src = "-f lavfi -i " + tu::Q("aevalsrc=0.4*sin(2*PI*440*t)+0.05*random(0)|0.3*sin(2*PI*3000*t):s=48000:d=2");
  const std::string wav = d.file("f.wav"), fout = d.file("f.mp2"), pout = d.file("p.mp2");
  std::string log;
  ASSERT_EQ(tu::Run("ffmpeg -nostdin -v error -y " + src + " -c:a pcm_s16le " + tu::Q(wav), &log), 0) << log;
  ASSERT_EQ(tu::Run(kTool + " -i " + tu::Q(wav) + " -b 192 -o " + tu::Q(fout), &log), 0) << log;
  // Drops the file run's messages, so the warning and progress checks see the piped run alone.
  log.clear();
  ASSERT_EQ(tu::Run("{ ffmpeg -nostdin -v error " + src + " -c:a pcm_s16le -f wav - | " + kTool +
                        " -i - -o - -b 192 > " + tu::Q(pout) + "; }",
                    &log),
            0)
      << log;
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
  EXPECT_NE(log.find("2.0 s coded"), std::string::npos) << "progress on standard error: " << log;
  const std::vector<uint8_t> f = tu::ReadFile(fout), p = tu::ReadFile(pout);
  // Two seconds at 192 kbit/s come to 48000 bytes. The bound keeps two empty or badly cut streams
  // from passing as equal.
  ASSERT_GT(f.size(), 40000u);
  EXPECT_EQ(p, f);
  aenc::Judged j = aenc::FfmpegCheck(pout);
  EXPECT_EQ(j.rc, 0) << j.log;
  EXPECT_EQ(j.log, "");
}

TEST(AencToolHelp, ListsDefaultsLayersRatesAndModes) {
  std::string text;
  ASSERT_EQ(tu::Run(kTool + " --help", &text), 0);
  // The single channel list is the one the MonoAbove192 refusal quotes, so a change to the tool's
  // tables has to be made in both places.
  for (const char *s : {"Defaults: Layer II, 160 kbit/s, stereo", "quality 88", "Layer I: 16000, 22050, 24000, 32000, 44100, 48000 Hz",
                        "Layer II: 16000", "single channel, 32000, 44100, 48000 Hz: 32, 48, 56, 64, 80, 96, 112, 128, 160, 192 kbit/s",
                        "stereo, 16000, 22050, 24000 Hz: 8, 16, 24", "stereo, 44100, 48000 Hz: 64, 96, 128", "joint", "dual", "mono"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
}

} // namespace
