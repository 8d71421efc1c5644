// The Linux DVB scan: every entry of the country's frequency table, PAT,
// PMT and SDT through section filters, and the channel-list files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <linux/dvb/dmx.h>
#include <sys/ioctl.h>

#include "LIBLINUX/windows.h"
#include "platform/deviceio.h"
#include "tuners/dvb/linuxtvctrl.h"

namespace {
enum { kPAT, kPMT, kSDT };

// Converts text into a 256-byte field as UTF-16BE; two bytes stay zero for
// the 16-bit terminator.
void ConvertToUTF16BE(const char *from, const char *in, size_t inLen, char *field) {
  char out[256];
  std::memset(out, 0, sizeof out);
  iconv_t cd = iconv_open("UTF-16BE", from);
  if (cd != iconv_t(-1)) {
    char *ip = const_cast<char *>(in);
    char *op = out;
    // At most 254 bytes are written, which is 127 units. If iconv stops early at a bad or cut
    // sequence, what it had converted stays and the rest of the field is zero.
    size_t ileft = inLen, oleft = sizeof out - 2;
    iconv(cd, &ip, &ileft, &op, &oleft);
    iconv_close(cd);
  }
  std::memcpy(field, out, 256);
}

// A name whose first byte selects a two-byte table (0x10 to 0x14). UCS-2
// (0x11) is already big-endian 16-bit text after decoding; an ISO 8859 part
// named by 0x10 is one-byte text converted from that part; the other
// selectors take the BIG5 conversion.
void StoreMarkedName(const uint8_t *raw, size_t len, const char *decoded, char *field) {
  if (raw[0] == 0x11) {
    std::memcpy(field, decoded, 256);
    return;
  }
  if (raw[0] == 0x10) {
    const unsigned part = len >= 3 ? (unsigned(raw[1]) << 8 | raw[2]) : 0;
    if (part >= 1 && part <= 15 && part != 12) {
      // One-byte decoding of what follows the table number: control codes
      // out, line breaks as CR LF.
      uint8_t text[256];
      // A selector below 0x10 makes DecodeDVBText take its one-byte path and skip just this byte.
      // For the bytes 0x10 0x00 0x02 followed by abc, text holds 0x01 and the three letters, and
      // the converter name becomes ISO-8859-2.
      text[0] = 0x01;
      const size_t n = len - 3 < sizeof text - 1 ? len - 3 : sizeof text - 1;
      std::memcpy(text + 1, raw + 3, n);
      char one[256] = {};
      const int w = DecodeDVBText(text, int(n + 1), one);
      char name[16];
      std::snprintf(name, sizeof name, "ISO-8859-%u", part);
      ConvertToUTF16BE(name, one, w > 0 ? size_t(w) : 0, field);
    } else {
      std::memset(field, 0, 256);
    }
    return;
  }
  ConvertToUTF16BE("BIG5", decoded, len, field);
}

fe_bandwidth_t Bandwidth(uint32_t mhz) {
  switch (mhz) {
  case 8: return BANDWIDTH_8_MHZ;
  case 7: return BANDWIDTH_7_MHZ;
  case 6: return BANDWIDTH_6_MHZ;
  default: return BANDWIDTH_AUTO;
  }
}
} // namespace

// Starts ScanThread and returns at once. The thread stays joinable after it has finished, so
// another scan is refused until StopScan has joined it.
int CDVBTunerLinuxTVCtrl::ScanChannel(int country) {
  if (scanThread.joinable()) return kError;
  currentChannel = 0;
  if (!GetDVBFreqTable(country, &freqCount, &freqTable)) return kError;
  try {
    scanThread = std::thread(&CDVBTunerLinuxTVCtrl::ScanThread, this);
  } catch (...) {
    std::fprintf(stderr, "Can't create get image thread!\n");
    return kError;
  }
  return 0;
}

