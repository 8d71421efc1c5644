/*
 * Turns one quantised frame into bit fields and hands them to the frame assembly.
 * III_format_bitstream puts header and side information into parts, adds scalefactors and Huffman
 * codes for each granule and channel, checks their lengths against the side information, and
 * passes pointers to the parts to BF_BitstreamFrame. The assembly gets WriteToBitStream as its
 * writer, which finds its target in out_bs, so out_bs is set before frames are assembled or
 * flushed. The parts, the CRC and the stream pointer are shared by the whole process, not held per
 * stream.
 */
#include "audioenc/l3bitstream.h"

#include "audioenc/formatBitstream.h"
#include "audioenc/l3huffman.h"
#include "audioenc/loop.h"

namespace {
bit_stream_struc *out_bs = nullptr;
uint32_t frame_crc = 0;
bool crc_on = false;
bool tables_ready = false;
int64_t stuffed_bits = 0; // granule bits counted beyond those written

BF_BitstreamPart header_part, frame_part, channel_part[2], granule_part[2][2];
BF_BitstreamPart sf_part[2][2], huff_part[2][2], extra_part[2][2], anc_part;

// Scalefactor bit lengths by scalefac_compress: the first table serves the lower bands, the second
// the upper ones. Index 14 gives 4 and 2 bits, index 4 gives 3 and 0.
const int kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const int kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

void WriteToBitStream(uint32_t value, uint16_t bits) { write_bits(out_bs, value, bits); }

void side(BF_BitstreamPart &p, uint32_t v, int n) {
  // The value is cut to n bits so that it cannot spill into neighbouring fields. A width of 32 is
  // handled apart because shifting a 32-bit value by 32 is undefined.
  BF_AppendValue(&p, v & (n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u)), (uint16_t)n);
  if (crc_on)
    crc16_update(v, n, &frame_crc);
}

void encodeSideInfo(const frame_params *fr, const III_side_info_t *si, int granules) {
  const frame_header *h = fr->header;
  const int nch = fr->channel_count;
  header_part.clear();
  frame_part.clear();
  for (int c = 0; c < 2; ++c) {
    channel_part[c].clear();
    for (int g = 0; g < 2; ++g)
      granule_part[g][c].clear();
  }
  // Header bits before the CRC are not protected; the CRC covers the last
  // 16 header bits and the side information.
  crc_on = false;
  side(header_part, 0xFFF, 12);
  side(header_part, (uint32_t)h->version, 1);
  // Layer III is stored as 4 - 3 = 1, and the next field is inverted: 0 means that a CRC is
  // present.
  side(header_part, (uint32_t)(4 - h->layer), 2);
  side(header_part, h->error_protection ? 0u : 1u, 1);
  frame_crc = 0xFFFF;
  crc_on = h->error_protection != 0;
  side(header_part, (uint32_t)h->bitrate_index, 4);
  side(header_part, (uint32_t)h->sampling_frequency, 2);
  side(header_part, (uint32_t)h->padding, 1);
  side(header_part, (uint32_t)h->private_bit, 1);
  side(header_part, (uint32_t)h->mode, 2);
  side(header_part, (uint32_t)h->mode_ext, 2);
  side(header_part, (uint32_t)h->copyright, 1);
  side(header_part, (uint32_t)h->original, 1);
  side(header_part, (uint32_t)h->emphasis, 2);
  // Version 1 has a nine-bit back pointer and the scfsi flags; in stereo the side information
  // comes to 9 + 3 + 8 + 4 * 59 = 256 bits. Otherwise there is one granule, an eight-bit pointer
  // and no flags.
  if (h->version == 1) {
    side(frame_part, (uint32_t)si->main_data_begin, 9);
    side(frame_part, si->private_bits, nch == 1 ? 5 : 3);
    for (int c = 0; c < nch; ++c)
      for (int b = 0; b < 4; ++b)
        side(channel_part[c], si->scfsi[c][b], 1);
  } else {
    side(frame_part, (uint32_t)si->main_data_begin, 8);
    side(frame_part, si->private_bits, nch == 1 ? 1 : 2);
  }
  for (int g = 0; g < granules; ++g)
    for (int c = 0; c < nch; ++c) {
      BF_BitstreamPart &p = granule_part[g][c];
      const gr_info &gi = si->gr[g].ch[c].tt;
      side(p, gi.part2_3_length, 12);
      side(p, gi.big_values, 9);
      side(p, gi.global_gain, 8);
      side(p, gi.scalefac_compress, h->version == 1 ? 4 : 9);
      side(p, gi.window_switching_flag, 1);
      // Both branches write 22 bits, 2 + 1 + 10 + 9 or 15 + 4 + 3, so the side information keeps
      // its size whichever window is used.
      if (gi.window_switching_flag) {
        side(p, gi.block_type, 2);
        side(p, gi.mixed_block_flag, 1);
        side(p, gi.table_select[0], 5);
        side(p, gi.table_select[1], 5);
        for (int w = 0; w < 3; ++w)
          side(p, (uint32_t)gi.subblock_gain[w], 3);
      } else {
        for (int r = 0; r < 3; ++r)
          side(p, gi.table_select[r], 5);
        side(p, gi.region0_count, 4);
        side(p, gi.region1_count, 3);
      }
      if (h->version == 1)
        side(p, gi.preflag, 1);
      side(p, gi.scalefac_scale, 1);
      side(p, gi.count1table_select, 1);
    }
  if (h->error_protection) {
    // The CRC lands behind the 32 header bits and is not summed itself. It can be added only now,
    // when the last side information bit has gone into the sum.
    crc_on = false;
    BF_AppendValue(&header_part, frame_crc & 0xFFFFu, 16);
  }
}

