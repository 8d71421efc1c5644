// The edition classification, driven by a table of fake Windows systems so
// that every branch runs, including those that no real system reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vandrel/winedition.h"

using namespace winedition;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The stored size is bytes.size(), so a terminator counts only when the bytes include one. That
// lets a case store text that is cut short.
struct Value {
  uint32_t type;
  std::vector<uint8_t> bytes;
};

// Lays the number out low byte first, as Windows stores a REG_DWORD: 0x0400 becomes 00 04 00 00.
Value Dword(uint32_t v) {
  return {kRegDword, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}
Value Text(const std::string &s) {
  Value v{kRegSz, std::vector<uint8_t>(s.begin(), s.end())};
  v.bytes.push_back(0);
  return v;
}
// A multi-string as stored, entries separated by NULs; the caller decides
// whether the terminators are there.
Value Multi(const std::string &raw) { return {kRegMultiSz, std::vector<uint8_t>(raw.begin(), raw.end())}; }

// A Windows system as the probe sees it. Key paths are matched without
// regard to case, as the registry does.
class FakeApi : public IWinApi {
public:
  bool kernel32 = true, version_ex = true, native = true;
  bool ext_ok = true, plain_ok = true;
  WinVersionInfo ext{}, plain{};
  uint32_t version_word = 0;
  uint16_t sys_arch = 0, native_arch = 0;
  std::map<int, int> metrics;
  // Lower-cased key path to its values. Only the path is folded: value names are compared exactly,
  // so a setup must spell a name just as the probe asks for it.
  std::map<std::string, std::map<std::string, Value>> keys;
  // Goes up in RegOpen and down in RegClose, so anything but 0 after a probe means an unbalanced
  // pair.
  int open_keys = 0;
  int strlen_calls = 0;

  void Set(const std::string &key, const std::string &name, Value v) { keys[Lower(key)][name] = v; }
  // The bare index expression creates an empty key, for probes that only ask whether a key exists.
  void AddKey(const std::string &key) { keys[Lower(key)]; }

  bool HaveKernel32() override { return kernel32; }
  bool HaveGetVersionEx() override { return version_ex; }
  bool HaveGetNativeSystemInfo() override { return native; }
  bool GetVersionExtended(WinVersionInfo *out) override {
    if (!ext_ok)
      return false;
    *out = ext;
    return true;
  }
  bool GetVersionPlain(WinVersionInfo *out) override {
    if (!plain_ok)
      return false;
    // XP copies ext into plain, service pack numbers included, so the fields the plain query
    // cannot report are cleared in a copy. Otherwise a case on the fallback path could pass on
    // numbers a real system would not give.
    WinVersionInfo v = plain;
    v.sp_major = v.sp_minor = v.suite_mask = 0; // not in the plain form
    v.product_type = 0;
    *out = v;
    return true;
  }
  uint32_t GetVersionWord() override { return version_word; }
  uint16_t SystemInfoArch() override { return sys_arch; }
  uint16_t NativeSystemInfoArch() override { return native_arch; }
  int SystemMetric(int index) override {
    auto it = metrics.find(index);
    return it == metrics.end() ? 0 : it->second;
  }
  bool RegOpen(const char *path, void **key) override {
    // The handle is the address of the key's value map. std::map does not move its elements on
    // insertion, so the pointer holds until the key is erased, and nothing here erases one.
    auto it = keys.find(Lower(path));
    if (it == keys.end())
      return false;
    *key = &it->second;
    ++open_keys;
    return true;
  }
  // On entry *size is the buffer's capacity, on success the value's length. The bytes are copied
  // as stored with no NUL added, so terminating text is left to the caller. On a missing name or a
  // value that does not fit, no output is changed.
  bool RegQuery(void *key, const char *name, uint32_t *type, uint8_t *data, uint32_t *size) override {
    auto &values = *static_cast<std::map<std::string, Value> *>(key);
    auto it = values.find(name);
    if (it == values.end())
      return false;
    if (it->second.bytes.size() > *size)
      return false; // as the registry's "more data" answer
    *type = it->second.type;
    std::memcpy(data, it->second.bytes.data(), it->second.bytes.size());
    *size = uint32_t(it->second.bytes.size());
    return true;
  }
  void RegClose(void *) override { --open_keys; }
  // std::strlen reads until a NUL, so the probe must have terminated its buffer before it calls
  // this, whatever the registry held.
  int StrLen(const char *s) override {
    ++strlen_calls;
    return int(std::strlen(s));
  }
};

const char kOptions[] = "System\\CurrentControlSet\\Control\\ProductOptions";
const char kTS[] = "System\\CurrentControlSet\\Control\\Terminal Server";
const char kCV[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A system on which both queries answer. Call it before any change to ext, because it resets that
// struct. The plain answer is a copy taken at the end, so a later change to ext does not reach it.
void XP(FakeApi &a) {
  a.ext = WinVersionInfo{};
  a.ext.major = 5;
  a.ext.minor = 1;
  a.ext.build = 0x0A280A28; // only the low 16 bits count
  a.ext.platform_id = 2;
  std::strcpy(a.ext.sp_text, "Service Pack 2");
  a.ext.sp_major = 2;
  a.ext.product_type = 1;
  a.plain = a.ext;
}

// Makes the extended query fail, which forces the fallback to the plain one. The text must fit
// sp_text together with its NUL, as strcpy does not check the length.
void PlainOnly(FakeApi &a, uint32_t id, uint32_t major, uint32_t minor, uint32_t build,
               const char *text = "") {
  a.ext_ok = false;
  a.plain = WinVersionInfo{};
  a.plain.major = major;
  a.plain.minor = minor;
  a.plain.build = build;
  a.plain.platform_id = id;
  std::strcpy(a.plain.sp_text, text);
}

// One row of the table: setup shapes the fake, result is the expected return of
// ProbeWindowsEdition, and check inspects the record afterwards. The media_center answer is
// compared only when result is nonzero.
struct Case {
  const char *name;
  std::function<void(FakeApi &)> setup;
  int result;
  std::function<void(const WinEditionRecord &, const FakeApi &)> check;
  int media_center = 0;
};

const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      {"MediaCenterByMetric", [](FakeApi &a) { XP(a); a.metrics[87] = 1; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         // Comparing the whole word rather than one bit also proves that no other flag was set.
         EXPECT_EQ(r.flags, kFlagMediaCenter);
         EXPECT_EQ(r.major, 5u);
         EXPECT_EQ(r.minor, 1u);
         EXPECT_EQ(r.build, 0x0A28u);
         // The record has its own platform numbers: Windows ids 0 and 1 give 2, id 2 gives 3, id 3
         // gives 4, and the unknown ids tried below, 7 and 9, give 0.
         EXPECT_EQ(r.platform, 3u);
         // Windows product type 1 is recorded as 0 and type 3 as 1, while 2 stays 2, as the rows
         // below show.
         EXPECT_EQ(r.product_type, 0u);
         EXPECT_STREQ(r.sp_text, "Service Pack 2");
         EXPECT_STREQ(r.eff_sp_text, "Service Pack 2");
         EXPECT_EQ(r.eff_sp_major, 2);
         EXPECT_EQ(r.eff_major, 5u);
         EXPECT_EQ(r.eff_build, 0x0A28u);
         EXPECT_EQ(r.eff_platform, 3u);
       }, 1},
      {"MediaCenterInstalledOne",
       [](FakeApi &a) { XP(a); a.Set("System\\WPA\\MediaCenter", "Installed", Dword(1)); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagMediaCenter); }, 1},
      {"MediaCenterInstalledZero",
       [](FakeApi &a) { XP(a); a.Set("System\\WPA\\MediaCenter", "Installed", Dword(0)); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, 0u); }},
      {"MediaCenterInstalledNotDword",
       [](FakeApi &a) { XP(a); a.Set("System\\WPA\\MediaCenter", "Installed", Text("1")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, 0u); }},
      {"MediaCenterKeyMissing", [](FakeApi &a) { XP(a); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, 0u); }},
      {"TabletByMetricAndByKey",
       [](FakeApi &a) { XP(a); a.metrics[86] = 5; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagTabletPC); }},
      {"TabletInstalled",
       [](FakeApi &a) { XP(a); a.Set("System\\WPA\\TabletPC", "Installed", Dword(7)); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagTabletPC); }},
      {"PlainQueryNeverMediaCenter",
       [](FakeApi &a) {
         // The metric and the key both claim Media Center, yet the flag must stay clear because
         // the answer came from the plain query.
         PlainOnly(a, 2, 5, 1, 2600, "Service Pack 2");
         a.metrics[87] = 1;
         a.Set("System\\WPA\\MediaCenter", "Installed", Dword(1));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.flags & kFlagMediaCenter, 0u);
         // GetVersionPlain clears sp_major, so this 2 has to be parsed from the text.
         EXPECT_EQ(r.sp_major, 2);
         EXPECT_EQ(r.eff_sp_major, 2);
       }},
      {"SuiteMaskBits",
       [](FakeApi &a) { XP(a); a.ext.suite_mask = 0x1 | 0x2 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x8; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         // Nine mask bits go in and eight flags come out: 0x8 has no flag and must not disturb the
         // others.
         EXPECT_EQ(r.flags, kFlagSmallBusiness | kFlagEnterprise | kFlagTerminal | kFlagEmbedded |
                                kFlagDatacenter | kFlagSingleUserTS | kFlagPersonal | kFlagBlade);
       }},
      {"ExtendedProductTypeServer", [](FakeApi &a) { XP(a); a.ext.product_type = 3; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.product_type, 1u); }},
      {"ExtendedProductTypeDomainController",
       [](FakeApi &a) { XP(a); a.ext.product_type = 2; a.Set(kOptions, "ProductType", Text("LanSecNT")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.product_type, 2u);
         EXPECT_EQ(r.flags, kFlagLansecNT);
       }},
      {"ExtendedLanmanFlag",
       [](FakeApi &a) { XP(a); a.Set(kOptions, "ProductType", Text("LANMANNT")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.flags, kFlagLanmanNT);
         EXPECT_EQ(r.product_type, 0u); // the extended query's type stands
       }},
      {"ExtendedPlatformCE", [](FakeApi &a) { XP(a); a.ext.platform_id = 3; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.platform, 4u); }},
      {"ExtendedPlatform9x", [](FakeApi &a) { XP(a); a.ext.platform_id = 1; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.platform, 2u); }},
      {"ExtendedPlatformUnknown", [](FakeApi &a) { XP(a); a.ext.platform_id = 9; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.platform, 0u); }},
      {"Win98BuildGivesServicePack", [](FakeApi &a) { PlainOnly(a, 1, 4, 10, 2000); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.platform, 2u);
         // With no text and the plain query's numbers cleared, this comes from the build: 2000
         // gives 1, while 2222 in the next row gives 0.
         EXPECT_EQ(r.eff_sp_major, 1);
         EXPECT_EQ(r.eff_sp_minor, 0);
       }},
      {"Win98LateBuildKeepsZero", [](FakeApi &a) { PlainOnly(a, 1, 4, 10, 2222); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.eff_sp_major, 0); }},
      {"Win95EarlyBuild", [](FakeApi &a) { PlainOnly(a, 1, 4, 0, 1000); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.eff_sp_major, 1); }},
      {"Win95OSR2", [](FakeApi &a) { PlainOnly(a, 1, 4, 0, 1111); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         // The build alone separates the Windows 95 rows: 1000 gives 1, 1111 gives 2.0 and 1300
         // gives 2.5.
         EXPECT_EQ(r.eff_sp_major, 2);
         EXPECT_EQ(r.eff_sp_minor, 0);
       }},
      {"Win95OSR25", [](FakeApi &a) { PlainOnly(a, 1, 4, 0, 1300); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.eff_sp_major, 2);
         EXPECT_EQ(r.eff_sp_minor, 5);
         EXPECT_EQ(r.sp_major, 0); // only the effective service pack moves
       }},
      {"Win9xBuildHighWordDropped", [](FakeApi &a) { PlainOnly(a, 1, 4, 10, 0x04102000 | 2000); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         // The build passed in is 0x041027D0; dropping the high word leaves 0x27D0, which is what
         // this expression gives.
         EXPECT_EQ(r.build, 0x2000u | 2000u);
       }},
      {"NT4ServicePack6aHotfix",
       [](FakeApi &a) {
         PlainOnly(a, 2, 4, 0, 1381, "Service Pack 6");
         // The key has no values: its existence alone must turn service pack 6 into 6.1. The next
         // row is the same system without the key and expects minor 0.
         a.AddKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009");
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.platform, 3u);
         EXPECT_EQ(r.sp_major, 6);
         EXPECT_EQ(r.sp_minor, 1);
         EXPECT_EQ(r.eff_sp_minor, 1);
       }},
      {"NT4ServicePack6NoHotfix", [](FakeApi &a) { PlainOnly(a, 2, 4, 0, 1381, "Service Pack 6"); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.eff_sp_minor, 0); }},
      {"NTProductTypes",
       [](FakeApi &a) { PlainOnly(a, 2, 4, 0, 1381, ""); a.Set(kOptions, "ProductType", Text("lanmannt")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         // The plain query gives no product type, so the registry text decides: lanmannt and
         // LANSECNT give 2, SERVERNT gives 1 and WinNT gives 0. In ExtendedLanmanFlag the same
         // text sets only the flag.
         EXPECT_EQ(r.product_type, 2u);
         EXPECT_EQ(r.flags, kFlagLanmanNT);
         EXPECT_EQ(r.sp_major, 0);
       }},
      {"NTServerNT",
       [](FakeApi &a) { PlainOnly(a, 2, 4, 0, 1381); a.Set(kOptions, "ProductType", Text("SERVERNT")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.product_type, 1u);
         EXPECT_EQ(r.flags, 0u);
       }},
      {"NTLansecNT",
       [](FakeApi &a) { PlainOnly(a, 2, 4, 0, 1381); a.Set(kOptions, "ProductType", Text("LANSECNT")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.product_type, 2u);
         EXPECT_EQ(r.flags, kFlagLansecNT);
       }},
      {"NTWorkstation",
       [](FakeApi &a) { PlainOnly(a, 2, 4, 0, 1381); a.Set(kOptions, "ProductType", Text("WinNT")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.product_type, 0u); }},
      {"ProductSuiteEntries",
       [](FakeApi &a) {
         PlainOnly(a, 2, 5, 0, 2195);
         // The length is passed because a std::string built from the bare literal would stop at
         // the first NUL. It counts 16 + 6 + 9 bytes for the three entries and 1 for the empty
         // entry that ends the list.
         a.Set(kOptions, "ProductSuite", Multi(std::string("Terminal Server\0Other\0personal\0\0", 32)));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &a) {
         EXPECT_EQ(r.flags, kFlagTerminal | kFlagPersonal);
         // One call for each of the three entries: an unknown name is stepped over, and the empty
         // entry ends the walk before it is measured.
         EXPECT_EQ(a.strlen_calls, 3);
       }},
      {"ProductSuiteAllNames",
       [](FakeApi &a) {
         PlainOnly(a, 2, 5, 0, 2195);
         // 4 + 11 bytes plus the literal's own closing NUL make 16, so the list ends in an empty
         // entry. SBS gives the same flag as the name in the next row.
         a.Set(kOptions, "ProductSuite", Multi(std::string("SBS\0Enterprise\0", 16)));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.flags, kFlagSmallBusiness | kFlagEnterprise);
       }},
      {"ProductSuiteSmallBusiness",
       [](FakeApi &a) {
         PlainOnly(a, 2, 5, 0, 2195);
         // 15 bytes end right after the entry's NUL, with no empty entry behind it, so the walk
         // has to stop at the value's size.
         a.Set(kOptions, "ProductSuite", Multi(std::string("Small Business\0", 15)));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagSmallBusiness); }},
      {"ProductSuiteWithoutTerminators",
       [](FakeApi &a) {
         PlainOnly(a, 2, 5, 0, 2195);
         a.Set(kOptions, "ProductSuite", Multi(std::string(512, 'x')));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &a) {
         EXPECT_EQ(r.flags, 0u);
         // One call shows that the value was read and taken as a single long entry, which the
         // probe had to terminate itself before measuring.
         EXPECT_EQ(a.strlen_calls, 1);
       }},
      {"ProductSuiteLastEntryUnterminated",
       [](FakeApi &a) {
         PlainOnly(a, 2, 5, 0, 2195);
         // 19 is 11 + 8 and leaves out the literal's closing NUL, so the last name reaches the
         // probe unterminated and must still be recognised.
         a.Set(kOptions, "ProductSuite", Multi(std::string("Enterprise\0Personal", 19)));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.flags, kFlagEnterprise | kFlagPersonal);
       }},
      {"ProductSuiteTooLargeIgnored",
       [](FakeApi &a) {
         PlainOnly(a, 2, 5, 0, 2195);
         a.Set(kOptions, "ProductSuite", Multi(std::string(4000, 'x')));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, 0u); }},
      {"ProductSuiteNotMultiString",
       [](FakeApi &a) { PlainOnly(a, 2, 5, 0, 2195); a.Set(kOptions, "ProductSuite", Text("Personal")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, 0u); }},
      {"SingleUserTerminalServices",
       [](FakeApi &a) { PlainOnly(a, 2, 5, 0, 2195); a.Set(kTS, "TSAppCompat", Dword(0)); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagSingleUserTS); }},
      {"TerminalServicesAppCompatOn",
       [](FakeApi &a) { PlainOnly(a, 2, 5, 0, 2195); a.Set(kTS, "TSAppCompat", Dword(1)); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, 0u); }},
      {"SubVersionA",
       [](FakeApi &a) {
         XP(a);
         a.ext.sp_major = 1;
         a.Set(kCV, "SubVersionNumber", Text("A"));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         // The letter A turns service pack 1 into 1.1, in the reported and the effective fields
         // alike.
         EXPECT_EQ(r.sp_minor, 1);
         EXPECT_EQ(r.eff_sp_minor, 1);
       }},
      {"SubVersionNeedsMinorVersion",
       [](FakeApi &a) {
         XP(a);
         // Lowers the version to 5.0, where the letter must have no effect.
         a.ext.minor = 0;
         a.ext.sp_major = 1;
         a.Set(kCV, "SubVersionNumber", Text("a"));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.eff_sp_minor, 0); }},
      {"KernelKindUniFree", [](FakeApi &a) { XP(a); a.Set(kCV, "CurrentType", Text("Uniprocessor Free")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagUniFree); }},
      {"KernelKindUniChecked",
       [](FakeApi &a) { XP(a); a.Set(kCV, "CurrentType", Text("uniprocessor checked")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagUniChecked); }},
      {"KernelKindMultiFree",
       [](FakeApi &a) { PlainOnly(a, 2, 4, 0, 1381); a.Set(kCV, "CurrentType", Text("Multiprocessor Free")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagMultiFree); }},
      {"KernelKindMultiChecked",
       [](FakeApi &a) { XP(a); a.Set(kCV, "CurrentType", Text("Multiprocessor Checked")); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, kFlagMultiChecked); }},
      {"KernelKindUnterminatedText",
       [](FakeApi &a) {
         XP(a);
         // The value has no NUL, so the comparison has to stay inside the buffer and match no
         // kernel name.
         a.Set(kCV, "CurrentType", Value{kRegSz, std::vector<uint8_t>(512, 'M')});
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, 0u); }},
      {"CE", [](FakeApi &a) { PlainOnly(a, 3, 4, 20, 1); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.platform, 4u);
         EXPECT_EQ(r.eff_platform, 4u);
         EXPECT_EQ(r.product_type, 0u);
       }},
      {"Win32s", [](FakeApi &a) { PlainOnly(a, 0, 1, 2, 3, "Win32s text"); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.platform, 2u);
         EXPECT_EQ(r.major, 1u);
         EXPECT_STREQ(r.sp_text, "Win32s text");
         // The effective fields are replaced as a set by version 3.10, build 0, platform 1 and an
         // empty text, while the reported version and its text stay in the record.
         EXPECT_EQ(r.eff_major, 3u);
         EXPECT_EQ(r.eff_minor, 10u);
         EXPECT_EQ(r.eff_build, 0u);
         EXPECT_EQ(r.eff_platform, 1u);
         EXPECT_STREQ(r.eff_sp_text, "");
       }},
      {"PlainUnknownPlatform", [](FakeApi &a) { PlainOnly(a, 7, 6, 0, 6000); }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         // An unknown id is no failure: the probe still returns 1 and carries the version into the
         // effective fields.
         EXPECT_EQ(r.platform, 0u);
         EXPECT_EQ(r.eff_major, 6u);
       }},
      {"NoVersionExCSDText",
       [](FakeApi &a) {
         a.version_ex = false;
         // The low byte is the major version and the next byte the minor, so this means 4.0. The
         // high word, 0x0A28, is not taken as a build: the row expects build 0.
         a.version_word = 0x0A280004;
         a.Set("Software\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion", Text("Service Pack 3"));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.major, 4u);
         EXPECT_EQ(r.minor, 0u);
         EXPECT_EQ(r.build, 0u);
         EXPECT_EQ(r.platform, 3u);
         EXPECT_EQ(r.sp_major, 3);
         EXPECT_EQ(r.eff_sp_major, 3);
         EXPECT_EQ(r.eff_platform, 3u);
       }},
      {"NoVersionExCSDDword",
       [](FakeApi &a) {
         a.version_ex = false;
         a.version_word = 0x00000A03;
         // As a number, the service pack is in the second byte: 0x0400 gives 4. In the row above
         // it is parsed from text instead.
         a.Set(kCV, "CSDVersion", Dword(0x0400));
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.major, 3u);
         EXPECT_EQ(r.minor, 10u);
         EXPECT_EQ(r.sp_major, 4);
       }},
      {"NoVersionExCSDOtherType",
       [](FakeApi &a) {
         a.version_ex = false;
         a.version_word = 4;
         a.Set(kCV, "CSDVersion", Value{3, {1, 2, 3, 4}});
       }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.sp_major, 0); }},
      {"NoVersionExNoMediaCenter",
       [](FakeApi &a) { a.version_ex = false; a.version_word = 5; a.metrics[87] = 1; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) { EXPECT_EQ(r.flags, 0u); }},
      {"NoKernel32", [](FakeApi &a) { a.kernel32 = false; XP(a); a.metrics[87] = 1; }, 0,
       [](const WinEditionRecord &r, const FakeApi &) {
         WinEditionRecord zero;
         // memset also clears any padding, which memcmp compares. The test body fills the record
         // with 0xA5 first, so the match holds only if the probe zeroed the whole of it before
         // giving up.
         std::memset(&zero, 0, sizeof(zero));
         EXPECT_EQ(std::memcmp(&r, &zero, sizeof(r)), 0);
       }},
      {"BothQueriesFail", [](FakeApi &a) { XP(a); a.ext_ok = false; a.plain_ok = false; a.metrics[87] = 1; }, 0,
       [](const WinEditionRecord &, const FakeApi &) {}},
      {"NativeArchitecture",
       [](FakeApi &a) { XP(a); a.sys_arch = 0; a.native_arch = 9; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.arch, 1u);
         EXPECT_EQ(r.native_arch, 6u);
       }},
      {"NoNativeArchitectureCall",
       [](FakeApi &a) { XP(a); a.native = false; a.sys_arch = 6; a.native_arch = 9; }, 1,
       [](const WinEditionRecord &r, const FakeApi &) {
         EXPECT_EQ(r.arch, 5u);
         // Without the native call the ordinary architecture serves for both fields: 6 gives 5.
         // Using the fake's native_arch of 9 would give 6.
         EXPECT_EQ(r.native_arch, 5u);
       }},
  };
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ProbeTable : public ::testing::TestWithParam<Case> {};