// The flag is raised before the join because ScanThread and TuneFrontend poll it, and lowered
// afterwards because TuneFrontend fails while it is set. After a join the result is kError if the
// scan counted no channels for the card's mode.
int CDVBTunerLinuxTVCtrl::StopScan() {
  scanAbort = 1;
  if (scanThread.joinable()) {
    scanThread.join();
    scanAbort = 0;
    return channelCount == 0 ? kError : 0;
  }
  scanAbort = 0;
  return 0;
}

// Runs on scanThread. On each frequency that locks, ParsePAT builds the records, with ParsePMT
// filling in the streams, and ParseSDT adds the names; then the records are sorted into the two
// files and posted. Messages carry 1 at the start, 2 with each service, and 0 with the channel
// count at an end without abort.
void CDVBTunerLinuxTVCtrl::ScanThread() {
  const std::string tvPath = DvbChannelFolder() + "DTVCHANNELLIST.DAT";
  const std::string radioPath = DvbChannelFolder() + "DRADIOCHANNELLIST.DAT";
  // The files are opened for append further down, so the old ones must go first or the new
  // services would be added to them.
  std::remove(tvPath.c_str());
  std::remove(radioPath.c_str());
  const uint32_t mode = Card().Mode;
  {
    std::lock_guard<std::mutex> g(channelMutex);
    channelList.clear();
  }
  tvCount = radioCount = 0;
  PostMessageToHost(host, TUNER_MSG_DVB_SCAN, 1, 0);
  for (uint32_t i = 0; i < freqCount && !scanAbort; ++i) {
    const DVBFreqEntry &e = freqTable[i];
    DVBTransponder tp{};
    // The tables hold kHz and a terrestrial frontend takes Hz: 533000 becomes 533000000. The
    // largest table value, 1018166, still fits 32 bits after this.
    tp.Frontend.frequency = e.FrequencyKHz * 1000;
    tp.Frontend.inversion = fe_spectral_inversion_t(inversion);
    tp.Frontend.u.ofdm.bandwidth = Bandwidth(e.BandwidthMHz);
    tp.Frontend.u.ofdm.code_rate_HP = FEC_AUTO;
    tp.Frontend.u.ofdm.code_rate_LP = FEC_NONE;
    tp.Frontend.u.ofdm.constellation = QAM_AUTO;
    tp.Frontend.u.ofdm.transmission_mode = TRANSMISSION_MODE_AUTO;
    tp.Frontend.u.ofdm.guard_interval = GUARD_INTERVAL_AUTO;
    tp.Frontend.u.ofdm.hierarchy_information = HIERARCHY_NONE;
    tp.Channel = e.Channel;
    std::vector<DVBChannelRecord> list;
    if (TuneFrontend(tp.Frontend) == 0) {
      DvbSleepMs(1000);
      // An abort leaves before the files are touched, so services found on this frequency are
      // dropped while those of earlier ones stay on disk.
      if (scanAbort) break;
      const int pat = ParsePAT(tp, list);
      DvbSleepMs(500);
      if (pat == 0) {
        if (scanAbort) break;
        ParseSDT(tp, list);
        DvbSleepMs(500);
      }
    }
    FILE *tv = std::fopen(tvPath.c_str(), "a+");
    FILE *radio = std::fopen(radioPath.c_str(), "a+");
    if (!tv || !radio)
      std::fprintf(stderr, "Error: Can't open the channel list files in %s\n",
                   DvbChannelFolder().c_str());
    for (DVBChannelRecord &r : list) {
      // The message carries only the address, so each service gets a record of its own that
      // outlives this pass; nothing here frees it.
      DVBServiceInfo *si = new DVBServiceInfo();
      si->ChannelNumber = r.ChannelNumber;
      si->FreeCA = r.FreeCA;
      std::memcpy(si->ServiceName, r.ServiceName, 256);
      std::memcpy(si->ProviderName, r.ProviderName, 256);
      // 0x1fff is the default from NewChannelRecord, so it means that ParsePMT stored no video
      // stream. Both kinds go to file, but only the kind matching the mode, 3 for TV or 4 for
      // radio, joins channelList.
      if (r.VideoPID == 0x1fff) {
        si->IsTV = 0;
        r.IsTV = 0;
        if (mode == 4) {
          std::lock_guard<std::mutex> g(channelMutex);
          channelList.push_back(r);
        }
        if (radio) std::fwrite(&r, sizeof r, 1, radio);
        ++radioCount;
      } else {
        si->IsTV = 1;
        r.IsTV = 1;
        if (mode == 3) {
          std::lock_guard<std::mutex> g(channelMutex);
          channelList.push_back(r);
        }
        if (tv) std::fwrite(&r, sizeof r, 1, tv);
        ++tvCount;
      }
      PostMessageToHost(host, TUNER_MSG_DVB_SCAN, 2, reinterpret_cast<intptr_t>(si));
    }
    if (tv) std::fclose(tv);
    if (radio) std::fclose(radio);
  }
  // Opening with a+ creates the files even when nothing is found. An empty one is removed so that
  // LoadChannelList sees it as missing and scans again.
  if (tvCount == 0) std::remove(tvPath.c_str());
  if (radioCount == 0) std::remove(radioPath.c_str());
  channelCount = mode == 3 ? tvCount : mode == 4 ? radioCount : 0;
  if (!scanAbort) PostMessageToHost(host, TUNER_MSG_DVB_SCAN, 0, intptr_t(channelCount));
}

