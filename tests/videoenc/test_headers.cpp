// Sequence, GOP and picture headers: golden bytes, the time-code table, and
// every header field as ffmpeg's header trace reads it back from our streams.
// judge: ffmpeg mpeg2dec
#include <gtest/gtest.h>

#include <cctype>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/vdst.h"

namespace {
// The core keeps its settings in static members, so the checks below read them after the encoder
// has been closed. They see the values the latest encode left behind, which is why they have to
// run before anything else sets the core up again.
typedef CM2VEncCore C;
typedef std::vector<uint8_t> Bytes;

// One traced header with its fields by name. A name that occurs twice in the same header keeps the
// later value. The checks look fields up with at(), so a field absent from the trace throws and
// fails the test instead of reading as 0.
struct Unit {
  std::string name;
  std::map<std::string, long> f;
};

// Runs ffmpeg's header trace over an elementary stream (read as MPEG-2
// syntax so MPEG-1 streams are traced too) and collects the units.
std::vector<Unit> Trace(const std::string &path) {
  std::string log;
  const int rc = tu::Run("ffmpeg -hide_banner -nostdin -vcodec mpeg2video -f mpegvideo -i " +
                             tu::Q(path) + " -c copy -bsf:v trace_headers -f null - 2>&1",
                         &log);
  EXPECT_EQ(rc, 0) << log;
  std::vector<Unit> units;
  std::istringstream in(log);
  std::string line;
  bool packets = false;
  // The log mixes ffmpeg's own messages with the trace, so lines without the trace prefix are
  // dropped and the prefix is cut from the others.
  while (std::getline(in, line)) {
    const size_t at = line.find("[trace_headers @");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(line.find("] ", at) + 2);
    if (rest.rfind("Packet:", 0) == 0) packets = true;
    if (!packets) continue; // skip the extradata copy of the first header
    // A field line starts with its bit position, then name, bits, an equals sign and the value.
    // Any other line opens a new unit. The "Packet:" lines become units too, which does no harm
    // because the checks pick units by exact name.
    if (!rest.empty() && isdigit((unsigned char)rest[0])) {
      std::istringstream w(rest);
      std::string pos, name, bits, eq;
      long value = 0;
      w >> pos >> name >> bits >> eq >> value;
      if (!units.empty()) units.back().f[name] = value;
    } else {
      units.push_back({rest, {}});
    }
  }
  return units;
}

// The pointers refer into u, so the caller has to keep that vector alive and unchanged while it
// uses the result.
std::vector<const Unit *> All(const std::vector<Unit> &u, const std::string &name) {
  std::vector<const Unit *> v;
  for (auto &x : u)
    if (x.name == name) v.push_back(&x);
  return v;
}

// One encode to check. The values are intptr_t because some ids take the address of a matrix
// rather than a number.
struct Config {
  const char *what;
  std::vector<std::pair<int, intptr_t>> core; // ids straight to the core
  int w, h, frames;
};

// Type is 1 for I, 2 for P and 3 for B, as picture_coding_type has it. The numbers in frame and
// fwd are display positions, and fwd is -1 while there is no earlier reference.
struct Picture {
  int type, tr, frame, fwd;
};

// Coding order with each picture's forward reference (display numbers).
std::vector<Picture> Order(int N, int M, int count) {
  std::vector<Picture> out;
  int fc = count, i = 0, fwd = -1, bwd = -1;
  while (i < fc) {
    // f0 is the first display number of the GOP that holds coding position i. With N 12 and M 3,
    // position 10 gives 12 * (12 / 12) - 2 = 10. In the first GOP the formula goes negative (-2 at
    // position 0) and is raised to 0.
    int f0 = N * ((i + M - 1) / N) - (M - 1);
    if (f0 < 0) f0 = 0;
    const bool ref = i == 0 || (i - 1) % M == 0;
    // A reference is coded ahead of the M - 1 B pictures shown before it, so it takes display i +
    // M - 1 and each B picture takes i - 1. At M 3, position 1 is display 3 and positions 2 and 3
    // are displays 1 and 2.
    int f = ref ? (i == 0 ? 0 : i + M - 1) : i - 1;
    // At the end of input the last reference moves back to the last frame. With 9 frames and M 3,
    // position 7 wants display 9 and gets 8, and position 8 is then the B picture of display 7.
    if (f >= fc) f = fc - 1;
    if (ref) {
      // The B pictures waiting before this reference are those after bwd.
      fwd = bwd;
      bwd = f;
      out.push_back({i == f0 ? 1 : 2, f - f0, f, fwd});
    } else {
      out.push_back({3, f - f0, f, fwd});
    }
    ++i;
  }
  return out;
}

void ExpectSequence(const std::vector<Unit> &u, bool mpeg1) {
  auto seq = All(u, "Sequence Header");
  ASSERT_FALSE(seq.empty());
  // Headers carry the rate in units of 400 bit/s, rounded up, so 1150000 gives 2875 and 1150001
  // would give 2876. Variable rate announces the maximum instead of the average.
  const long r400 = ((C::rate_mode ? (long)C::bit_rate_max : (long)C::bit_rate) + 399) / 400;
  for (const Unit *s : seq) {
    // The sequence header has room for the low 12 bits of each size; the bits above are compared
    // with the sequence extension further down.
    EXPECT_EQ(s->f.at("horizontal_size_value"), C::horizontal_size & 0xFFF);
    EXPECT_EQ(s->f.at("vertical_size_value"), C::vertical_size & 0xFFF);
    EXPECT_EQ(s->f.at("aspect_ratio_information"), C::aspect_ratio_information);
    EXPECT_EQ(s->f.at("frame_rate_code"), C::frame_rate_code);
    // MPEG-1 marks variable rate by a bit_rate_value of all ones, so the real maximum does not
    // appear in the header.
    if (mpeg1 && C::rate_mode)
      EXPECT_EQ(s->f.at("bit_rate_value"), 0x3FFFF);
    else
      EXPECT_EQ(s->f.at("bit_rate_value"), r400 & 0x3FFFF);
    EXPECT_EQ(s->f.at("vbv_buffer_size_value"), C::vbv_buffer_size & 0x3FF);
    EXPECT_EQ(s->f.at("constrained_parameters_flag"), C::constrained_parameters_flag);
    EXPECT_EQ(s->f.at("load_intra_quantiser_matrix"), C::load_intra_matrix);
    EXPECT_EQ(s->f.at("load_non_intra_quantiser_matrix"), C::load_non_intra_matrix);
  }
  auto ext = All(u, "Sequence Extension");
  auto disp = All(u, "Sequence Display Extension");
  if (mpeg1) {
    EXPECT_TRUE(ext.empty());
    EXPECT_TRUE(disp.empty());
    EXPECT_TRUE(All(u, "Picture Coding Extension").empty());
    return;
  }
  // A repeated sequence header has to bring both extensions along again, hence equal counts rather
  // than just one of each.
  ASSERT_EQ(ext.size(), seq.size());
  ASSERT_EQ(disp.size(), seq.size());
  for (const Unit *e : ext) {
    // Profile in the high part, level in the low four bits: profile 4 and level 8 give 72, the
    // 0x48 spread over the bytes 14 8A of the golden extension.
    EXPECT_EQ(e->f.at("profile_and_level_indication"), C::profile * 16 + C::level);
    EXPECT_EQ(e->f.at("progressive_sequence"), C::progressive_sequence);
    EXPECT_EQ(e->f.at("chroma_format"), C::chroma_format);
    EXPECT_EQ(e->f.at("horizontal_size_extension"), C::horizontal_size >> 12);
    EXPECT_EQ(e->f.at("vertical_size_extension"), C::vertical_size >> 12);
    EXPECT_EQ(e->f.at("bit_rate_extension"), r400 >> 18);
    EXPECT_EQ(e->f.at("vbv_buffer_size_extension"), C::vbv_buffer_size >> 10);
    EXPECT_EQ(e->f.at("low_delay"), 0);
    EXPECT_EQ(e->f.at("frame_rate_extension_n"), 0);
    EXPECT_EQ(e->f.at("frame_rate_extension_d"), 0);
  }
  for (const Unit *d : disp) {
    EXPECT_EQ(d->f.at("video_format"), C::video_format);
    EXPECT_EQ(d->f.at("colour_description"), 1);
    EXPECT_EQ(d->f.at("colour_primaries"), C::color_primaries);
    EXPECT_EQ(d->f.at("transfer_characteristics"), C::transfer_characteristics);
    EXPECT_EQ(d->f.at("matrix_coefficients"), 5);
    EXPECT_EQ(d->f.at("display_horizontal_size"), C::display_horizontal_size);
    EXPECT_EQ(d->f.at("display_vertical_size"), C::display_vertical_size);
  }
}

void ExpectPictures(const std::vector<Unit> &u, bool mpeg1, int frames) {
  // N and M are taken from the core after the encode, so the expected order follows the values
  // actually in force rather than those the configuration asked for.
  const auto order = Order(C::N, C::M, frames);
  auto pics = All(u, "Picture Header");
  auto exts = All(u, "Picture Coding Extension");
  auto gops = All(u, "Group of Pictures Header");
  ASSERT_EQ(pics.size(), order.size());
  if (!mpeg1) {
    ASSERT_EQ(exts.size(), order.size());
  }
  size_t g = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const Picture &p = order[k];
    const Unit *h = pics[k];
    EXPECT_EQ(h->f.at("picture_coding_type"), p.type) << "picture " << k;
    EXPECT_EQ(h->f.at("temporal_reference"), p.tr) << "picture " << k;
    if (C::rate_mode) {
      EXPECT_EQ(h->f.at("vbv_delay"), 0xFFFF);
    }
    // f_codes of the picture: from the motion entry of its kind.
    int fc[2][2] = {{15, 15}, {15, 15}};
    if (p.type == 2) {
      fc[0][0] = C::motion_data[0].forw_hor_f_code;
      fc[0][1] = C::motion_data[0].forw_vert_f_code;
    } else if (p.type == 3) {
      // A B picture's entry is its distance from the forward reference, and the same entry
      // supplies the backward codes. Display 2 between references 0 and 3 uses entry 2 for both
      // directions.
      const t_MotionData &m = C::motion_data[p.frame - p.fwd];
      fc[0][0] = m.forw_hor_f_code;
      fc[0][1] = m.forw_vert_f_code;
      fc[1][0] = m.back_hor_f_code;
      fc[1][1] = m.back_vert_f_code;
    }
    // MPEG-1 has one f_code per direction, in the picture header itself, and it is compared with
    // the horizontal code. MPEG-2 fills those header fields with 7 and puts the four real codes in
    // the picture coding extension.
    if (mpeg1) {
      if (p.type >= 2) {
        EXPECT_EQ(h->f.at("full_pel_forward_vector"), 0);
        EXPECT_EQ(h->f.at("forward_f_code"), fc[0][0]);
      }
      if (p.type == 3) {
        EXPECT_EQ(h->f.at("backward_f_code"), fc[1][0]);
      }
    } else {
      if (p.type >= 2) {
        EXPECT_EQ(h->f.at("forward_f_code"), 7);
      }
      if (p.type == 3) {
        EXPECT_EQ(h->f.at("backward_f_code"), 7);
      }
      const Unit *e = exts[k];
      EXPECT_EQ(e->f.at("f_code[0][0]"), fc[0][0]) << "picture " << k;
      EXPECT_EQ(e->f.at("f_code[0][1]"), fc[0][1]) << "picture " << k;
      EXPECT_EQ(e->f.at("f_code[1][0]"), fc[1][0]) << "picture " << k;
      EXPECT_EQ(e->f.at("f_code[1][1]"), fc[1][1]) << "picture " << k;
      EXPECT_EQ(e->f.at("intra_dc_precision"), C::intra_dc_precision);
      EXPECT_EQ(e->f.at("picture_structure"), 3);
      EXPECT_EQ(e->f.at("top_field_first"), C::top_field_first);
      // The per-type tables start at I, so the type is reduced by one to index them: 0 for I, 1
      // for P, 2 for B.
      EXPECT_EQ(e->f.at("frame_pred_frame_dct"), C::frame_pred_frame_dct[p.type - 1]);
      EXPECT_EQ(e->f.at("concealment_motion_vectors"), 0);
      EXPECT_EQ(e->f.at("q_scale_type"), C::qscale_tab[p.type - 1]);
      EXPECT_EQ(e->f.at("intra_vlc_format"), C::intravlc_tab[p.type - 1]);
      EXPECT_EQ(e->f.at("alternate_scan"), C::altscan_tab[p.type - 1]);
      EXPECT_EQ(e->f.at("repeat_first_field"), C::repeat_first_field);
      EXPECT_EQ(e->f.at("chroma_420_type"), C::progressive_frame);
      EXPECT_EQ(e->f.at("progressive_frame"), C::progressive_frame);
      EXPECT_EQ(e->f.at("composite_display_flag"), 0);
    }
    if (p.type == 1) {
      ASSERT_LT(g, gops.size());
      const int f0 = p.frame - p.tr;
      EXPECT_EQ(gops[g]->f.at("time_code"), C::FrameToTimeCode(C::first_time_code + f0));
      EXPECT_EQ(gops[g]->f.at("closed_gop"), g == 0 ? 1 : 0);
      EXPECT_EQ(gops[g]->f.at("broken_link"), 0);
      ++g;
    }
  }
  EXPECT_EQ(g, gops.size());
}

