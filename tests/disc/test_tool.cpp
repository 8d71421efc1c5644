// judge: xorriso udfinfo
// brastel-disc on images: what it prints agrees with xorriso and udfinfo,
// and bad input gets a message naming the fault and a failing status.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "tests/disc/disc_fixtures.h"

namespace {
std::string Tool() { return std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-disc"; }

TEST(DiscTool, FindAgreesWithXorriso) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("genisoimage");
  // Both image kinds go through the same check, so the tool has to give the same form of answer
  // for a plain ISO image and for a bridge.
  for (const std::string &image : {dt::IsoImage(), dt::BridgeImage()}) {
    for (const auto &f : dt::ReportLba(image)) {
      std::string out;
      ASSERT_EQ(tu::Run(Tool() + " --image " + tu::Q(image) + " --find " + tu::Q(f.first), &out), 0) << out;
      // The whole output is compared, so an extra line or warning in it fails the test as well as
      // a wrong number.
      EXPECT_EQ(out, f.first + ": start " + std::to_string(f.second.start) + " size " +
                         std::to_string(f.second.size) + "\n");
    }
    // The trailing slash asks for a folder, which is reported without start or size.
    std::string out;
    ASSERT_EQ(tu::Run(Tool() + " --image " + tu::Q(image) + " --find /SUB/DEEP/", &out), 0);
    EXPECT_EQ(out, "/SUB/DEEP/: folder\n");
  }
}

TEST(DiscTool, InfoAgreesWithUdfinfo) {
  REQUIRE_TOOL("udfinfo");
  REQUIRE_TOOL("mkudffs");
  const std::string image = dt::SparableImage();
  const auto info = dt::UdfInfo(image);
  std::string out;
  ASSERT_EQ(tu::Run(Tool() + " --image " + tu::Q(image) + " --info", &out), 0) << out;
  EXPECT_EQ(out, "type: 4 (data disc)\nvolume: " + info.at("vid") + "\nvolume set: " + info.at("fullvsid") + "\n");
  REQUIRE_TOOL("dvdauthor");
  // With neither --info nor --find the tool still prints type and volume. Only that part is
  // matched, as the rest of the output has no judge here.
  ASSERT_EQ(tu::Run(Tool() + " --image " + tu::Q(dt::DvdVideoImage()), &out), 0) << out;
  EXPECT_NE(out.find("type: 0 (DVD-Video)\nvolume: DVDVOL\n"), std::string::npos) << out;
}

// One bad command line with the text and exit status it must give. The words GARBAGE, TINY, ISO
// and DIR in args stand for paths that are filled in when the test runs, because the parameters
// are built before any image exists.
struct Bad {
  const char *name;
  std::string args;
  std::string message;
  int status;
};

class DiscToolBadInput : public ::testing::TestWithParam<Bad> {};

TEST_P(DiscToolBadInput, FailsWithAMessage) {
  REQUIRE_TOOL("xorriso");
  const Bad &b = GetParam();
  std::string args = b.args;
  const std::string garbage = dt::Dir().file("garbage.img");
  // Forty sectors are enough to reach sector 16, where ISO 9660 descriptors begin. The pattern
  // repeats every 256 bytes, so each sector starts 11, 48, 85 and none carries an identifier.
  std::vector<uint8_t> g(40 * 2048);
  for (size_t k = 0; k < g.size(); k++) g[k] = uint8_t(k * 37 + 11);
  tu::WriteFile(garbage, g.data(), g.size());
  // Five bytes are less than one sector, and the identifier stands at offset 0 instead of byte 1
  // of sector 16.
  const std::string tiny = dt::Dir().file("tiny.img");
  tu::WriteFile(tiny, "CD001", 5);
  // Each search starts again from the front of args, so a path must not contain its own key, or
  // the loop would not end.
  for (auto [key, value] : {std::pair<std::string, std::string>{"GARBAGE", garbage}, {"TINY", tiny},
                            {"ISO", dt::IsoImage()}, {"DIR", dt::Dir().path()}})
    for (size_t p; (p = args.find(key)) != std::string::npos;) args.replace(p, key.size(), tu::Q(value));
  std::string out;
  const int rc = tu::Run(Tool() + " " + args, &out);
  EXPECT_EQ(rc, b.status) << out;
  EXPECT_NE(out.find(b.message), std::string::npos) << out;
}

// Status 2 marks a faulty command line, 1 a file, device or name that cannot be used.
INSTANTIATE_TEST_SUITE_P(
    Disc, DiscToolBadInput,
    ::testing::Values(Bad{"UnknownOption", "--bogus", "usage", 2},
                      Bad{"MissingValue", "--find", "usage", 2},
                      Bad{"MissingImage", "--image /nonexistent/x.iso", "cannot open /nonexistent/x.iso", 1},
                      Bad{"Garbage", "--image GARBAGE", "not an ISO 9660 or UDF image", 1},
                      Bad{"Truncated", "--image TINY", "not an ISO 9660 or UDF image", 1},
                      Bad{"Folder", "--image DIR", "is not a regular file", 1},
                      Bad{"NoDrive", "--device /nonexistent/sr9", "cannot open /nonexistent/sr9", 1},
                      Bad{"LongDevice", "--device /dev/" + std::string(40, 'x'), "device path too long", 1},
                      Bad{"NotOnDisc", "--image ISO --find /NOPE.TXT", "/NOPE.TXT not found", 1}),
    [](const auto &info) { return std::string(info.param.name); });
} // namespace

namespace {
// A whole DVD's image passes 2 GB: served on both builds.
TEST(DiscTool, ImageLargerThanTwoGigabytes) {
  REQUIRE_TOOL("xorriso");
  const std::string big = dt::Dir().file("big.iso");
  // Growing the copy adds only zeros at its end, so the small image's report still holds for it.
  ASSERT_TRUE(dt::Sh("cp " + tu::Q(dt::IsoImage()) + " " + tu::Q(big) + " && truncate -s 3G " + tu::Q(big)));
  const auto files = dt::ReportLba(dt::IsoImage());
  const auto &f = *files.find("/VIDEO_TS/VTS_01_1.VOB");
  std::string out;
  ASSERT_EQ(tu::Run(Tool() + " --image " + tu::Q(big) + " --find " + f.first, &out), 0) << out;
  EXPECT_EQ(out, f.first + ": start " + std::to_string(f.second.start) + " size " + std::to_string(f.second.size) +
                     "\n");
  tu::MmcDrive sim(big);
  // 3 GiB in blocks of 2048 bytes is 1572864, from a byte size that a signed 32-bit offset cannot
  // hold.
  EXPECT_EQ(sim.blocks(), 3u * 1024 * 512);
  unlink(big.c_str());
}
} // namespace