// One section of a table into out (pointer field at 0); 0 or kError.
int CDVBTunerLinuxTVCtrl::ReadSection(int pid, int timeoutMs, int kind, std::vector<uint8_t> &out) {
  if (SetPESFilter(pid, DMX_OUT_TAP) != 0) return kError;
  Dev().ioctl(demux, DMX_START, nullptr);
  uint8_t buf[1024];
  int timeouts = 0, misses = 0, result = kError;
  for (;;) {
    pollfd p{demux, POLLIN, 0};
    const int pr = Dev().poll(&p, 1, timeoutMs);
    if (pr <= 0 || !(p.revents & POLLIN)) {
      // Timeouts add up over the whole call and the eleventh ends it: about 11 s with a 1000 ms
      // wait, 55 s with 5000 ms.
      if (++timeouts >= 11) break;
      continue;
    }
    if (kind != kPAT) DvbSleepMs(30);
    const ssize_t n = Dev().read(demux, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN && kind != kPAT) DvbSleepMs(1);
      continue;
    }
    if (kind == kPAT) {
      if (n <= 15) continue;
      // The first byte is the pointer field, so the section starts at 1 plus its value, and table
      // id 0 and the section syntax bit are looked for there. With a pointer of 0 these are buf[1]
      // and buf[2].
      const size_t t = size_t(1) + buf[0];
      if (t + 1 < size_t(n) && buf[t] == 0 && (buf[t + 1] & 0x80)) {
        out.assign(buf, buf + n);
        result = 0;
        break;
      }
      if (++misses >= 11) break;
    } else if (kind == kPMT) {
      if (n == 0) continue;
      if (buf[0] == 0) {
        out.assign(buf, buf + n);
        result = 0;
        break;
      }
      if (++misses >= 11) break;
    } else {
      if (n == 0) continue;
      // Every read counts, the accepted one too.
      ++misses;
      // Table id 0x42 is the SDT of the tuned stream itself; that of other streams, 0x46, is
      // counted and skipped. As the count is taken first, the tenth read is the last that can be
      // accepted.
      if (n > 1 && buf[1] == 0x42 && misses < 11) {
        out.assign(buf, buf + n);
        result = 0;
        break;
      }
      if (misses >= 11) break;
    }
  }
  Dev().ioctl(demux, DMX_STOP, nullptr);
  return result;
}