// The second judge: mpeg2dec decodes the stream and lists its headers.
void ExpectMpeg2dec(const std::string &path, const Config &c) {
  std::string log;
  EXPECT_EQ(tu::Run("mpeg2dec -o null -v " + tu::Q(path) + " 2>&1", &log), 0) << log;
  const auto order = Order(C::N, C::M, c.frames);
  std::istringstream in(log);
  std::string line;
  size_t pic = 0;
  int gop = 0, seq = 0;
  const std::string size = std::to_string(C::horizontal_size) + "x" + std::to_string(C::vertical_size);
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string offset, what;
    w >> offset >> what;
    // Sequence headers may be repeated within the stream, so both spellings count and each must
    // state the same size and syntax.
    if (what == "SEQUENCE" || what == "SEQUENCE_REPEATED") {
      ++seq;
      EXPECT_NE(line.find(" " + size + " "), std::string::npos) << line;
      EXPECT_EQ(line.find(" MPEG2 ") != std::string::npos, C::mpeg1 == 0) << line;
    } else if (what == "GOP") {
      EXPECT_EQ(line.find("CLOSED") != std::string::npos, gop == 0) << line;
      ++gop;
    } else if (what == "PICTURE") {
      ASSERT_LT(pic, order.size()) << line;
      std::string type;
      w >> type;
      EXPECT_EQ(type, std::string(1, " IPB"[order[pic].type])) << line;
      const size_t tr = line.find("time_ref ");
      ASSERT_NE(tr, std::string::npos);
      // The number starts 9 characters on, past "time_ref " with its space, and atoi stops at the
      // first character that is not a digit.
      EXPECT_EQ(std::atoi(line.c_str() + tr + 9), order[pic].tr) << line;
      ++pic;
    }
  }
  EXPECT_EQ(pic, order.size());
  EXPECT_GE(seq, 1);
  int idr = 0;
  for (auto &p : order) idr += p.type == 1;
  EXPECT_EQ(gop, idr);
}