// Huffman code words of one granule channel. A short granule is coded
// from its values put in coding order.
int32_t Huffmancodebits(BF_BitstreamPart &p, const uint32_t ix_in[576], const int32_t sign_in[576],
                        const gr_info &gi) {
  uint32_t ix_order[576];
  int32_t sign_order[576];
  const uint32_t *ix = ix_in;
  const int32_t *sign = sign_in;
  const bool sh = is_short_granule(&gi);
  if (sh) {
    short_coding_order(ix_in, ix_order, gi.mixed_block_flag != 0);
    short_coding_order(sign_in, sign_order, gi.mixed_block_flag != 0);
    ix = ix_order;
    sign = sign_order;
  }
  int32_t written = 0;
  const int bigvalues = 2 * (int)gi.big_values;
  if (bigvalues > 0) {
    int r1 = 36, r2 = 576;
    if (!sh) {
      int idx = (int)gi.region0_count + 1;
      if (idx > 22)
        idx = 22;
      r1 = sfb_bounds->l[idx];
      idx += (int)gi.region1_count + 1;
      if (idx > 22)
        idx = 22;
      r2 = sfb_bounds->l[idx];
    }
    // Regions are clipped to the big values: 20 of them with r1 = 36 give the ends 20, 20, 20, so
    // the second and third regions code nothing.
    const int ends[3] = {bigvalues < r1 ? bigvalues : r1, bigvalues < r2 ? bigvalues : r2, bigvalues};
    int i = 0;
    for (int r = 0; r < 3; ++r) {
      const int end = ends[r];
      const int t = (int)gi.table_select[r];
      // Table 0 has no code words, so its region is stepped over and adds no bits.
      if (SelectHuffmanTable(t)) {
        if (i < end)
          i = end;
        continue;
      }
      for (; i < end; i += 2) {
        const int x = (int)ix[i], y = (int)ix[i + 1];
        if (t >= 15) {
          uint32_t code, ext;
          int cb, xb;
          HuffmanCodeCompactBig(x, y, (uint32_t)sign[i], (uint32_t)sign[i + 1], &code, &ext, &cb, &xb);
          BF_AppendValue(&p, code, (uint16_t)cb);
          BF_AppendValue(&p, ext, (uint16_t)xb);
          written += cb + xb;
        } else {
          uint32_t code;
          int bits;
          HuffmanCodeCompactSmall(x, y, (uint32_t)sign[i], (uint32_t)sign[i + 1], &code, &bits);
          BF_AppendValue(&p, code, (uint16_t)bits);
          written += bits;
        }
      }
    }
  }
  const huffcodetab &q = huffmanTables[32 + (gi.count1table_select & 1u)];
  int end = bigvalues + 4 * (int)gi.count1;
  if (end > 576)
    end = 576;
  for (int i = bigvalues; i < end; i += 4) {
    const uint32_t v = ix[i], w = ix[i + 1], x = ix[i + 2], y = ix[i + 3];
    // The four values form a table index, so each must be 0 or 1: 1, 0, 0, 1 gives 9. The signs
    // are shifted in unmasked and must be 0 or 1 too; q.total already counts them.
    const uint32_t pidx = (v << 3) | (w << 2) | (x << 1) | y;
    uint32_t code = q.codes[pidx];
    if (v)
      code = (code << 1) | (uint32_t)sign[i];
    if (w)
      code = (code << 1) | (uint32_t)sign[i + 1];
    if (x)
      code = (code << 1) | (uint32_t)sign[i + 2];
    if (y)
      code = (code << 1) | (uint32_t)sign[i + 3];
    BF_AppendValue(&p, code, q.total[pidx]);
    written += q.total[pidx];
  }
  return written;
}