// Runs one row through a fresh fake and probe, checks the row's own fields, then tests what must
// hold for every row whatever its result.
TEST_P(ProbeTable, Classifies) {
  const Case &c = GetParam();
  FakeApi api;
  c.setup(api);
  WinEditionRecord rec;
  std::memset(&rec, 0xA5, sizeof(rec)); // the probe must zero it
  CWinEditionProbe probe;
  ASSERT_EQ(probe.ProbeWindowsEdition(&rec, api), c.result);
  c.check(rec, api);
  if (c.result) {
    EXPECT_EQ(probe.IsMediaCenter(&rec), c.media_center);
  }
  // Texts are always terminated inside their fields.
  EXPECT_NE(std::memchr(rec.sp_text, 0, sizeof(rec.sp_text)), nullptr);
  // The 0xA5 fill holds no zero byte, so a NUL found here was written by the probe, even in the
  // rows that return 0. The search is bounded by the field and cannot run past it.
  EXPECT_NE(std::memchr(rec.eff_sp_text, 0, sizeof(rec.eff_sp_text)), nullptr);
  EXPECT_EQ(api.open_keys, 0) << "a registry key was left open";
}

// The row's name becomes part of the test's name, so it must be unique and made of ASCII letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Systems, ProbeTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(Probe, ArchitectureCodes) {
  // Pairs of Windows code and record code. The scales differ by more than an offset, for 4 gives
  // 10 and 9 gives 6, and codes 0 and 10 share 1. The unmapped codes tried, 11, 12 and 0xFFFF,
  // give 0, which none of the others does.
  const std::pair<uint16_t, uint32_t> rows[] = {{0, 1}, {10, 1}, {1, 2}, {2, 3}, {3, 4},  {4, 10},
                                                {5, 9}, {6, 5},  {7, 7}, {8, 8}, {9, 6},  {11, 0},
                                                {12, 0}, {0xFFFF, 0}};
  for (const auto &r : rows)
    EXPECT_EQ(ArchitectureCode(r.first), r.second) << "windows code " << r.first;
}

TEST(Probe, ServicePackTextTerminatedWhenFull) {
  FakeApi api;
  XP(api);
  std::memset(api.ext.sp_text, 'S', sizeof(api.ext.sp_text)); // no terminator at all
  WinEditionRecord rec;
  CWinEditionProbe probe;
  ASSERT_EQ(probe.ProbeWindowsEdition(&rec, api), 1);
  // Only the last byte may be given up for the terminator; both fields must otherwise stay full.
  EXPECT_EQ(std::strlen(rec.sp_text), sizeof(rec.sp_text) - 1);
  EXPECT_EQ(std::strlen(rec.eff_sp_text), sizeof(rec.eff_sp_text) - 1);
}

TEST(Probe, ServicePackNumberDoesNotOverflow) {
  FakeApi api;
  // The number needs more than 32 bits. Cutting it to 16 bits would give 59391, so the expected
  // 0xFFFF shows that it is clamped at the top of the range.
  PlainOnly(api, 2, 4, 0, 1381, "Service Pack 99999999999");
  WinEditionRecord rec;
  CWinEditionProbe probe;
  ASSERT_EQ(probe.ProbeWindowsEdition(&rec, api), 1);
  EXPECT_EQ(rec.sp_major, 0xFFFF);
}

} // namespace
