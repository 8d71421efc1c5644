// Coding order of the encode thread: picture types, temporal references and
// frame numbers for both GOP layouts over a table of GOP shapes and frame
// counts, GOP headers and chunking, and repeated sequences.
// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "videoenc/m2venc.h"
#include "videoenc/m2venccore.h"
#include "videoenc/m2vframe.h"
#include "tests/support/testutil.h"

namespace {
typedef CM2VEncCore C;

struct Pic {
  int type, tr, frame;
  bool operator==(const Pic &o) const { return type == o.type && tr == o.tr && frame == o.frame; }
};
std::string Str(const std::vector<Pic> &v) {
  std::string s;
  for (auto &p : v) s += std::string(" ") + "?IPB"[p.type] + std::to_string(p.frame) + "/" + std::to_string(p.tr);
  return s;
}

// The order as the GOP arithmetic defines it, on a queue of frame numbers
// followed by M end markers.
std::vector<Pic> Model(int layout, int N, int M, int count) {
  std::vector<int> queue;
  for (int n = 0; n < count; ++n) queue.push_back(n);
  const int kMarker = 1 << 20;
  for (int k = 0; k < M; ++k) queue.push_back(kMarker + count - 1);
  std::vector<Pic> out;
  int fc = 0x7fffffff, i = 0;
  auto marker = [&](int v) { return v >= kMarker - 1; };
  while (i < fc) {
    int f0 = layout == 0 ? N * ((i + M - 1) / N) - (M - 1) : (i / N) * N;
    if (f0 < 0) f0 = 0;
    bool ref = layout == 0 ? (i == 0 || (i - 1) % M == 0) : !(i >= N && i % M != 0 && i != f0);
    int f, frame;
    if (ref) {
      f = layout == 0 ? (i == 0 ? 0 : i + M - 1) : (i == 0 ? 0 : (i < N ? i : i + M - 1));
      if (f >= fc) f = fc - 1;
      if (marker(queue[0])) {
        fc = queue[0] - kMarker + 1;
        continue;
      }
      int k = f - queue[0];
      if (k < 0) k = 0;
      frame = queue[k];
      queue.erase(queue.begin() + k);
      if (marker(frame)) {
        fc = frame - kMarker + 1;
        continue;
      }
    } else {
      frame = queue[0];
      queue.erase(queue.begin());
      if (marker(frame)) {
        fc = frame - kMarker + 1;
        continue;
      }
      f = i - 1;
    }
    out.push_back({ref ? (i == f0 ? 1 : 2) : 3, f - f0, frame});
    ++i;
  }
  return out;
}

std::vector<Pic> g_seen;
std::atomic<int> g_coded{0};
void Observe() {
  g_seen.push_back({C::pict_type, C::temp_ref, C::pcm2vFrameCurrent->frame_number});
  g_coded++;
}

// The encoder's picture observer for one scope: a test that fails half-way
// leaves no observer behind for the next.
struct ObserverScope {
  explicit ObserverScope(void (*observer)()) { C::pfnPictureObserver = observer; }
  ~ObserverScope() { C::pfnPictureObserver = nullptr; }
  ObserverScope(const ObserverScope &) = delete;
  ObserverScope &operator=(const ObserverScope &) = delete;
};

struct Out {
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<std::pair<int64_t, int64_t>> times;
};
int Collect(void *ctx, const void *data, int32_t len, int64_t first, int64_t end) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  static_cast<Out *>(ctx)->chunks.emplace_back(p, p + len);
  static_cast<Out *>(ctx)->times.push_back({first, end});
  return 0;
}

// Opens an encoder that takes YUY2 pictures of w x h and hands its stream,
// chunk by chunk, to out. The descriptors are read by Open and not kept.
bool OpenYuy2(CM2VEnc *enc, Out *out, int w, int h) {
  t_OutputCallback cb{out, 0, Collect, 0};
  t_SourceDesc s{0x10, 0xe};
  t_DestDesc d{0x10, 0x6e, &cb};
  if (enc->Open(&s, &d) != 0) return false;
  enc->SetParam(2, 2);
  enc->SetParam(3, w);
  enc->SetParam(4, h);
  return true;
}

