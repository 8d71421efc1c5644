// judge: ffmpeg
// Host tools writing to a disk that fills up: the run ends with a clear
// error and a non-zero exit, and the file holds whole packs only, a valid
// stream up to the cut. A full disk is /dev/full, or a file-size limit
// (the write fails with EFBIG once the limit is reached, part-way through a
// pack).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/psjudge.h"
#include "tests/support/testutil.h"

namespace {

std::string Tool(const std::string &name) { return std::string(BRASTEL_BINARY_DIR) + "/tools/" + name; }

struct Inputs {
  std::string video, audio;
};

const Inputs &MakeInputs() {
  static tu::TempDir *dir = new tu::TempDir();
  static Inputs in = [] {
    Inputs r{dir->file("v.m2v"), dir->file("a.mp2")};
    std::string out;
    EXPECT_EQ(tu::Run(Tool("brastel-venc") + " -q --frames 100 -o " + tu::Q(r.video), &out), 0) << out;
    EXPECT_EQ(tu::Run("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=4 -ac 2 " +
                          tu::Q(dir->file("a.wav")),
                      &out),
              0)
        << out;
    EXPECT_EQ(tu::Run(Tool("brastel-aenc") + " -i " + tu::Q(dir->file("a.wav")) + " -b 192 -o " + tu::Q(r.audio) +
                          " 2>&1",
                      &out),
              0)
        << out;
    return r;
  }();
  return in;
}

struct Case {
  const char *name;
  const char *tool; // "mux" or "record"
  int type;
  int limit_kb;     // 0: write to /dev/full
  size_t pack;
};

class FullDisk : public ::testing::TestWithParam<Case> {};

TEST_P(FullDisk, EndsWithAnErrorAndWholePacks) {
  REQUIRE_TOOL("ffmpeg");
  const Case &c = GetParam();
  const Inputs &in = MakeInputs();
  tu::TempDir dir;
  const std::string out = c.limit_kb ? dir.file("out.mpg") : "/dev/full";
  std::string cmd = std::string(c.tool) == "mux"
                        ? Tool("brastel-mux") + " -q -v " + tu::Q(in.video) + " -a " + tu::Q(in.audio) +
                              " -t " + std::to_string(c.type) + " -o " + tu::Q(out)
                        : Tool("brastel-record") + " -q -t " + std::to_string(c.type) + " --seconds 4 -o " +
                              tu::Q(out);
  if (c.limit_kb)
    cmd = "bash -c " + tu::Q("trap '' XFSZ; ulimit -f " + std::to_string(c.limit_kb) + "; exec " + cmd);
  std::string log;
  const int rc = tu::Run(cmd + " 2>&1", &log);
  EXPECT_NE(rc, 0) << log;
  EXPECT_NE(log.find("failed"), std::string::npos) << log;
  EXPECT_TRUE(log.find("No space left") != std::string::npos || log.find("too large") != std::string::npos)
      << "the message names the fault: " << log;
  if (!c.limit_kb) return;
  auto bytes = tu::ReadFile(out);
  ASSERT_GT(bytes.size(), 100000u) << "the packs before the cut are kept";
  EXPECT_LE(bytes.size(), size_t(c.limit_kb) * 1024);
  EXPECT_EQ(bytes.size() % c.pack, 0u) << "the file ends with a whole pack";
  std::vector<psj::Pack> packs;
  std::string err;
  EXPECT_TRUE(psj::Walk(bytes, &packs, &err)) << err;
  // ffmpeg reads every pack; only the picture the cut ended may be short.
  std::string dec;
  EXPECT_EQ(tu::Run("ffmpeg -v error -i " + tu::Q(out) + " -f null - 2>&1", &dec), 0) << dec;
  size_t errors = 0;
  for (size_t p = dec.find('\n'); p != std::string::npos; p = dec.find('\n', p + 1)) ++errors;
  EXPECT_LE(errors, 3u) << dec;
}

INSTANTIATE_TEST_SUITE_P(Tools, FullDisk,
                         ::testing::Values(Case{"mux_dvd_devfull", "mux", 4, 0, 2048},
                                           Case{"mux_dvd_limit", "mux", 4, 999, 2048},
                                           Case{"mux_ps_limit", "mux", 1, 999, 2048},
                                           Case{"record_dvd_devfull", "record", 4, 0, 2048},
                                           Case{"record_dvd_limit", "record", 4, 999, 2048},
                                           Case{"record_vcd_limit", "record", 2, 300, 2324}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