void encodeScalefactors(BF_BitstreamPart &p, const frame_params *fr, const III_side_info_t *si,
                        const III_scalefac_t *sf, int gr, int ch) {
  const gr_info &gi = si->gr[gr].ch[ch].tt;
  const bool sh = is_short_granule(&gi), mixed = sh && gi.mixed_block_flag;
  if (fr->header->version == 1 && sh) {
    const int s1 = kSlen1[gi.scalefac_compress & 15], s2 = kSlen2[gi.scalefac_compress & 15];
    // In a mixed granule eight long bands stand in for the first three short ones. That makes 8 +
    // 9 = 17 values of s1 bits and 18 of s2 bits, against 18 and 18 in a pure short granule.
    if (mixed)
      for (int b = 0; b < 8; ++b)
        BF_AppendValue(&p, (uint32_t)sf->l[gr][ch][b], (uint16_t)s1);
    for (int b = mixed ? 3 : 0; b < 12; ++b)
      for (int w = 0; w < 3; ++w)
        BF_AppendValue(&p, (uint32_t)sf->s[gr][ch][b][w], (uint16_t)(b < 6 ? s1 : s2));
    return;
  }
  if (fr->header->version != 1 && sh) {
    int b = 0;
    for (int part = 0; part < 4; ++part) {
      if (mixed && part == 0) {
        for (; b < gi.sfb_partition_table[0]; ++b)
          BF_AppendValue(&p, (uint32_t)sf->l[gr][ch][b], (uint16_t)gi.slen[0]);
        b = 3;
        continue;
      }
      // Partition sizes count single values, and a short band has one for each of its three
      // windows, so a size of 9 covers three bands.
      for (int k = 0; k < gi.sfb_partition_table[part] / 3; ++k, ++b)
        for (int w = 0; w < 3; ++w)
          BF_AppendValue(&p, (uint32_t)sf->s[gr][ch][b][w], (uint16_t)gi.slen[part]);
    }
    return;
  }
  if (fr->header->version == 1) {
    const int s1 = kSlen1[gi.scalefac_compress & 15], s2 = kSlen2[gi.scalefac_compress & 15];
    static const int kGroup[5] = {0, 6, 11, 16, 21};
    for (int g = 0; g < 4; ++g) {
      // A set flag lets the second granule reuse the first one's scalefactors for this group, so
      // nothing is written for it.
      if (gr == 1 && si->scfsi[ch][g])
        continue;
      for (int b = kGroup[g]; b < kGroup[g + 1]; ++b)
        BF_AppendValue(&p, (uint32_t)sf->l[gr][ch][b], (uint16_t)(g < 2 ? s1 : s2));
    }
  } else {
    int b = 0;
    for (int part = 0; part < 4; ++part)
      for (int k = 0; k < gi.sfb_partition_table[part]; ++k, ++b)
        BF_AppendValue(&p, (uint32_t)sf->l[gr][ch][b], (uint16_t)gi.slen[part]);
  }
}
} // namespace

