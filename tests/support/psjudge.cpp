/*
 * Parses a program stream into packs and packets, models one stream's decoder buffer, and checks
 * SVCD scan information. Walk comes first: its Pack list holds offsets into the byte vector, not
 * copies, so StreamPayload and Simulate need that same vector again. Simulate cuts the joined
 * payload into pictures or audio frames and times them by the packet stamps. The scan functions
 * run Walk themselves and note for each video byte the pack or sector it came in, so that Count
 * can tell what crosses a boundary.
 */
#include "tests/support/psjudge.h"

#include <algorithm>

namespace psj {



// Gathers a 33-bit time stamp from 3, 8, 7, 8 and 7 bits of five bytes, dropping the marker bits
// unchecked. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second at 90 kHz.
uint64_t Ts(const uint8_t *q) {
  return (uint64_t(q[0] & 0x0E) << 29) | (uint64_t(q[1]) << 22) | (uint64_t(q[2] & 0xFE) << 14) |
         (uint64_t(q[3]) << 7) | (uint64_t(q[4]) >> 1);
}

// Appends each pack once it is complete, so after a false return *packs still holds those before
// the faulty one. Empty input gives true and no packs.
bool Walk(const Bytes &f, std::vector<Pack> *packs, std::string *err) {
  size_t pos = 0;
  while (pos < f.size()) {
    if (f.size() - pos < 12 || f[pos] != 0 || f[pos + 1] != 0 || f[pos + 2] != 1 || f[pos + 3] != 0xBA) {
      *err = "no pack start at " + std::to_string(pos);
      return false;
    }
    Pack p;
    p.offset = pos;
    const uint8_t *b = &f[pos];
    size_t h;
    // Top bits 01 mark an MPEG-2 pack header; anything else is read as MPEG-1. Wrong marker bits
    // only clear markers_ok, and the walk goes on.
    if ((b[4] & 0xC0) == 0x40) {
      p.mpeg2 = true;
      p.markers_ok = (b[4] & 0xC4) == 0x44 && (b[6] & 4) && (b[8] & 4) && (b[9] & 1) &&
                     (b[12] & 3) == 3 && (b[13] & 0xF8) == 0xF8;
      uint64_t base = (uint64_t(b[4] & 0x38) << 27) | (uint64_t(b[4] & 3) << 28) |
                      (uint64_t(b[5]) << 20) | (uint64_t(b[6] & 0xF8) << 12) |
                      (uint64_t(b[6] & 3) << 13) | (uint64_t(b[7]) << 5) | (uint64_t(b[8]) >> 3);
      uint64_t ext = (uint64_t(b[8] & 3) << 7) | (b[9] >> 1);
      // The base counts at 90 kHz and the extension at 27 MHz, 300 to one base tick: base 90000
      // with extension 5 gives 27000005.
      p.scr = base * 300 + ext;
      p.mux_rate = (uint32_t(b[10]) << 14) | (uint32_t(b[11]) << 6) | (b[12] >> 2);
      h = 14 + (b[13] & 7);
    } else {
      p.markers_ok = (b[4] & 0xF1) == 0x21 && (b[6] & 1) && (b[8] & 1) && (b[9] & 0x80) &&
                     (b[11] & 1);
      p.scr = Ts(b + 4) * 300;
      p.mux_rate = (uint32_t(b[9] & 0x7F) << 15) | (uint32_t(b[10]) << 7) | (b[11] >> 1);
      h = 12;
    }
    size_t q = pos + h;
    while (q + 4 <= f.size()) {
      const uint8_t *c = &f[q];
      if (c[0] != 0 || c[1] != 0 || c[2] != 1) break; // zero fill of a fixed pack
      if (c[3] == 0xBA) break;
      if (c[3] == 0xB7 || c[3] == 0xB9) { // end codes
        q += 4;
        continue;
      }
      if (q + 6 > f.size()) break;
      size_t len = size_t(c[4]) * 256 + c[5] + 6;
      if (q + len > f.size()) {
        *err = "packet runs past the end at " + std::to_string(q);
        return false;
      }
      if (c[3] == 0xBB) {
        p.system_header = true;
        // Entries of three bytes start at byte 12. A flag picks units of 1024 or 128 bytes: C0 C0
        // 20 has it clear and gives 32 * 128 = 4096 for stream C0.
        for (size_t e = 12; e + 3 <= len; e += 3)
          p.buffers.push_back({c[e], ((c[e + 1] & 0x20) ? 1024u : 128u) *
                                         ((uint32_t(c[e + 1] & 0x1F) << 8) | c[e + 2])});
      } else if (c[3] != 0xBE && c[3] != 0xBF) {
        Packet k;
        k.id = c[3];
        k.file_offset = q;
        size_t hh;
        // The packet's own bytes decide the header form, whatever the pack header was. In this
        // MPEG-2 form c[8] counts the header bytes after the first nine, stamps included.
        if ((c[6] & 0xC0) == 0x80) {
          uint32_t fl = c[7] >> 6;
          if (fl & 2) {
            k.has_pts = true;
            k.pts = Ts(c + 9);
          }
          if (fl == 3) {
            k.has_dts = true;
            k.dts = Ts(c + 14);
          }
          hh = 9 + c[8];
        } else {
          // MPEG-1 headers carry no length: skip FF stuffing, then two bytes of buffer size if
          // present. The next high nibble tells 5 bytes of PTS (2), 10 of PTS and DTS (3), or one
          // byte without stamps.
          hh = 6;
          while (c[hh] == 0xFF) ++hh;
          if ((c[hh] & 0xC0) == 0x40) hh += 2;
          uint32_t fl = c[hh] >> 4;
          if (fl == 2 || fl == 3) {
            k.has_pts = true;
            k.pts = Ts(c + hh);
          }
          if (fl == 3) {
            k.has_dts = true;
            k.dts = Ts(c + hh + 5);
          }
          hh += fl == 2 ? 5 : fl == 3 ? 10 : 1;
        }
        k.payload_offset = q + hh;
        k.payload_size = len - hh;
        p.packets.push_back(k);
      }
      q += len;
    }
    // The pack ends at the next pack start (fixed packs: zero fill before it).
    size_t next = q;
    while (next + 4 <= f.size() &&
           !(f[next] == 0 && f[next + 1] == 0 && f[next + 2] == 1 && f[next + 3] == 0xBA))
      ++next;
    if (next + 4 > f.size()) next = f.size();
    p.size = next - pos;
    packs->push_back(p);
    pos = next;
  }
  return true;
}

Bytes StreamPayload(const Bytes &f, const std::vector<Pack> &packs, uint8_t id) {
  Bytes es;
  for (const Pack &p : packs)
    for (const Packet &k : p.packets)
      if (k.id == id) es.insert(es.end(), f.begin() + long(k.payload_offset),
                                f.begin() + long(k.payload_offset + k.payload_size));
  return es;
}



std::vector<size_t> VideoUnitStarts(const Bytes &es) {
  // A picture's unit begins at the first header (sequence, group or picture)
  // that follows the previous picture's slices.
  std::vector<size_t> starts;
  // Starting as if slices had been seen lets the very first header open a unit. With codes B3 B8
  // 00 01 02 00 the units begin at B3 and at the second 00.
  bool in_slices = true;
  for (size_t i = 0; i + 4 <= es.size(); ++i) {
    if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
    uint8_t c = es[i + 3];
    if (c == 0xB3 || c == 0xB8 || c == 0x00) {
      if (in_slices) starts.push_back(i);
      in_slices = false;
    } else if (c >= 0x01 && c <= 0xAF) {
      in_slices = true;
    }
    i += 3;
  }
  return starts;
}

std::vector<size_t> AudioUnitStarts(const Bytes &es) {
  static const int rates[3] = {44100, 48000, 32000};
  static const int l2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
  std::vector<size_t> starts;
  size_t i = 0;
  while (i + 4 <= es.size()) {
    if (es[i] != 0xFF || (es[i + 1] & 0xF0) != 0xF0) break;
    int br = l2[es[i + 2] >> 4], sr = rates[(es[i + 2] >> 2) & 3], pad = (es[i + 2] >> 1) & 1;
    // Bit rate indexes 0 and 15 give no frame length to step by, so the search ends with the
    // frames found so far.
    if (!br) break;
    starts.push_back(i);
    // Layer II frame length in bytes: 192 kbit/s at 48000 Hz makes 144 * 192000 / 48000 = 576,
    // plus one if the padding bit is set.
    i += size_t(144 * br * 1000 / sr + pad);
  }
  return starts;
}


// first_problem keeps one text only, and the arrival pass runs before the fill pass, so a late
// unit is reported ahead of an overflow even when the overflow comes earlier in the stream.
SimResult Simulate(const Bytes &f, const std::vector<Pack> &packs, uint8_t id, bool video,
                   uint64_t period90, uint32_t buffer) {
  SimResult res;
  res.buffer = buffer;
  struct Piece {
    size_t es_start, n;
    uint64_t t_first, t_last; // 27 MHz
    bool has_ts;
    uint64_t dts;
  };
  std::vector<Piece> pieces;
  size_t es_pos = 0;
  for (const Pack &p : packs) {
    // mux_rate counts units of 50 bytes per second: 10800 is 540000 bytes per second, or 50 ticks
    // of 27 MHz for each byte, counted from the SCR at the pack's first byte.
    double byte_ticks = 27e6 / (double(p.mux_rate) * 50.0);
    for (const Packet &k : p.packets) {
      if (k.id != id) continue;
      Piece pc;
      pc.es_start = es_pos;
      pc.n = k.payload_size;
      pc.t_first = p.scr + uint64_t(double(k.payload_offset - p.offset) * byte_ticks);
      pc.t_last = p.scr + uint64_t(double(k.payload_offset + k.payload_size - p.offset) * byte_ticks);
      pc.has_ts = k.has_pts;
      pc.dts = k.has_dts ? k.dts : k.pts;
      pieces.push_back(pc);
      es_pos += k.payload_size;
    }
  }
  Bytes es = StreamPayload(f, packs, id);
  std::vector<size_t> starts = video ? VideoUnitStarts(es) : AudioUnitStarts(es);
  std::vector<Unit> units;
  for (size_t i = 0; i < starts.size(); ++i)
    units.push_back({starts[i], i + 1 < starts.size() ? starts[i + 1] : es.size()});
  // Time stamps belong to the first unit that starts in the packet.
  size_t u = 0;
  // Both lists run in stream order, so u never goes back. A stamp on a packet with stream bytes
  // 2000 to 3999 reaches a unit starting at 2500, but is dropped if the next unit starts at 4000.
  for (const Piece &pc : pieces) {
    if (!pc.has_ts) continue;
    while (u < units.size() && units[u].start < pc.es_start) ++u;
    if (u < units.size() && units[u].start < pc.es_start + pc.n) {
      units[u].dts = pc.dts;
      units[u].stamped = true;
    }
  }
  // Units without a stamp follow the previous one by one period.
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].stamped) {
      ++res.stamped;
      continue;
    }
    if (i > 0) units[i].dts = units[i - 1].dts + period90;
  }
  // Backfill the units before the first stamp.
  size_t first = 0;
  while (first < units.size() && !units[first].stamped) ++first;
  for (size_t i = first; i-- > 0;) units[i].dts = units[i + 1].dts - period90;
  res.units = int(units.size());

  // Arrival: for each unit, when did its last byte arrive?
  size_t pi = 0;
  for (Unit &un : units) {
    while (pi < pieces.size() && pieces[pi].es_start + pieces[pi].n < un.end) ++pi;
    if (pi >= pieces.size()) break;
    const Piece &pc = pieces[pi];
    double frac = pc.n ? double(un.end - pc.es_start) / double(pc.n) : 1.0;
    // The packet's bytes arrive evenly: a unit ending halfway through the payload arrives midway
    // between t_first and t_last.
    uint64_t arrive = pc.t_first + uint64_t(frac * double(pc.t_last - pc.t_first));
    // Arrival exactly at the DTS is in time. The message gives both as absolute 27 MHz times, not
    // as a difference.
    if (arrive > un.dts * 300) {
      ++res.underflows;
      if (res.first_problem.empty())
        res.first_problem = "unit at " + std::to_string(un.start) + " arrives " +
                            std::to_string(arrive) + " after its DTS " + std::to_string(un.dts * 300);
    }
  }
  // Fill when each packet has fully arrived: bytes so far minus units
  // removed by then.
  size_t removed_units = 0;
  uint64_t removed = 0, arrived = 0;
  for (const Piece &pc : pieces) {
    arrived += pc.n;
    // A unit leaves once its DTS has come and all its bytes are in, so a late one stays in the
    // fill. After two packets of 2000 bytes, with a first unit of 1500 removed, the fill is 2500.
    while (removed_units < units.size() && units[removed_units].dts * 300 <= pc.t_last &&
           units[removed_units].end <= arrived) {
      removed += units[removed_units].end - units[removed_units].start;
      ++removed_units;
    }
    uint64_t fill = arrived - removed;
    if (fill > res.max_fill) res.max_fill = fill;
    if (fill > buffer) {
      ++res.overflows;
      if (res.first_problem.empty())
        res.first_problem = "fill " + std::to_string(fill) + " above " + std::to_string(buffer) +
                            " at " + std::to_string(pc.t_last);
    }
  }
  return res;
}