Bytes EncodeToFile(const Config &c, const std::string &path) {
  CM2VEnc enc;
  t_SourceDesc s{0x10, 0xe};
  t_DestDesc d{0x1, 0x6e, path.c_str()};
  EXPECT_EQ(enc.Open(&s, &d), 0);
  enc.SetParam(2, 2);
  enc.SetParam(3, c.w);
  enc.SetParam(4, c.h);
  // These go in last before Start, so a configuration's values are not overwritten by the SetParam
  // calls above.
  for (auto &kv : c.core) C::CoreSetParam(kv.first, kv.second);
  EXPECT_EQ(enc.Start(), 0);
  // Two bytes per pixel, all 0x80: a flat picture is enough because the tests compare headers, not
  // picture content.
  std::vector<uint8_t> pic((size_t)c.w * c.h * 2, 0x80);
  for (int n = 0; n < c.frames; ++n)
    enc.PutFrame(pic.data(), 2, 1, c.w, c.h, 2 * c.w, (int64_t)n * 40000, 40000);
  // The file is read back after Stop and Close, so that the end of the stream is in it.
  EXPECT_EQ(enc.Stop(), 0);
  enc.Close();
  return tu::ReadFile(path);
}

// At file scope because the configuration list stores their addresses before the test has filled
// in the values.
uint16_t g_intra[64], g_inter[64];

