// brastel-dvb on the stand-in adapter: scan, list and record through the
// KZB_ functions of libbrastel.so; the recording judged by ffprobe.
// judge: ffmpeg
#include <gtest/gtest.h>

#include "dvbfixture.h"

namespace {
// Runs the command-line tool on generated multiplexes and checks its exit codes, its text and the
// files it leaves. The scan writes the channel list, which list prints and record searches by
// service name, so the runs depend on their order and on one shared channel folder. The last runs
// give faulty arguments.
const std::string kTool = std::string(BRASTEL_BINARY_DIR) + "/tools/brastel-dvb";

TEST(DvbTool, ScanListRecord) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  tu::TempDir fx, work;
  std::string log;
  ASSERT_TRUE(dvbt::MakeFixtures(fx.path(), &log)) << log;
  tu::ScopedRegistryHome reg;
  // Sets the root in the environment that the tool's processes inherit, so it has to outlive every
  // run.
  dvbt::ChannelFolder folder;
  const std::string sim = " --simulate " + tu::Q(fx.path());
  std::string out;
  ASSERT_EQ(tu::Run(kTool + sim + " scan", &out), 0) << out;
  EXPECT_NE(out.find("4 TV services found"), std::string::npos) << out;
  EXPECT_NE(out.find("found TV service 'Alpha Two' (channel 24)"), std::string::npos) << out;
  EXPECT_NE(out.find("found radio service 'Beta Radio' (channel 26)"), std::string::npos) << out;
  // One 1920-byte record for each TV service; Beta Radio is reported by the scan but is not in
  // this file.
  EXPECT_EQ(tu::ReadFile(folder.file("DTVCHANNELLIST.DAT")).size(), 4u * 1920);

  out.clear();
  ASSERT_EQ(tu::Run(kTool + sim + " list 2>/dev/null", &out), 0) << out;
  // PIDs are printed in decimal: 256 is 0x100 and 257 is 0x101.
  EXPECT_NE(out.find("0\tAlpha One\tBrastel\tchannel 24\tvideo 256\taudio 257\tfree"), std::string::npos)
      << out;
  EXPECT_NE(out.find("3\tGamma News\tThird\tchannel 34"), std::string::npos) << out;

  const std::string ts = work.file("rec.ts");
  out.clear();
  ASSERT_EQ(tu::Run(kTool + sim + " record 'Beta TV' --seconds 2 -o " + tu::Q(ts), &out), 0) << out;
  EXPECT_NE(out.find("recorded 'Beta TV'"), std::string::npos) << out;
  const std::vector<uint8_t> rec = tu::ReadFile(ts);
  // Two seconds of a multiplex of about 2 Mbit/s, in whole packets.
  EXPECT_GT(rec.size(), 188u * 1000);
  EXPECT_EQ(rec.size() % 188, 0u);
  out.clear();
  ASSERT_EQ(tu::Run("ffprobe -v error -show_programs -of flat " + tu::Q(ts), &out), 0) << out;
  EXPECT_NE(out.find("service_name=\"Beta TV\""), std::string::npos) << out;
  // The service that was not asked for is still named, so the recording keeps the multiplex's
  // service names whole.
  EXPECT_NE(out.find("service_name=\"Beta Radio\""), std::string::npos) << out;

  // Faults get a message and a non-zero exit.
  out.clear();
  EXPECT_EQ(tu::Run(kTool + sim + " record 'Nobody' --seconds 1 -o " + tu::Q(ts), &out) != 0, true);
  EXPECT_NE(out.find("no service named 'Nobody'"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(tu::Run(kTool + " frobnicate", &out), 2) << out;
  EXPECT_NE(out.find("unexpected argument 'frobnicate'"), std::string::npos) << out;
  out.clear();
  // The name alone is not enough: with neither --seconds nor -o the command is refused.
  EXPECT_NE(tu::Run(kTool + sim + " record 'Beta TV'", &out), 0);
  EXPECT_NE(out.find("record needs NAME"), std::string::npos) << out;
  out.clear();
  EXPECT_NE(tu::Run(kTool + " --simulate " + tu::Q(work.file("absent")) + " list", &out), 0);
  EXPECT_NE(out.find("no fixture folder"), std::string::npos) << out;
}
} // namespace