uint32_t DeclaredBuffer(const std::vector<Pack> &packs, uint8_t id) {
  // The last matching entry wins, so a later system header overrides an earlier one.
  uint32_t size = 0;
  for (const Pack &p : packs)
    for (auto &b : p.buffers) {
      if (b.first == id) size = b.second;
      // The DVD system header names all video (B9) and all audio (B8) streams.
      if (b.first == 0xB9 && (id & 0xF0) == 0xE0) size = b.second;
      if (b.first == 0xB8 && (id & 0xE0) == 0xC0) size = b.second;
    }
  return size;
}

uint64_t LargestStampGap(const std::vector<Pack> &packs, uint8_t id) {
  std::vector<uint64_t> pts;
  for (const Pack &p : packs)
    for (const Packet &k : p.packets)
      if (k.id == id && k.has_pts) pts.push_back(k.pts);
  // B pictures are stored after pictures that are shown later. Sorted, 3600 14400 7200 10800 gives
  // a gap of 3600; unsorted, the unsigned difference would wrap.
  std::sort(pts.begin(), pts.end());
  uint64_t gap = 0;
  for (size_t i = 1; i < pts.size(); ++i) gap = std::max(gap, pts[i] - pts[i - 1]);
  return gap;
}

namespace {

const uint8_t kScanTag[6] = {0x00, 0x00, 0x01, 0xB2, 0x10, 0x0E};
// The length 14 covers the tag, the length byte and four 3-byte offsets; the start code makes it
// 18. The guard adds the 3 prefix bytes of the next start code.
const size_t kScanRecord = 18, kScanGuard = kScanRecord + 3;

// The video payload of packs, each byte with the number of the unit (pack
// or sector) it came in.
struct OwnedStream {
  // es, owner and packet grow together and share one index; the values in packet index
  // packet_stamped.
  Bytes es;
  std::vector<size_t> owner;
  std::vector<size_t> packet;    // of each byte, counted over the video packets
  std::vector<bool> packet_stamped; // by packet
};

bool OwnVideo(const Bytes &ps, const std::vector<size_t> &unit_of_pack, OwnedStream *out,
              std::string *err) {
  std::vector<Pack> packs;
  if (!Walk(ps, &packs, err)) return false;
  for (size_t i = 0; i < packs.size(); ++i)
    for (const Packet &k : packs[i].packets) {
      if (k.id != 0xE0) continue;
      out->es.insert(out->es.end(), ps.begin() + long(k.payload_offset),
                     ps.begin() + long(k.payload_offset + k.payload_size));
      // Without a map the owner is the pack's index. With one, packs lie 2324 bytes apart, so a
      // pack at offset 4648 takes entry 2.
      out->owner.insert(out->owner.end(), k.payload_size,
                        unit_of_pack.empty() ? i : unit_of_pack[packs[i].offset / 2324]);
      out->packet.insert(out->packet.end(), k.payload_size, out->packet_stamped.size());
      out->packet_stamped.push_back(k.has_pts);
    }
  return true;
}

struct Picture {
  size_t at, unit; // picture start code, first header of its unit
  int type;
};

std::vector<Picture> Pictures(const Bytes &es) {
  const std::vector<size_t> units = VideoUnitStarts(es);
  std::vector<Picture> pics;
  size_t u = 0;
  for (size_t i = 0; i + 6 <= es.size(); ++i) {
    if (es[i] || es[i + 1] || es[i + 2] != 1 || es[i + 3] != 0) continue;
    while (u + 1 < units.size() && units[u + 1] <= i) ++u;
    pics.push_back({i, units.empty() ? i : units[u], (es[i + 5] >> 3) & 7});
    i += 3;
  }
  return pics;
}

std::vector<size_t> ScanRecords(const Bytes &es) {
  std::vector<size_t> at;
  for (auto it = es.begin(); (it = std::search(it, es.end(), kScanTag, kScanTag + 6)) != es.end(); ++it)
    at.push_back(size_t(it - es.begin()));
  return at;
}

// The picture a record belongs to: the last one that starts before it.
const Picture *PictureOf(const std::vector<Picture> &pics, size_t record) {
  // Finds the first picture past the record and steps back one; a record ahead of all pictures has
  // none.
  auto it = std::upper_bound(pics.begin(), pics.end(), record,
                             [](size_t r, const Picture &p) { return r < p.at; });
  return it == pics.begin() ? nullptr : &*(it - 1);
}

ScanInfo Count(const OwnedStream &s, const std::vector<Picture> &pics,
               const std::vector<size_t> &records) {
  ScanInfo r;
  r.records = records.size();
  for (size_t n = 0; n < pics.size(); ++n) {
    const Picture &p = pics[n];
    if (p.type != 1) continue;
    ++r.i_pictures;
    // A packet's stamps are those of the first picture that starts in it.
    const size_t k = s.packet[p.unit];
    const bool behind = n > 0 && s.packet[pics[n - 1].at] == k;
    if (!s.packet_stamped[k] || behind) {
      ++r.i_unstamped;
      if (r.first_problem.empty())
        r.first_problem = "the I picture at " + std::to_string(p.at) + " starts in unit " +
                          std::to_string(s.owner[p.unit]) +
                          (behind ? " behind another picture" : " in a packet without time stamps");
    }
  }
  for (size_t k : records) {
    // With a unit boundary at stream byte 2030, a record at 2010 fits in bytes 2010 to 2027, yet
    // its guard ends at 2030 and it counts as cut. The end of the stream shortens the guard.
    const size_t end = std::min(k + kScanGuard, s.es.size()) - 1;
    const bool cut = s.owner[k] != s.owner[end];
    r.cut += cut;
    const Picture *p = PictureOf(pics, k);
    if (!p || p->type != 1) continue;
    ++r.i_records;
    if (s.owner[p->unit] != s.owner[end]) {
      ++r.i_headers_cut;
      if (r.first_problem.empty())
        r.first_problem = "the headers of the I picture at " + std::to_string(p->at) + " start in unit " +
                          std::to_string(s.owner[p->unit]) + ", its scan information ends in " +
                          std::to_string(s.owner[end]);
    }
  }
  return r;
}

} // namespace