// The whole stream as the callback received it.
std::vector<uint8_t> Joined(const Out &out) {
  std::vector<uint8_t> all;
  for (auto &c : out.chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

std::vector<Pic> Encode(int layout, int N, int M, int count, Out *out = nullptr, int repeat_seq = 1) {
  Out local;
  if (!out) out = &local;
  CM2VEnc enc;
  EXPECT_TRUE(OpenYuy2(&enc, out, 32, 32));
  enc.SetParam(0xb, N);
  enc.SetParam(0xc, M);
  enc.SetParam(0x19, layout);
  enc.SetParam(0xa, repeat_seq);
  g_seen.clear();
  ObserverScope observer(Observe);
  EXPECT_EQ(enc.Start(), 0);
  std::vector<uint8_t> pic(32 * 32 * 2, 0x80);
  for (int n = 0; n < count; ++n) enc.PutFrame(pic.data(), 2, 1, 32, 32, 64, n, 1);
  EXPECT_EQ(enc.Stop(), 0);
  EXPECT_EQ(C::frame_count, count);
  EXPECT_EQ(C::frames_encoded, count);
  EXPECT_EQ(enc.FreeQueue()->Count(), 20u);
  enc.Close();
  return g_seen;
}

TEST(GopOrder, TableOfShapesAndCounts) {
  const int shapes[][2] = {{15, 3}, {12, 3}, {15, 1}, {6, 2}, {1, 1}};
  for (int layout : {0, 1})
    for (auto &nm : shapes)
      for (int count : {0, 1, 2, 8, 9, 24, 30}) {
        const auto want = Model(layout, nm[0], nm[1], count);
        const auto got = Encode(layout, nm[0], nm[1], count);
        EXPECT_EQ(got, want) << "layout " << layout << " N/M " << nm[0] << "/" << nm[1]
                             << " frames " << count << "\n got" << Str(got) << "\nwant"
                             << Str(want);
        // Every frame is coded exactly once.
        std::vector<int> seen(count, 0);
        for (auto &p : got)
          if (p.frame >= 0 && p.frame < count) seen[p.frame]++;
        for (int n = 0; n < count; ++n) EXPECT_EQ(seen[n], 1) << n;
      }
}

TEST(GopOrder, PublishedOrders) {
  auto order = [](const std::vector<Pic> &v) {
    std::string s;
    for (auto &p : v) s += std::string(s.empty() ? "" : " ") + "?IPB"[p.type] + std::to_string(p.frame);
    return s;
  };
  EXPECT_EQ(order(Encode(0, 15, 3, 9)), "I0 P3 B1 B2 P6 B4 B5 P8 B7");
  EXPECT_EQ(order(Encode(0, 15, 3, 8)), "I0 P3 B1 B2 P6 B4 B5 P7");
  EXPECT_EQ(order(Encode(0, 15, 3, 2)), "I0 P1");
  EXPECT_EQ(order(Encode(0, 15, 3, 30)),
            "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I15 B13 B14 P18 B16 B17 P21 B19 B20 P24 "
            "B22 B23 P27 B25 B26 I29 B28");
  EXPECT_EQ(order(Encode(0, 12, 3, 24)),
            "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 I12 B10 B11 P15 B13 B14 P18 B16 B17 P21 B19 B20 I23 B22");
  EXPECT_EQ(order(Encode(1, 15, 3, 21)),
            "I0 P1 P2 P3 P4 P5 P6 P7 P8 P9 P10 P11 P12 P13 P14 I17 B15 B16 P20 B18 B19");
  EXPECT_EQ(order(Encode(0, 1, 1, 3)), "I0 I1 I2");
  // The I picture of an open GOP follows its two B pictures in display.
  auto v = Encode(0, 15, 3, 16);
  ASSERT_GE(v.size(), 15u);
  EXPECT_EQ(v[13].type, 1);
  EXPECT_EQ(v[13].tr, 2);
  EXPECT_EQ(v[14].tr, 0);
}

// Finds start codes in a stream.
std::vector<std::pair<size_t, uint8_t>> StartCodes(const std::vector<uint8_t> &s) {
  std::vector<std::pair<size_t, uint8_t>> v;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) v.push_back({i, s[i + 3]});
  return v;
}

TEST(GopOrder, GopHeadersChunksAndSequenceHeaders) {
  Out out;
  Encode(0, 6, 3, 20, &out, 1);
  // GOPs begin at coding positions 0, 4, 10, 16: every GOP but the first
  // starts a new chunk with a sequence header.
  ASSERT_GE(out.chunks.size(), 4u);
  std::vector<uint8_t> all;
  int gops = 0, closed = 0;
  for (size_t c = 0; c < out.chunks.size(); ++c) {
    const auto &ch = out.chunks[c];
    EXPECT_EQ(ch.size() % 4, 0u);
    if (c + 1 < out.chunks.size()) {
      ASSERT_GE(ch.size(), 4u);
      EXPECT_EQ(ch[0], 0);
      EXPECT_EQ(ch[3], 0xB3) << "chunk " << c;
    }
    all.insert(all.end(), ch.begin(), ch.end());
  }
  auto codes = StartCodes(all);
  for (size_t k = 0; k < codes.size(); ++k)
    if (codes[k].second == 0xB8) {
      ++gops;
      // closed_gop is bit 25 after the start code.
      const size_t p = codes[k].first + 4;
      const uint32_t w = (all[p] << 24) | (all[p + 1] << 16) | (all[p + 2] << 8) | all[p + 3];
      closed += (w >> 6) & 1;
      EXPECT_EQ((w >> 5) & 1, 0u); // broken_link
      ASSERT_GE(k, 1u);
      // Sequence header (+ 2 extensions) before every GOP header.
      EXPECT_EQ(codes[k - 3].second, 0xB3);
    }
  EXPECT_EQ(gops, 4);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(codes.back().second, 0xB7);

  // One sequence header when it is not repeated; an empty stream has
  // header and end, and with repetition nothing at all.
  Out once;
  Encode(0, 6, 3, 20, &once, 0);
  const std::vector<uint8_t> s1 = Joined(once);
  int seqs = 0;
  for (auto &c : StartCodes(s1)) seqs += c.second == 0xB3;
  EXPECT_EQ(seqs, 1);
  Out empty0, empty1;
  Encode(0, 15, 3, 0, &empty0, 0);
  const std::vector<uint8_t> e0 = Joined(empty0);
  auto c0 = StartCodes(e0);
  ASSERT_EQ(c0.size(), 4u);
  EXPECT_EQ(c0[0].second, 0xB3);
  EXPECT_EQ(c0[3].second, 0xB7);
  Encode(0, 15, 3, 0, &empty1, 1);
  size_t bytes = 0;
  for (auto &c : empty1.chunks) bytes += c.size();
  EXPECT_EQ(bytes, 0u);
}

// B pictures take the motion entry of their distance to the forward
// reference, in both layouts.
struct BSeen {
  int frame, fwd, sxf, sxb;
};
std::vector<BSeen> g_b;
void ObserveB() {
  CM2VFrame *f = C::pcm2vFrameCurrent;
  if (C::pict_type == 3)
    g_b.push_back({f->frame_number, C::pcm2vFrameForward->frame_number, f->forward_range[0],
                   f->backward_range[0]});
}

TEST(GopOrder, BPicturesUseTheEntryOfTheirDistance) {
  for (int layout : {0, 1}) {
    Out out;
    CM2VEnc enc;
    ASSERT_TRUE(OpenYuy2(&enc, &out, 32, 32));
    enc.SetParam(0xb, 12);
    enc.SetParam(0xc, 4);
    enc.SetParam(0xd, 16);
    enc.SetParam(0xe, 16);
    enc.SetParam(0x19, layout);
    g_b.clear();
    ObserverScope observer(ObserveB);
    ASSERT_EQ(enc.Start(), 0);
    std::vector<uint8_t> pic(32 * 32 * 2, 0x80);
    for (int n = 0; n < 40; ++n) enc.PutFrame(pic.data(), 2, 1, 32, 32, 64, n, 1);
    ASSERT_EQ(enc.Stop(), 0);
    ASSERT_FALSE(g_b.empty());
    for (const BSeen &b : g_b) {
      const int e = b.frame - b.fwd;
      ASSERT_GE(e, 1);
      ASSERT_LE(e, 3);
      EXPECT_EQ(b.sxf, C::motion_data[e].sxf) << "layout " << layout << " B" << b.frame;
      EXPECT_EQ(b.sxb, C::motion_data[e].sxb) << "layout " << layout << " B" << b.frame;
    }
    enc.Close();
  }
}

// Frames that arrive with a gap in their numbers never make the encode
// thread wait for a position behind the head of the queue.
TEST(GopOrder, GapInTheNumbersDoesNotHang) {
  Out out;
  CM2VEnc enc;
  ASSERT_TRUE(OpenYuy2(&enc, &out, 32, 32));
  g_seen.clear();
  g_coded = 0;
  ObserverScope observer(Observe);
  ASSERT_EQ(enc.Start(), 0);
  for (int n : {0, 5, 6}) {
    CM2VFrame *f = enc.FreeQueue()->Get(0, 1);
    ASSERT_NE(f, nullptr);
    f->AddRef();
    f->frame_number = f->repeat_number = n;
    f->PutReady();
    f->Release();
  }
  // Frames 0 and 5 are coded without waiting for the missing numbers.
  EXPECT_TRUE(tu::WaitUntil([] { return g_coded >= 2; }));
  ASSERT_EQ(enc.Stop(), 0);
  ASSERT_GE(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].frame, 0);
  EXPECT_EQ(g_seen[1].frame, 5);
  EXPECT_EQ(enc.FreeQueue()->Count(), 20u);
  enc.Close();
}

