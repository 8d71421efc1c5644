#pragma once
// Fixture multiplexes made by ffmpeg, and the host side of the DVB tests:
// the message function, the redirected channel folder and registry.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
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
  // Runs on the posting thread for every message, as a host's code would.
  std::function<void(unsigned msg)> onMessage;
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

// What the test's PostMessageENG does: keeps the message, takes over the
// record it carries, and wakes the waiters.
inline void RecordMessage(unsigned msg, unsigned wParam, intptr_t lParam) {
  Host &h = TheHost();
  Message m{msg, wParam, lParam, {}};
  if ((msg == TUNER_MSG_DVB_SCAN && wParam == 2) || msg == TUNER_MSG_DVB_CHANNEL_INFO) {
    m.info = *reinterpret_cast<DVBServiceInfo *>(lParam);
    delete reinterpret_cast<DVBServiceInfo *>(lParam);
  }
  {
    std::lock_guard<std::mutex> g(h.m);
    h.messages.push_back(m);
  }
  if (h.onMessage) h.onMessage(msg);
  h.cv.notify_all();
}

inline void ClearMessages() {
  std::lock_guard<std::mutex> g(TheHost().m);
  TheHost().messages.clear();
  TheHost().onMessage = nullptr;
}

inline size_t CountMessages(unsigned msg) {
  std::lock_guard<std::mutex> g(TheHost().m);
  size_t n = 0;
  for (const Message &x : TheHost().messages) n += x.msg == msg;
  return n;
}

// Waits until done() holds, up to the deadline; what is waited for is a
// counter of the stand-in or the controller, never a fixed time.
inline bool WaitUntil(const std::function<bool()> &done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Reads total bytes in reads of buf.size() and checks them against the
// looped fixture: the stream joins it at some packet and then follows it
// byte for byte. False with the reason when it does not.
inline bool ReadsBackTheFixture(const std::function<int(uint8_t *, int)> &read,
                                const std::vector<uint8_t> &fx, size_t total, size_t chunk,
                                std::string *why) {
  std::vector<uint8_t> buf(chunk);
  size_t got = 0, start = 0;
  if (fx.empty()) return *why = "no fixture", false;
  while (got < total) {
    const int n = read(buf.data(), int(buf.size()));
    if (n != int(buf.size())) return *why = "short read after " + std::to_string(got), false;
    if (got == 0) {
      start = fx.size();
      for (size_t p = 0; p < fx.size() && start == fx.size(); p += 188) {
        bool m = true;
        for (size_t i = 0; i < 188 * 20 && i < buf.size() && m; ++i) m = buf[i] == fx[(p + i) % fx.size()];
        if (m) start = p;
      }
      if (start == fx.size()) return *why = "the first packets are not the fixture's", false;
    }
    for (int i = 0; i < n; ++i)
      if (buf[size_t(i)] != fx[(start + got + size_t(i)) % fx.size()])
        return *why = "differs at byte " + std::to_string(got + size_t(i)), false;
    got += size_t(n);
  }
  return true;
}

// A list of one channel on multiplex A, written as a scan would.
inline bool WriteOneChannel(const std::string &path) {
  DVBChannelRecord r = NewChannelRecord();
  r.Frontend.frequency = 533000000;
  r.Frontend.inversion = INVERSION_AUTO;
  r.Frontend.u.ofdm.bandwidth = BANDWIDTH_6_MHZ;
  r.ProgramNumber = 101;
  r.PMTPID = 0x1000;
  r.VideoPID = 0x100;
  r.VideoType = 2;
  r.AudioCount = 2;
  r.AudioPID[0] = 0x101;
  r.AudioType[0] = 3;
  std::strcpy(r.AudioLanguage[0], "eng");
  r.AudioPID[1] = 0x104;
  r.AudioType[1] = 0x81;
  std::strcpy(r.AudioLanguage[1], "fra");
  r.ChannelNumber = 24;
  r.IsTV = 1;
  std::strcpy(r.ServiceName, "Alpha One");
  return tu::WriteFile(path, &r, sizeof r);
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

// The three multiplexes, made once per test program on first use; a
// missing ffmpeg leaves them unmade, and the tests that need them fail.
class FixtureSet {
public:
  FixtureSet() {
    std::string log;
    made_ = tu::HaveTool("ffmpeg") && MakeFixtures(dir_.path(), &log);
    if (!made_) std::fprintf(stderr, "%s\n", log.c_str());
  }
  bool made() const { return made_; }
  const std::string &path() const { return dir_.path(); }

private:
  tu::TempDir dir_;
  bool made_ = false;
};

inline const FixtureSet &Fixtures() {
  static FixtureSet f;
  return f;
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
