// The host tools drive the video encoder through its public headers alone:
// the include closure of every tool source reaches no private header of the
// encoder (its core, frames, kernels or stages).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
const fs::path kRoot = BRASTEL_SOURCE_DIR;

// The encoder object, its source and destination descriptors, and the
// parameter ids they carry.
const std::set<std::string> kPublic = {"videoenc/m2venc.h", "videoenc/vsrc.h", "videoenc/vdst.h"};

// Quoted includes, resolved from the source root as the build resolves them.
std::vector<std::string> Includes(const fs::path &file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  static const std::regex inc(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, inc)) out.push_back(m[1]);
  return out;
}

// Every header the file reaches, with the chain that reached it.
void Closure(const std::string &rel, const std::string &chain, std::map<std::string, std::string> *seen) {
  for (const std::string &h : Includes(kRoot / rel)) {
    if (seen->count(h) || !fs::exists(kRoot / h)) continue;
    (*seen)[h] = chain + " -> " + h;
    Closure(h, (*seen)[h], seen);
  }
}

TEST(PublicHeaders, ToolsReachOnlyTheEncodersPublicHeaders) {
  std::vector<std::string> sources;
  for (const auto &e : fs::directory_iterator(kRoot / "tools")) {
    const std::string ext = e.path().extension().string();
    if (ext == ".cpp" || ext == ".h") sources.push_back("tools/" + e.path().filename().string());
  }
  ASSERT_FALSE(sources.empty());
  bool reachesPublic = false;
  for (const std::string &src : sources) {
    std::map<std::string, std::string> seen;
    Closure(src, src, &seen);
    for (const auto &[h, chain] : seen) {
      if (h.rfind("videoenc/", 0) != 0) continue;
      reachesPublic |= h == "videoenc/m2venc.h";
      EXPECT_TRUE(kPublic.count(h)) << "private encoder header reached: " << chain;
    }
  }
  // The check looks at something: the video tool does include the object.
  EXPECT_TRUE(reachesPublic);
}
} // namespace
