#pragma once
// A byte-level walk of program-stream packs and a decoder buffer simulation:
// the multiplexer tests' own judge of pack syntax, time stamps and the
// P-STD buffers, beside the outside decoders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace psj {

using Bytes = std::vector<uint8_t>;

struct Packet {
  uint8_t id = 0;
  size_t file_offset = 0; // of the packet start
  size_t payload_offset = 0;
  size_t payload_size = 0;
  bool has_pts = false, has_dts = false;
  uint64_t pts = 0, dts = 0;
};

struct Pack {
  size_t offset = 0, size = 0;
  bool mpeg2 = false;
  bool markers_ok = false;
  uint64_t scr = 0; // 27 MHz
  uint32_t mux_rate = 0;
  bool system_header = false;
  std::vector<std::pair<uint8_t, uint32_t>> buffers; // from the system header
  std::vector<Packet> packets;
};

struct Unit {
  size_t start, end; // in the elementary stream
  uint64_t dts = 0;  // 90 kHz
  bool stamped = false;
};

struct SimResult {
  uint64_t max_fill = 0;
  uint32_t buffer = 0;
  int overflows = 0, underflows = 0, units = 0, stamped = 0;
  std::string first_problem;
};

uint64_t Ts(const uint8_t *q);
bool Walk(const Bytes &f, std::vector<Pack> *packs, std::string *err);
Bytes StreamPayload(const Bytes &f, const std::vector<Pack> &packs, uint8_t id);
std::vector<size_t> VideoUnitStarts(const Bytes &es);
std::vector<size_t> AudioUnitStarts(const Bytes &es);
// Bytes of a packet enter the buffer as they arrive at the multiplex rate;
// each unit leaves whole at its DTS.
SimResult Simulate(const Bytes &f, const std::vector<Pack> &packs, uint8_t id, bool video,
                   uint64_t period90, uint32_t buffer);
// The buffer size that the system headers give a stream (0 when none).
uint32_t DeclaredBuffer(const std::vector<Pack> &packs, uint8_t id);
// Largest gap (90 kHz) between the stream's PTS values in presentation order.
uint64_t LargestStampGap(const std::vector<Pack> &packs, uint8_t id);

// The scan information of an SVCD video stream (0xE0): user data 00 00 01
// B2 with tag 0x10 and length 14, whose four offsets a disc author fills in.
struct ScanInfo {
  size_t records = 0;    // scan-information user data found
  size_t i_pictures = 0;
  size_t i_records = 0;  // records inside I pictures
  // Records that a packet end cuts, counting the start code prefix behind
  // them (a reader sees where user data ends only there).
  size_t cut = 0;
  // I pictures whose headers, from the first one through the record and
  // that prefix, are not inside one packet.
  size_t i_headers_cut = 0;
  // I pictures whose packet carries no time stamps of their own: a disc
  // author takes none of them for a scan point.
  size_t i_unstamped = 0;
  // In a filled image: offsets that are not what the record's place asks
  // (the sectors of the I pictures before and after it, and I picture
  // sectors for the scan steps).
  size_t wrong = 0;
  std::string first_problem;
};
// Of a program stream as the multiplexer wrote it.
ScanInfo ScanInfoOfPacks(const Bytes &ps);
// Of a Mode 2 image of 2352-byte sectors (24 bytes of sync, header and
// subheader, then 2324 of user data) after vcdimager --update-scan-offsets.
// An offset counts sectors from the first pack of the track, written as
// minutes, seconds and frames in BCD with the top bits of the last two set.
ScanInfo ScanInfoOfImage(const Bytes &bin);

} // namespace psj