bool III_format_bitstream(int32_t bitsPerFrame, const frame_params *fr,
                          const uint32_t ix[2][2][576], III_side_info_t *si,
                          const III_scalefac_t *sf, bit_stream_struc *bs,
                          const int32_t signs[2][2][576]) {
  if (!tables_ready) {
    InitHuffmanTables();
    tables_ready = true;
  }
  out_bs = bs;
  const int granules = fr->header->version == 1 ? 2 : 1;
  const int nch = fr->channel_count;
  encodeSideInfo(fr, si, granules);
  // A failed check only clears ok; the frame is still assembled, so output is produced along with
  // the false result.
  bool ok = true;
  for (int g = 0; g < granules; ++g)
    for (int c = 0; c < nch; ++c) {
      sf_part[g][c].clear();
      huff_part[g][c].clear();
      extra_part[g][c].clear();
      const gr_info &gi = si->gr[g].ch[c].tt;
      encodeScalefactors(sf_part[g][c], fr, si, sf, g, c);
      if (BF_PartBits(sf_part[g][c]) != (int32_t)gi.part2_length)
        ok = false;
      const int32_t hb = Huffmancodebits(huff_part[g][c], ix[g][c], signs[g][c], gi);
      // Bits counted by the rate loop but not written are filled with ones, so that the granule
      // ends where part2_3_length says. With 700 counted, 60 of scalefactors and 600 of codes, 40
      // remain and go out as 32 and 8. A negative rest cannot be filled and fails the frame.
      int32_t stuffing = (int32_t)gi.part2_3_length - (int32_t)gi.part2_length - hb;
      if (stuffing > 0)
        stuffed_bits += stuffing;
      if (stuffing < 0)
        ok = false;
      for (; stuffing >= 32; stuffing -= 32)
        BF_AppendValue(&huff_part[g][c], 0xFFFFFFFFu, 32);
      if (stuffing > 0)
        BF_AppendValue(&huff_part[g][c], (1u << stuffing) - 1u, (uint16_t)stuffing);
    }
  anc_part.clear();
  // The drain goes out as zero bits in pieces of at most 32: 70 becomes 32, 32 and 6.
  for (int32_t d = si->reservoirDrain; d > 0; d -= 32)
    BF_AppendValue(&anc_part, 0, (uint16_t)(d > 32 ? 32 : d));
  BF_FrameData fd = {};
  fd.bitWriter = WriteToBitStream;
  fd.frameBits = bitsPerFrame;
  fd.nGranules = granules;
  fd.nChannels = nch;
  fd.header = &header_part;
  fd.frameSideInfo = &frame_part;
  for (int c = 0; c < nch; ++c) {
    fd.channelSideInfo[c] = &channel_part[c];
    for (int g = 0; g < granules; ++g) {
      fd.granuleSideInfo[g][c] = &granule_part[g][c];
      fd.scalefactorBits[g][c] = &sf_part[g][c];
      fd.huffmanBits[g][c] = &huff_part[g][c];
      fd.extraSpectrumBits[g][c] = &extra_part[g][c];
    }
  }
  fd.ancillaryBits = &anc_part;
  BF_FrameResults res = {0, 0, 0};
  if (!BF_BitstreamFrame(&fd, &res))
    ok = false;
  // This must follow encodeSideInfo, which has written the old pointer. The caller has to carry
  // the new value into the next frame's side information.
  si->main_data_begin = res.nextBackPointer;
  return ok;
}

void III_flush_bitstream(bit_stream_struc *bs) {
  out_bs = bs;
  BF_FrameResults res;
  BF_FlushBitstream(WriteToBitStream, &res);
}

void III_reset_bitstream() {
  // The Huffman tables stay ready across a reset, since they do not depend on the stream.
  BF_ResetState();
  stuffed_bits = 0;
}

int64_t III_stuffed_bits() { return stuffed_bits; }

int32_t III_huffman_bits_written(const uint32_t ix[576], const int32_t sign[576], const gr_info *gi) {
  if (!tables_ready) {
    InitHuffmanTables();
    tables_ready = true;
  }
  BF_BitstreamPart p;
  const int32_t n = Huffmancodebits(p, ix, sign, *gi);
  // -1 reports that the summed code lengths and the bits held in the part differ.
  return BF_PartBits(p) == n ? n : -1;
}