TEST(GopOrder, ChunksCarryTheTimeOfTheirIPicture) {
  Out out;
  CM2VEnc enc;
  ASSERT_TRUE(OpenYuy2(&enc, &out, 32, 32));
  enc.SetParam(0xb, 6);
  ASSERT_EQ(enc.Start(), 0);
  std::vector<uint8_t> pic(32 * 32 * 2, 0x80);
  for (int n = 0; n < 20; ++n) enc.PutFrame(pic.data(), 2, 1, 32, 32, 64, 1000 * n, 1000);
  ASSERT_EQ(enc.Stop(), 0);
  enc.Close();
  // GOPs begin with the I pictures of display 0, 6, 12 and 18.
  ASSERT_EQ(out.times.size(), 4u);
  const int64_t first[] = {0, 6000, 12000, 18000};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(out.times[k].first, first[k]) << k;
    EXPECT_EQ(out.times[k].second, first[k] + 1) << k;
  }
}

TEST(GopOrder, RepeatedPicturesFromAnotherThread) {
  // Pictures with repeat counts 1 to 3 put from a second thread: every
  // frame number is coded once, references in display order.
  Out out;
  CM2VEnc enc;
  ASSERT_TRUE(OpenYuy2(&enc, &out, 48, 32));
  g_seen.clear();
  ObserverScope observer(Observe);
  ASSERT_EQ(enc.Start(), 0);
  int total = 0;
  std::thread producer([&] {
    std::vector<uint8_t> pic(48 * 32 * 2);
    for (int k = 0; k < 40; ++k) {
      for (auto &b : pic) b = (uint8_t)(k * 5);
      const unsigned rep = 1 + k % 3;
      enc.PutFrame(pic.data(), 2, rep, 48, 32, 96, 40000 * total, 40000);
      total += (int)rep;
    }
  });
  producer.join();
  ASSERT_EQ(enc.Stop(), 0);
  EXPECT_EQ(g_seen, Model(0, 15, 3, total));
  enc.Close();
}