// The configurations whose headers are traced back, one case each.
const std::vector<Config> &TraceConfigs() {
  // Built on first use, since the test registration needs the number and names of the cases before
  // a test body runs. The test parameter is an index into this list.
  static const std::vector<Config> configs = {
      {"defaults, Main level", {{0x1a, 8}}, 352, 240, 8},
      {"defaults, level 0", {}, 352, 240, 4},
      {"variable rate 720x576 16:9",
       {{0x1a, 8}, {0x12, 1}, {5, 3}, {6, 3}, {7, 1}, {0xb, 12}, {0xa, 0}, {0xd, 20}, {0xe, 12}},
       720, 576, 26},
      {"high rate, loaded matrices",
       {{0x1a, 4}, {9, 200000000}, {0x11, 200000000}, {0x13, 400},
        {0x86, (intptr_t)g_intra}, {0x87, (intptr_t)g_inter}, {0xb, 6}, {0xc, 2}},
       352, 240, 9},
      {"MPEG-1 constrained", {{8, 0}, {5, 3}, {9, 1150000}, {0x13, 20}, {0xb, 6}, {0xc, 2}},
       352, 288, 9},
      {"MPEG-1 variable rate", {{8, 0}, {0x12, 1}, {0xd, 30}, {0xe, 30}}, 352, 240, 7},
  };
  return configs;
}