namespace {
// Section length, bounded by what was received: the loops stop at the
// smaller of the two.
size_t SectionEnd(const std::vector<uint8_t> &s) {
  if (s.size() < 4) return 0;
  const size_t len = ((size_t(s[2]) & 0x0f) << 8) | s[3];
  // Positions count from the pointer field; the section body ends where
  // the CRC begins, at position section_length.
  return len < s.size() ? len : s.size();
}
} // namespace

int CDVBTunerLinuxTVCtrl::ParsePAT(const DVBTransponder &tp, std::vector<DVBChannelRecord> &list) {
  std::vector<uint8_t> s;
  if (ReadSection(0, 1000, kPAT, s) != 0) return kError;
  // ReadSection also accepts a section behind a nonzero pointer, but the fixed offsets below hold
  // only for a pointer of 0.
  if (s[0] != 0) return kError;
  const size_t end = SectionEnd(s);
  // Entries start after the pointer and eight header bytes. With one programme section_length is
  // 13 (five header bytes, four for the entry, four of CRC), so 9 + 4 <= 13 allows exactly one
  // pass.
  for (size_t p = 9; p + 4 <= end; p += 4) {
    const uint32_t prog = (uint32_t(s[p]) << 8) | s[p + 1];
    const uint32_t pid = ((uint32_t(s[p + 2]) & 0x1f) << 8) | s[p + 3];
    // Programme 0 names the network information PID, not a service.
    if (prog == 0) continue;
    DVBChannelRecord r = NewChannelRecord();
    r.Frontend = tp.Frontend;
    r.ChannelNumber = tp.Channel;
    r.PMTPID = pid;
    r.ProgramNumber = prog;
    if (pid == 0x1fff) continue;
    // The result is not used: a record whose PMT was not read keeps its default video PID and is
    // still listed.
    ParsePMT(r);
    list.push_back(r);
  }
  return 0;
}

int CDVBTunerLinuxTVCtrl::ParsePMT(DVBChannelRecord &r) {
  if (r.PMTPID < 10 || r.PMTPID > 0x1ffe) return 0;
  std::vector<uint8_t> s;
  if (ReadSection(int(r.PMTPID), 5000, kPMT, s) != 0) return kError;
  if (s.size() < 13 || s[1] != 2) return kError;
  // section_length counts from position 4; the CRC takes the last 4 bytes.
  const size_t len = ((size_t(s[2]) & 0x0f) << 8) | s[3];
  const size_t end = std::min(s.size(), len > 0 ? len : size_t(0));
  r.ProgramNumber = (uint32_t(s[4]) << 8) | s[5];
  r.PCRPID = uint16_t(((s[9] & 0x1f) << 8) | s[10]);
  const size_t pil = ((size_t(s[11]) & 0x0f) << 8) | s[12];
  // The programme's own descriptors are skipped: with a length of 6 the first stream entry starts
  // at 19.
  size_t p = 13 + pil;
  while (p + 5 <= end) {
    const uint8_t type = s[p];
    const uint32_t pid = ((uint32_t(s[p + 1]) & 0x1f) << 8) | s[p + 2];
    const size_t esl = ((size_t(s[p + 3]) & 0x0f) << 8) | s[p + 4];
    const size_t d0 = p + 5, d1 = std::min(end, d0 + esl);
    bool ac3 = false;
    char lang[4] = {0, 0, 0, 0};
    for (size_t d = d0; d + 2 <= d1;) {
      const uint8_t tag = s[d], dl = s[d + 1];
      // A descriptor that claims more bytes than its stream entry has left ends the walk, so the
      // reads below stay inside the section.
      if (d + 2 + dl > d1) break;
      if (tag == 0x0a && dl >= 4) {
        // Each language entry is three letters and a type byte, and the last entry wins: with dl 8
        // it starts at d + 6.
        const size_t last = d + 2 + (dl / 4 - 1) * 4;
        std::memcpy(lang, &s[last], 3);
      } else if (tag == 0x6a) {
        ac3 = true;
      }
      d += 2 + dl;
    }
    if (type == 1 || type == 2) {
      r.VideoType = type;
      r.VideoPID = pid;
    } else if (type == 3 || type == 4 || (type == 6 && ac3) || type == 0x81) {
      if (r.AudioCount < 32) {
        const uint32_t i = r.AudioCount++;
        r.AudioPID[i] = pid;
        r.AudioType[i] = ac3 || type == 0x81 ? 0x81 : type;
        std::memcpy(r.AudioLanguage[i], lang, 4);
      }
    }
    p = d0 + esl;
  }
  return 0;
}

