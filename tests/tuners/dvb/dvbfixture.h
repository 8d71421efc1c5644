#pragma once
// Fixture multiplexes made by ffmpeg, and the host side of the DVB tests:
// the message function, the redirected channel folder and registry.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dvbsim.h"
#include "install.h"
#include "testutil.h"
#include "tuners/dvb/dvbrecords.h"

namespace dvbt {
struct Message {
  unsigned msg, wParam;
  intptr_t lParam;
  DVBServiceInfo info; // copied when lParam carries one
};

struct Host {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Message> messages;
  bool WaitFor(unsigned msg, unsigned wParam, int seconds) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (const Message &x : messages)
        if (x.msg == msg && x.wParam == wParam) return true;
      return false;
    });
  }
};

inline Host &TheHost() {
  static Host h;
  return h;
}

// The three multiplexes of the scan, on frequencies of the 886 table.
inline const char *const kMuxA = "533000", *const kMuxB = "545000", *const kMuxC = "593000";

inline bool MakeFixtures(const std::string &dir, std::string *log) {
  const std::string src = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                          "sine=f=440:sample_rate=48000 ";
  const std::string enc = "-c:v mpeg2video -b:v 600k -c:a mp2 -b:a 128k -t 2 ";
  const std::string a =
      "ffmpeg -v error -y " + src +
      "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=660:sample_rate=48000 "
      "-map 0:v -map 1:a -map 2:v -map 3:a -map 3:a " + enc +
      "-c:a:2 ac3 -b:a:2 96k -metadata:s:a:0 language=eng -metadata:s:a:1 language=deu "
      "-metadata:s:a:2 language=fra -program 'program_num=101:title=Alpha One:st=0:st=1' "
      "-program 'program_num=102:title=Alpha Two:st=2:st=3:st=4' -metadata:p:0 "
      "service_provider=Brastel -metadata:p:1 service_provider=Brastel -mpegts_flags system_b " +
      tu::Q(dir + "/" + kMuxA + ".ts");
  const std::string b = "ffmpeg -v error -y " + src + "-map 0:v -map 1:a -map 1:a " + enc +
                        "-metadata:s:a:0 language=eng -program 'program_num=201:title=Beta TV:st=0:st=1' "
                        "-program 'program_num=202:title=Beta Radio:st=2' -metadata:p:0 "
                        "service_provider=Second -metadata:p:1 service_provider=Second " +
                        tu::Q(dir + "/" + kMuxB + ".ts");
  const std::string c = "ffmpeg -v error -y " + src + "-map 0:v -map 1:a " + enc +
                        "-metadata:s:a:0 language=nld -mpegts_service_id 301 "
                        "-metadata service_name='Gamma News' -metadata service_provider=Third " +
                        tu::Q(dir + "/" + kMuxC + ".ts");
  return tu::Run(a, log) == 0 && tu::Run(b, log) == 0 && tu::Run(c, log) == 0;
}

// The channel folder under a private root; created like an installed
// system has it.
class ChannelFolder {
public:
  ChannelFolder() : env_("BRASTEL_TEST_ROOT", root_.path().c_str()) {
    std::string p = root_.path();
    for (const char *part : {"/root", "/.corvanthel", "/HKEY_LOCAL_MACHINE", "/Software",
                             "/Corvanthel", "/Pelmar"}) {
      p += part;
      mkdir(p.c_str(), 0755);
    }
  }
  std::string file(const std::string &n) const { return DvbChannelFolder() + n; }

private:
  tu::TempDir root_;
  tu::ScopedEnv env_;
};
} // namespace dvbt
