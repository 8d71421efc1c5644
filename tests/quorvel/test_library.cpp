// libquorvel.so as a host sees it: one exported symbol, and effects that
// work through the host header alone.
// judge: nm
#include "quorvel/quorvel.h"
#include "tests/support/testutil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace {

// Runs nm on the built library and turns each symbol line into its kind and name joined by a
// space, so one comparison covers both.
TEST(QuorvelLibrary, FactoryIsTheOnlyExport) {
  REQUIRE_TOOL("nm");
  std::string out;
  ASSERT_EQ(tu::Run("nm -D --defined-only " + tu::Q(QUORVEL_SO), &out), 0) << out;
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr, kind, name;
    ls >> addr >> kind >> name;
    // A symbol line has three fields; a line with fewer leaves the name empty and is skipped.
    if (!name.empty()) names.push_back(kind + " " + name);
  }
  ASSERT_EQ(names.size(), 1u) << out;
  // T marks a global symbol in the text section, and the rest is the mangled form of
  // CBaseQuorvel::CreateQuorvel(QuorvelType). Renaming it or changing its parameter breaks this
  // string and the dlsym lookup below.
  EXPECT_EQ(names[0], "T _ZN12CBaseQuorvel13CreateQuorvelE11QuorvelType");
  // Nothing of the built-in probe, settings or registry, nor the test hook.
  EXPECT_EQ(out.find("CPUCheckSetTestOverride"), std::string::npos);
  EXPECT_EQ(out.find("RegOpenKeyEx"), std::string::npos);
}

TEST(QuorvelLibrary, HostLoadsAndRunsBothEffects) {
  tu::ScopedRegistryHome home;
  void *h = dlopen(QUORVEL_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  typedef CBaseQuorvel *(*Factory)(QuorvelType);
  Factory create = reinterpret_cast<Factory>(dlsym(h, "_ZN12CBaseQuorvel13CreateQuorvelE11QuorvelType"));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(static_cast<QuorvelType>(12)), nullptr);
  // 720 x 576 is a ratio of 1.25, which the stretch resamples, so Process returns 0 for both
  // effects.
  const int w = 720, hgt = 576;
  std::vector<uint8_t> src(w * hgt * 2), dst(src.size(), 0);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>((i * 13) ^ (i >> 7));
  for (QuorvelType t : {QuorvelNonlinearStretch, QuorvelAdaptiveTone}) {
    CBaseQuorvel *e = create(t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->QueryStatus(), 1);
    EXPECT_EQ(e->SetFormat(PixYUY2, w, hgt, 16), 0);
    // 133 is the stretch's upper limit for the first value; the tone effect refuses anything above
    // 100.
    EffectParams p = {{t == QuorvelNonlinearStretch ? 133u : 100u, 0, 50}};
    EXPECT_EQ(e->SetParams(&p), 0);
    EXPECT_EQ(e->SetDstAlign(16), 0);
    EXPECT_EQ(e->Process(dst.data(), src.data()), 0);
    EXPECT_NE(dst, src);
    EffectParams g;
    EXPECT_EQ(e->GetParams(&g), 0);
    EXPECT_EQ(g.p[2], 50u);
    // The effect's code lives in the library, so the object must go before dlclose.
    delete e;
  }
  dlclose(h);
}

} // namespace
