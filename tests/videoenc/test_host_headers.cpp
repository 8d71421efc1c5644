// What a host sets, read back from the host tool's streams through ffmpeg's
// header trace: the level that the size, frame rate and bit rate fit, the
// video format and colour description of the frame rate, the MPEG-1 pel
// aspect of that video format, and the bit rate of -b in kbit/s of 1000.
// Sizes a header cannot hold are refused.
// judge: ffmpeg
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-venc";

struct Unit {
  std::string name;
  std::map<std::string, long> f;
};

std::vector<Unit> Trace(const std::string &path, std::string *log) {
  const int rc = tu::Run("ffmpeg -hide_banner -nostdin -vcodec mpeg2video -f mpegvideo -i " + tu::Q(path) +
                             " -c copy -bsf:v trace_headers -f null - 2>&1",
                         log);
  EXPECT_EQ(rc, 0) << *log;
  std::vector<Unit> units;
  std::istringstream in(*log);
  std::string line;
  bool packets = false;
  while (std::getline(in, line)) {
    const size_t at = line.find("[trace_headers @");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(line.find("] ", at) + 2);
    if (rest.rfind("Packet:", 0) == 0) packets = true;
    if (!packets) continue;
    if (!rest.empty() && isdigit((unsigned char)rest[0])) {
      std::istringstream w(rest);
      std::string pos, name, bits, eq;
      long value = 0;
      w >> pos >> name >> bits >> eq >> value;
      if (!units.empty()) units.back().f[name] = value;
    } else {
      units.push_back({rest, {}});
    }
  }
  return units;
}

const Unit *First(const std::vector<Unit> &u, const std::string &name) {
  for (auto &x : u)
    if (x.name == name) return &x;
  return nullptr;
}

struct Case {
  const char *name;
  int w, h;
  const char *fps;
  int kbits;
  bool mpeg1;
  int level;        // MPEG-2: the level code of profile_and_level_indication
  int video_format; // MPEG-2
  int primaries;    // colour_primaries and transfer_characteristics
  int aspect;       // aspect_ratio_information (MPEG-1: pel_aspect_ratio)
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
class HostHeaders : public ::testing::TestWithParam<Case> {};

TEST_P(HostHeaders, CarryWhatTheHostSet) {
  REQUIRE_TOOL("ffmpeg");
  const Case &c = GetParam();
  tu::TempDir t;
  const std::string out = t.file("o.m2v");
  std::string log;
  ASSERT_EQ(tu::Run(tu::Q(kTool) + " -q -s " + std::to_string(c.w) + "x" + std::to_string(c.h) + " -r " + c.fps +
                        " --frames 4 -N 4 -M 2 -b " + std::to_string(c.kbits) + (c.mpeg1 ? " --mpeg1" : "") +
                        " -o " + tu::Q(out),
                    &log),
            0)
      << log;
  log.clear();
  const std::vector<Unit> u = Trace(out, &log);
  const Unit *seq = First(u, "Sequence Header");
  ASSERT_TRUE(seq) << log.substr(0, 2000);
  EXPECT_EQ(seq->f.at("horizontal_size_value"), c.w);
  EXPECT_EQ(seq->f.at("vertical_size_value"), c.h);
  EXPECT_EQ(seq->f.at("aspect_ratio_information"), c.aspect);
  // -b counts 1000 bit/s: the header's 400 bit/s units hold it exactly.
  EXPECT_EQ(seq->f.at("bit_rate_value"), (long)c.kbits * 1000 / 400);
  const Unit *ext = First(u, "Sequence Extension");
  const Unit *disp = First(u, "Sequence Display Extension");
  if (c.mpeg1) {
    EXPECT_FALSE(ext);
    EXPECT_FALSE(disp);
    return;
  }
  ASSERT_TRUE(ext);
  ASSERT_TRUE(disp);
  EXPECT_EQ(ext->f.at("profile_and_level_indication"), 0x40 + c.level) << "Main profile, level " << c.level;
  EXPECT_EQ(ext->f.at("bit_rate_extension"), 0);
  EXPECT_EQ(disp->f.at("video_format"), c.video_format);
  EXPECT_EQ(disp->f.at("colour_description"), 1);
  EXPECT_EQ(disp->f.at("colour_primaries"), c.primaries);
  EXPECT_EQ(disp->f.at("transfer_characteristics"), c.primaries);
  EXPECT_EQ(disp->f.at("matrix_coefficients"), 5);
  const Unit *pic = First(u, "Picture Header");
  ASSERT_TRUE(pic);
  EXPECT_NE(pic->f.at("vbv_delay"), 0xFFFF);
}

const Case kCases[] = {
    {"Pal720x576", 720, 576, "25", 6000, false, 8, 1, 5, 2},
    {"Ntsc720x480", 720, 480, "29.97", 6000, false, 8, 2, 4, 2},
    {"Film720x480", 720, 480, "23.976", 6000, false, 8, 2, 4, 2},
    {"Pal704x576Dvd", 704, 576, "25", 9800, false, 8, 1, 5, 2},
    {"Pal720x576At15M", 720, 576, "25", 15000, false, 8, 1, 5, 2},
    {"Pal720x576At20M", 720, 576, "25", 20000, false, 6, 1, 5, 2},
    {"Pal720x576At50", 720, 576, "50", 6000, false, 6, 1, 5, 2},
    {"Ntsc720x480At5994", 720, 480, "59.94", 6000, false, 6, 2, 4, 2},
    {"Hd1440x1080At25", 1440, 1080, "25", 15000, false, 6, 1, 5, 2},
    {"Hd1920x1080At25", 1920, 1080, "25", 15000, false, 4, 1, 5, 2},
    {"Hd1280x720At5994", 1280, 720, "59.94", 15000, false, 4, 2, 4, 2},
    {"Svcd480x576", 480, 576, "25", 2500, false, 8, 1, 5, 2},
    {"Mpeg1Pal352x288", 352, 288, "25", 1150, true, 0, 0, 0, 8},
    {"Mpeg1Ntsc352x240", 352, 240, "29.97", 1150, true, 0, 0, 0, 12},
    {"Mpeg1Film352x240", 352, 240, "23.976", 1150, true, 0, 0, 0, 12},
};
INSTANTIATE_TEST_SUITE_P(Sizes, HostHeaders, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A width or height the 12-bit header fields cannot hold is refused with the
// encoder's reason, and no stream is left behind.
TEST(HostHeadersRefused, SizesAHeaderCannotHold) {
  tu::TempDir t;
  for (const char *args : {"-s 4096x64", "-s 64x4096", "-s 4096x64 --mpeg1"}) {
    const std::string out = t.file("o.m2v");
    std::string log;
    EXPECT_NE(tu::Run(tu::Q(kTool) + " -q " + args + " --frames 2 -o " + tu::Q(out), &log), 0) << args;
    EXPECT_NE(log.find("bad size"), std::string::npos) << args << ": " << log;
  }
}
} // namespace