class HeaderTrace : public testing::TestWithParam<int> {};

TEST_P(HeaderTrace, ReadsBackEveryField) {
  REQUIRE_TOOL("ffmpeg");
  REQUIRE_TOOL("ffprobe");
  REQUIRE_TOOL("mpeg2dec");
  // The matrices must be filled before the encode. The intra values run from 8 to 71 without a
  // repeat, so any entry out of place shows in the comparison below, and the first one is 8 as
  // MPEG requires of an intra matrix.
  for (int i = 0; i < 64; ++i) {
    g_intra[i] = (uint16_t)(8 + i);
    g_inter[i] = (uint16_t)(16 + (i % 7));
  }
  tu::TempDir dir;
  {
    const Config &c = TraceConfigs()[size_t(GetParam())];
    const std::string path = dir.file("h.m2v");
    Bytes stream = EncodeToFile(c, path);
    ASSERT_FALSE(stream.empty());
    const bool mpeg1 = C::mpeg1 != 0;
    auto units = Trace(path);
    // The stream decodes without error, every picture.
    std::string log;
    // With -xerror and explode a decoding error ends ffmpeg with a failure status, which is what
    // this line tests.
    EXPECT_EQ(tu::Run("ffmpeg -hide_banner -nostdin -v error -xerror -err_detect explode -f "
                      "mpegvideo -i " + tu::Q(path) + " -f null - 2>&1", &log), 0) << log;
    log.clear();
    // ffprobe counts the frames it really decodes. Its exit status is not tested, but output
    // without a number parses as 0 and then fails against the frame count.
    tu::Run("ffprobe -v error -count_frames -select_streams v -show_entries "
            "stream=nb_read_frames -of csv=p=0 " + tu::Q(path), &log);
    EXPECT_EQ(std::atoi(log.c_str()), c.frames) << log;
    ExpectSequence(units, mpeg1);
    ExpectPictures(units, mpeg1, c.frames);
    ExpectMpeg2dec(path, c);
    if (C::load_intra_matrix) {
      // The matrices travel in zigzag order of the caller's natural layout,
      // whatever layout the arithmetic path keeps them in.
      auto seq = All(units, "Sequence Header");
      ASSERT_FALSE(seq.empty());
      static const int zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
      for (int k = 0; k < 64; ++k) {
        // k is the position in the stream and p the place in the caller's matrix. At k = 2, p is
        // 8, so the header must hold g_intra[8] = 16.
        const int p = zz[k];
        EXPECT_EQ(seq[0]->f.at("intra_quantiser_matrix[" + std::to_string(k) + "]"), g_intra[p]);
        EXPECT_EQ(seq[0]->f.at("non_intra_quantiser_matrix[" + std::to_string(k) + "]"),
                  g_inter[p]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, HeaderTrace, testing::Range(0, int(TraceConfigs().size())),
                         [](const testing::TestParamInfo<int> &i) {
                           std::string n;
                           // gtest accepts letters, digits and underscores in a parameter name, so
                           // the rest is left out: "defaults, level 0" becomes "defaultslevel0".
                           // Two descriptions must not become equal this way, as the names have to
                           // be unique.
                           for (const char *p = TraceConfigs()[size_t(i.param)].what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

TEST(Headers, GoldenBytesAtTheDefaults) {
  tu::TempDir dir;
  const Config c{"golden", {{0x1a, 8}}, 352, 240, 1};
  const Bytes s = EncodeToFile(c, dir.file("g.m2v"));
  // 16 00 F0 packs 352 and 240 as 12 bits each. The 18 bits from 06 on are 6144, that is 2457600
  // bit/s.
  const Bytes seq = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0, 0x24, 0x06, 0x00, 0x23, 0x80};
  const Bytes ext = {0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};
  // The time code of frame 0 is just its marker bit, which lands in the 08; the 0x40 is
  // closed_gop.
  const Bytes gop = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40};
  // 42 bytes are the sequence header (12), its two extensions (10 and 12) and the GOP header (8).
  ASSERT_GE(s.size(), 42u);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 12), seq);
  EXPECT_EQ(Bytes(s.begin() + 12, s.begin() + 22), ext);
  // The display extension (12 bytes) comes next, then the first GOP header.
  EXPECT_EQ(s[22], 0x00);
  EXPECT_EQ(s[25], 0xB5);
  EXPECT_EQ(Bytes(s.begin() + 34, s.begin() + 42), gop);
  // The stream ends with the sequence end code and its padding.
  size_t end = s.size();
  while (end > 0 && s[end - 1] == 0) --end;
  ASSERT_GE(end, 4u);
  EXPECT_EQ(s[end - 1], 0xB7);
  EXPECT_EQ(s.size() % 4, 0u);
  // The stream is filled with zeros up to a multiple of 4 bytes and no further, so at most 3
  // follow the end code.
  EXPECT_LT(s.size() - end, 4u);
}

TEST(Headers, TimeCodes) {
  struct Row {
    // The expected codes count at the whole rate above the real one: frame 30 at 29.97 is second
    // 1, picture 0. At 25, frame 90061 is 3602 s and 11 pictures, or 1:00:02:11, while frame
    // 2160000 is exactly 24 hours and wraps to 0.
    int rate_x100, frame, h, m, s, p;
  } rows[] = {{2997, 29, 0, 0, 0, 29},   {2997, 30, 0, 0, 1, 0},     {2997, 108000, 1, 0, 0, 0},
              {2500, 2160000, 0, 0, 0, 0}, {2500, 90061, 1, 0, 2, 11}, {2397, 24, 0, 0, 1, 0},
              {5994, 3600 * 60 - 1, 0, 59, 59, 59}, {6000, 0, 0, 0, 0, 0}};
  // The rate is static and shared with the other tests, so it is put back at the end.
  const int saved = C::frame_rate_x100;
  for (const Row &r : rows) {
    C::frame_rate_x100 = r.rate_x100;
    const int tc = C::FrameToTimeCode(r.frame);
    // Hours start at bit 19, minutes at 13, seconds at 6 and pictures at 0, with a marker bit set
    // at 12. 1:00:02:11 gives 524288 + 4096 + 128 + 11 = 528523.
    EXPECT_EQ(tc, (r.h << 19) | (r.m << 13) | (1 << 12) | (r.s << 6) | r.p)
        << r.rate_x100 << " " << r.frame;
    EXPECT_EQ(tc >> 24, 0); // never drop-frame
  }
  C::frame_rate_x100 = saved;
}

TEST(Headers, HighRateCarriesItsExtension) {
  // 200000000 bit/s: R400 500000, bit_rate_value 237856, extension 1.
  struct Out {
    Bytes b;
  } out;
  t_OutputCallback cb{&out, 0,
                      [](void *ctx, const void *d, int32_t n, int64_t, int64_t) {
                        // A lambda without captures can serve as the plain function pointer, so
                        // the buffer comes in through ctx. Output is appended because it may
                        // arrive in several pieces.
                        auto *o = static_cast<Out *>(ctx);
                        o->b.insert(o->b.end(), (const uint8_t *)d, (const uint8_t *)d + n);
                        return 0;
                      },
                      0};
  t_DestDesc desc{0x10, 0x6e, &cb};
  CVdst *dst = CreateVdst(&desc);
  ASSERT_EQ(dst->Open(&desc), 0);
  // This test drives the core directly, without CM2VEnc, so it has to install its own destination
  // in the static pointer.
  CVdst *saved = C::pDest;
  C::pDest = dst;
  C::Init(2);
  C::CoreSetParam(9, 200000000);
  C::PointMatrices();
  C::CoreSetParam(1, 0);
  C::InitBits();
  C::PutSequenceHeader();
  // The last bits have to be flushed while pDest still points at this destination. The old pointer
  // is restored before dst is deleted, so the static does not keep a dead object.
  C::FlushBits();
  C::pDest = saved;
  delete dst;
  // 12 bytes of sequence header and 10 of extension. The fixed offsets below rely on no matrix
  // being loaded, since each would push the extension 64 bytes further on.
  ASSERT_GE(out.b.size(), 22u);
  // The rate field starts at byte 8, after the start code, sizes, aspect ratio and frame rate. It
  // fills the top 18 of these 32 bits, hence the shift by 14.
  const uint32_t w = (out.b[8] << 24) | (out.b[9] << 16) | (out.b[10] << 8) | out.b[11];
  EXPECT_EQ(w >> 14, 237856u);
  // bit_rate_extension: the 12 bits after the first 19 of the extension.
  const uint32_t e = (out.b[16] << 24) | (out.b[17] << 16) | (out.b[18] << 8) | out.b[19];
  // Bytes 16 to 19 follow the extension's start code. 19 bits and the 12 of the field leave one
  // marker bit at the bottom, which the shift removes.
  EXPECT_EQ((e >> 1) & 0xFFF, 1u);
}
} // namespace
