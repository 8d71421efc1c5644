// judge: ffprobe
// The shared library's exports are exactly the host interface, and the
// installed tree (library, header, pkg-config file, tools, stand-in) is
// enough for a host built against it to record.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/testutil.h"

namespace {

// Matches one line at a time: a declaration counts only when KZB_API opens the line, the type is
// in lower-case words without a star, and the name and its opening parenthesis stand on that same
// line. A header that can't be opened gives an empty set.
std::set<std::string> HeaderFunctions() {
  std::ifstream in(std::string(BRASTEL_SOURCE_DIR) + "/capture/kzb.h");
  std::set<std::string> names;
  std::string line;
  const std::regex decl("^KZB_API [a-z_0-9 ]+\\b(KZB_[A-Za-z_0-9]+)\\(");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, decl)) names.insert(m[1]);
  return names;
}

TEST(Exports, TheSharedLibraryExportsExactlyTheHostInterface) {
  REQUIRE_TOOL("nm");
  std::string out;
  ASSERT_EQ(tu::Run("nm -D --defined-only " + tu::Q(std::string(BRASTEL_BINARY_DIR) + "/libbrastel.so"),
                    &out),
            0)
      << out;
  std::set<std::string> exported;
  std::istringstream in(out);
  std::string addr, kind, name;
  // With --defined-only each symbol has an address, so reading three words at a time stays in step
  // with nm's lines.
  while (in >> addr >> kind >> name)
    if (kind != "A") exported.insert(name); // version nodes are absolute symbols
  const std::set<std::string> declared = HeaderFunctions();
  // Guards the comparison below: if the header was not found or the pattern stopped matching, two
  // empty sets would otherwise agree.
  ASSERT_GT(declared.size(), 30u);
  EXPECT_EQ(exported, declared);
}

TEST(Install, AHostBuiltAgainstTheInstalledTreeRecords) {
  REQUIRE_TOOL("pkg-config");
  REQUIRE_TOOL("ffprobe");
  tu::TempDir dir;
  const std::string prefix = dir.file("inst");
  std::string log;
  ASSERT_EQ(tu::Run("cmake --install " + tu::Q(BRASTEL_BINARY_DIR) + " --prefix " + tu::Q(prefix), &log), 0)
      << log;
  // Searched for because the library directory's name differs between systems, such as lib or
  // lib64.
  std::string pc;
  ASSERT_EQ(tu::Run("find " + tu::Q(prefix) + " -name brastel.pc", &pc), 0);
  ASSERT_FALSE(pc.empty()) << log;
  pc = pc.substr(0, pc.find('\n'));
  const std::string pcdir = pc.substr(0, pc.rfind('/'));
  std::string flags;
  ASSERT_EQ(tu::Run("PKG_CONFIG_PATH=" + tu::Q(pcdir) + " pkg-config --cflags --libs brastel", &flags), 0)
      << flags;
  while (!flags.empty() && (flags.back() == '\n' || flags.back() == ' ')) flags.pop_back();
  // Two levels up from the .pc file: inst/lib/pkgconfig/brastel.pc gives pcdir inst/lib/pkgconfig
  // and libdir inst/lib.
  const std::string libdir = pcdir.substr(0, pcdir.rfind('/'));
  const std::string host = dir.file("minihost");
  // The flags go in unquoted so that the shell splits them into separate options. The rpath lets
  // the host find the library under the temporary prefix at run time.
  ASSERT_EQ(tu::Run(std::string(BRASTEL_CXX) + " " + BRASTEL_CXX_FLAGS + " -o " + tu::Q(host) + " " +
                        tu::Q(std::string(BRASTEL_SOURCE_DIR) + "/tests/capture/host/minihost.cpp") +
                        " " + flags + " -Wl,-rpath," + libdir,
                    &log),
            0)
      << log;
  // No card here: the installed stand-in serves the host's devices.
  const std::string standin = libdir + "/brastel/libbrastel-capsim.so";
  // A preloaded library comes ahead of the address checker's runtime, which refuses to start in
  // that order unless the link-order check is off.
  const std::string env = "LD_PRELOAD=" + tu::Q(standin) + " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ";
  const std::string out = dir.file("five.mpg");
  ASSERT_EQ(tu::Run(env + tu::Q(host) + " 5 " + tu::Q(out), &log), 0) << log;
  std::string n;
  EXPECT_EQ(tu::Run("ffprobe -v error -count_frames -select_streams v -show_entries "
                    "stream=nb_read_frames -of csv=p=0 " + tu::Q(out), &n),
            0);
  // minihost limits the recording to SECONDS * 25 frames, so 5 gives 125. Empty probe output reads
  // as 0 and fails.
  EXPECT_EQ(std::atoi(n.c_str()), 125) << n;
  // The installed tool finds its stand-in by itself.
  const std::string out2 = dir.file("tool.mpg");
  ASSERT_EQ(tu::Run("ASAN_OPTIONS=detect_leaks=0 " + tu::Q(prefix + "/bin/brastel-record") +
                        " -q --simulate --seconds 1 -o " + tu::Q(out2), &log),
            0)
      << log;
  // Cleared so that the first recording's count can't pass for this one's.
  n.clear();
  tu::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
          "-of csv=p=0 " + tu::Q(out2), &n);
  EXPECT_EQ(std::atoi(n.c_str()), 25) << n;
}

} // namespace
