// brastel-record's answers to bad input: a message naming the fault and a
// non-zero exit, before any device is touched.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/testutil.h"

namespace {

// One bad command line: args goes to the tool after each DIR/ is replaced by the temporary
// directory's path, and says must appear somewhere in its output.
struct Bad {
  const char *args;
  const char *says;
};

class RecordToolInput : public testing::TestWithParam<Bad> {};

TEST_P(RecordToolInput, NamesTheFaultAndFails) {
  tu::TempDir dir;
  tu::WriteFile(dir.file("text.y4m"), "not a picture file\n", 19);
  // The length is given because the text holds zero bytes: 4 + 4 + 4 + 4 = 16, where a string
  // length would stop at 4.
  tu::WriteFile(dir.file("text.wav"), "RIFF\0\0\0\0JUNKdata", 16);
  const std::string tool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-record";
  std::string args = GetParam().args;
  // The search starts again from the front after each replacement, so it ends only because the
  // path put in holds no "DIR/" itself.
  for (size_t p; (p = args.find("DIR/")) != std::string::npos;) args.replace(p, 4, dir.path() + "/");
  std::string out;
  // The shell moves into the temporary directory first, so a relative x.mpg would land there and
  // not in the caller's directory.
  const int rc = tu::Run("cd " + tu::Q(dir.path()) + " && " + tu::Q(tool) + " " + args, &out);
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordToolInput,
    testing::Values(Bad{"-t 5 -o x.mpg", "bad type '5'"}, Bad{"-t x -o x.mpg", "bad type 'x'"},
                    Bad{"--seconds 0 -o x.mpg", "bad --seconds '0'"},
                    Bad{"--seconds -3 -o x.mpg", "bad --seconds '-3'"},
                    Bad{"-b 12 -o x.mpg", "bad bit rate '12'"}, Bad{"--simulate", "no output (-o)"},
                    Bad{"--frobnicate -o x.mpg", "unknown argument '--frobnicate'"},
                    Bad{"-v DIR/text.y4m -o x.mpg", "a 4:2:0 Y4M file is needed"},
                    Bad{"-a DIR/text.wav -o x.mpg", "a 16-bit PCM WAV file is needed"},
                    Bad{"-v DIR/none.y4m -o x.mpg", "cannot open"},
                    Bad{"--simulate --seconds 1 -o DIR/no/such/dir/x.mpg", "cannot create"}));

} // namespace