ScanInfo ScanInfoOfPacks(const Bytes &ps) {
  OwnedStream s;
  ScanInfo r;
  if (!OwnVideo(ps, {}, &s, &r.first_problem)) return r;
  return Count(s, Pictures(s.es), ScanRecords(s.es));
}

ScanInfo ScanInfoOfImage(const Bytes &bin) {
  const size_t kSector = 2352, kHead = 24, kData = 2324;
  Bytes ps;
  std::vector<size_t> sector_of;
  for (size_t i = 0; i + kSector <= bin.size(); i += kSector) {
    const uint8_t *u = &bin[i + kHead];
    // Sectors that do not start with a pack are left out, so sector_of maps each kept block of ps
    // back to its sector in the image.
    if (u[0] || u[1] || u[2] != 1 || u[3] != 0xBA) continue;
    ps.insert(ps.end(), u, u + kData);
    sector_of.push_back(i / kSector);
  }
  ScanInfo r;
  OwnedStream s;
  if (sector_of.empty()) {
    r.first_problem = "no pack in the image";
    return r;
  }
  if (!OwnVideo(ps, sector_of, &s, &r.first_problem)) return r;
  const std::vector<Picture> pics = Pictures(s.es);
  const std::vector<size_t> records = ScanRecords(s.es);
  r = Count(s, pics, records);
  // The track's sectors of the I pictures, in stream order.
  std::vector<size_t> ipics, isectors;
  for (const Picture &p : pics)
    if (p.type == 1) {
      ipics.push_back(p.at);
      // Counted from the first pack's sector, and ascending, as the binary search below needs.
      isectors.push_back(s.owner[p.unit] - sector_of[0]);
    }
  const uint32_t kNone = 0xFFFFFF;
  auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 15); };
  for (size_t k : records) {
    if (k + kScanRecord > s.es.size()) break;
    const Picture *p = PictureOf(pics, k);
    const bool is_i = p && p->type == 1;
    // The I pictures that start before this record; an I picture's own
    // record looks back past itself.
    const size_t before = size_t(std::lower_bound(ipics.begin(), ipics.end(), k) - ipics.begin());
    const size_t self = is_i ? before - 1 : before;
    const long prev = is_i ? long(self) - 1 : long(before) - 1;
    const size_t next = is_i ? self + 1 : before;
    uint32_t want[2] = {prev >= 0 ? uint32_t(isectors[size_t(prev)]) : kNone,
                        next < isectors.size() ? uint32_t(isectors[next]) : kNone};
    for (int q = 0; q < 4; ++q) {
      const uint8_t *o = &s.es[k + 6 + 3 * q];
      const uint32_t raw = (uint32_t(o[0]) << 16) | (uint32_t(o[1]) << 8) | o[2];
      const bool marked = raw == kNone || ((o[1] & 0x80) && (o[2] & 0x80));
      // 01 82 90 is 1 minute, 2 seconds and 10 frames with the top bits set: (60 + 2) * 75 + 10 =
      // 4660.
      const uint32_t v = raw == kNone ? kNone : uint32_t((bcd(o[0]) * 60 + bcd(o[1] & 0x7F)) * 75 + bcd(o[2] & 0x7F));
      bool ok = marked;
      if (q < 2) ok = ok && v == want[q];
      else ok = ok && v != kNone && (!is_i || std::binary_search(isectors.begin(), isectors.end(), size_t(v)));
      if (!ok) {
        ++r.wrong;
        if (r.first_problem.empty())
          r.first_problem = "record in sector " + std::to_string(s.owner[k]) + ", offset " + std::to_string(q) +
                            ": " + (raw == kNone ? std::string("unfilled") : std::to_string(v)) + ", expected " +
                            (q < 2 ? (want[q] == kNone ? std::string("none") : std::to_string(want[q]))
                                   : std::string("an I picture's sector"));
      }
    }
  }
  return r;
}

} // namespace psj