int CDVBTunerLinuxTVCtrl::ParseSDT(const DVBTransponder &tp, std::vector<DVBChannelRecord> &list) {
  std::vector<uint8_t> s;
  if (ReadSection(0x11, 5000, kSDT, s) != 0) return kError;
  if (s.size() < 12 || s[1] != 0x42) return kError;
  const size_t len = ((size_t(s[2]) & 0x0f) << 8) | s[3];
  const size_t end = std::min(s.size(), len);
  for (size_t p = 12; p + 5 <= end;) {
    SDTService sv{};
    sv.FrequencyHz = tp.Frontend.frequency;
    sv.ServiceId = (uint32_t(s[p]) << 8) | s[p + 1];
    sv.EitSchedule = (s[p + 2] >> 1) & 1;
    sv.EitPresent = s[p + 2] & 1;
    // With 0x90 0x20 in this byte and the next, Running is 4, FreeCA is 1 and the descriptor loop
    // is 32 bytes long.
    sv.Running = s[p + 3] >> 5;
    sv.FreeCA = (s[p + 3] >> 4) & 1;
    const size_t dll = ((size_t(s[p + 3]) & 0x0f) << 8) | s[p + 4];
    const size_t d0 = p + 5, d1 = std::min(end, d0 + dll);
    for (size_t d = d0; d + 2 <= d1;) {
      const uint8_t tag = s[d], dl = s[d + 1];
      if (d + 2 + dl > d1) break;
      if (tag == 0x48 && dl >= 3) {
        const uint8_t *q = &s[d + 2];
        sv.ServiceType = q[0];
        const size_t pl = q[1];
        // The layout is type, provider length, provider, name length, name. With lengths 5 and 4
        // the descriptor must hold at least 12 bytes, and each length is tested before the bytes
        // behind it are used.
        if (2 + pl + 1 <= dl) {
          const uint8_t *prov = q + 2;
          const size_t sl = q[2 + pl];
          if (3 + pl + sl <= dl) {
            const uint8_t *name = q + 3 + pl;
            char dp[256] = {}, dn[256] = {};
            if (pl) DecodeDVBText(prov, int(pl), dp);
            if (sl) DecodeDVBText(name, int(sl), dn);
            if (pl && prov[0] >= 0x10 && prov[0] <= 0x14) StoreMarkedName(prov, pl, dp, sv.Provider);
            else std::memcpy(sv.Provider, dp, 256);
            if (sl && name[0] >= 0x10 && name[0] <= 0x14) StoreMarkedName(name, sl, dn, sv.Name);
            else std::memcpy(sv.Name, dn, 256);
          }
        }
      }
      d += 2 + dl;
    }
    sdtServices.push_back(sv);
    for (DVBChannelRecord &r : list) {
      // Names go only to services the PAT already listed on this frequency. ProgramNumber may have
      // been rewritten by ParsePMT, and it is that value which is compared.
      if (r.Frontend.frequency == tp.Frontend.frequency && r.ProgramNumber == sv.ServiceId) {
        r.FreeCA = sv.FreeCA;
        std::memcpy(r.ProviderName, sv.Provider, 256);
        std::memcpy(r.ServiceName, sv.Name, 256);
      }
    }
    p = d0 + dll;
  }
  return 0;
}