TEST(GopOrder, SecondStartGivesASecondSequence) {
  Out out;
  CM2VEnc enc;
  ASSERT_TRUE(OpenYuy2(&enc, &out, 32, 32));
  std::vector<uint8_t> pic(32 * 32 * 2, 0x80);
  std::vector<int> firsts;
  for (int run = 0; run < 2; ++run) {
    g_seen.clear();
    ObserverScope observer(Observe);
    ASSERT_EQ(enc.Start(), 0);
    for (int n = 0; n < 5; ++n) enc.PutFrame(pic.data(), 2, 1, 32, 32, 64, n, 1);
    ASSERT_EQ(enc.Stop(), 0);
    ASSERT_EQ(g_seen.size(), 5u);
    firsts.push_back(g_seen[0].frame);
    t_Status st{};
    enc.GetParam(0xf, &st);
    EXPECT_EQ(st.state, 2);
    EXPECT_EQ(st.frames, 5);
  }
  EXPECT_EQ(firsts[0], 0);
  EXPECT_EQ(firsts[1], 0);
  const std::vector<uint8_t> all = Joined(out);
  int seq = 0, end = 0;
  for (auto &c : StartCodes(all)) {
    seq += c.second == 0xB3;
    end += c.second == 0xB7;
  }
  EXPECT_EQ(seq, 2);
  EXPECT_EQ(end, 2);
  enc.Close();
}
} // namespace
