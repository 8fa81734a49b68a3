// The measurement itself: stamps, percentiles and the synthetic bitrate. A fault
// here skews every figure without failing a single connection.
#include <gtest/gtest.h>

#include <vector>

#include "bench/load/histogram.h"
#include "bench/load/stamp.h"
#include "bench/load/synth.h"

namespace halvec::bench {
namespace {

// Builds a 64-byte video tag body: the frame byte, the packet type, three zero bytes, then the
// stamp. It is longer than kStampedBodyMin, so callers can cut it at or just below that limit.
std::vector<std::uint8_t> videoBody(std::uint8_t frameByte, std::uint8_t packetType, Stamp s) {
  std::vector<std::uint8_t> b(64, 0xEE);
  b[0] = frameByte, b[1] = packetType, b[2] = b[3] = b[4] = 0;
  PutStamp(b, s);
  return b;
}

TEST(StampTest, RoundTrip) {
  const Stamp cases[] = {
      {0, 0}, {1, 1}, {0xFFFFFFFF, ~std::uint64_t{0}}, {123456, 987654321012345ull}, {7, 1ull << 32}};
  for (const Stamp& s : cases) {
    for (std::uint8_t frame : {std::uint8_t{0x17}, std::uint8_t{0x27}}) {
      auto b = videoBody(frame, 1, s);
      auto got = ReadStamp(b);
      ASSERT_TRUE(got.has_value()) << s.Seq;
      EXPECT_EQ(*got, s);
      // The first 21 bytes are all a player keeps of a body.
      auto head = ReadStamp(std::span<const std::uint8_t>(b).first(kStampedBodyMin));
      ASSERT_TRUE(head.has_value());
      EXPECT_EQ(*head, s);
    }
  }
}

TEST(StampTest, RejectsWhatIsNotAStamp) {
  Stamp s{42, 1000};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
  };
  std::vector<Case> cases = {
      {"sequence header", videoBody(0x17, 0, s)},
      {"not AVC", videoBody(0x12, 1, s)},
      {"too short",
       [&] {
         auto b = videoBody(0x17, 1, s);
         b.resize(kStampedBodyMin - 1);
         return b;
       }()},
      // A real encoder's key frame: NAL unit length and an IDR slice.
      {"real video", {0x17, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xa1, 0x65, 0x88, 0x84,
                      0x00, 0x33, 0xff, 0xfe, 0xf6, 0xf0, 0xfe, 0x05, 0x36, 0x56, 0x04, 0x50}},
  };
  // Flips the lowest bit of each byte after the AVC head, one byte per case. The sequence and time
  // bytes are among them, so ReadStamp has to notice a damaged value and not just a missing
  // marker.
  for (std::size_t i = kAVCHeadSize; i < kStampedBodyMin; ++i) {
    auto b = videoBody(0x27, 1, s);
    b[i] ^= 0x01;
    cases.push_back({"one bit changed", b});
  }
  for (const Case& c : cases) EXPECT_FALSE(ReadStamp(c.body).has_value()) << c.name;
}

TEST(StampTest, SynthFramesCarryTheirSequence) {
  SynthStream st(SynthConfig{});
  std::vector<std::uint8_t> body(st.MaxFrame());
  std::uint32_t video = 0;
  for (int i = 0; i < 300; ++i) {
    SynthFrame f = st.Next();
    SynthStream::Fill(f, body, 5000 + i);
    // The buffer is reused and sized for the largest frame, so the view is cut to this frame's
    // size to keep leftovers of an earlier, longer one out of the check.
    auto got = ReadStamp(std::span<const std::uint8_t>(body).first(f.Size));
    if (f.Type == 8) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(body[0], 0xaf);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The expected number advances on video frames only, because audio frames leave the loop
    // above. A gap here would read as a lost frame in a real run.
    EXPECT_EQ(got->Seq, video++);
    EXPECT_EQ(got->SendNs, 5000u + i);
    EXPECT_EQ(body[0], f.Key ? 0x17 : 0x27);
  }
}

TEST(SynthTest, SizesFollowTheBitrate) {
  struct Case {
    SynthConfig c;
  };
  const Case cases[] = {{{1e6, 25, 2, true, 64000}}, {{4e6, 30, 1, true, 128000}}, {{500e3, 25, 4, false, 0}}};
  for (const Case& k : cases) {
    SynthStream st(k.c);
    const std::uint64_t seconds = 20;
    std::uint64_t bytes = 0, lastDue = 0, keys = 0, frames = 0;
    for (;;) {
      SynthFrame f = st.Next();
      // The window is half open: a frame due at exactly 20 s is left out, so the frame counts
      // below come out whole. At 25 frames a second with a key frame every 2 s that is 500 frames
      // and 10 keys.
      if (f.DueNs >= seconds * 1000000000ull) break;
      ASSERT_GE(f.DueNs, lastDue);
      EXPECT_EQ(f.Timestamp, f.DueNs / 1000000);
      lastDue = f.DueNs;
      bytes += f.Size;
      if (f.Type == 9) {
        ++frames;
        keys += f.Key;
      }
    }
    // Audio and video bytes are summed together, so the configured bitrate is the total of both.
    double bitrate = static_cast<double>(bytes) * 8 / seconds;
    EXPECT_NEAR(bitrate, k.c.Bitrate, k.c.Bitrate * 0.02) << k.c.Bitrate;
    EXPECT_EQ(frames, static_cast<std::uint64_t>(k.c.FPS * seconds));
    EXPECT_EQ(keys, static_cast<std::uint64_t>(seconds / k.c.GOP));
  }
}

// The largest value of a bucket must map back to it and the next value to the following bucket,
// which rules out gaps and overlaps. The last bucket is left out because Index also sends
// everything above its upper bound there.
TEST(HistogramTest, BucketsTileTheRange) {
  for (std::size_t i = 0; i + 1 < Histogram::kBuckets; ++i) {
    ASSERT_EQ(Histogram::Index(Histogram::Upper(i)), i);
    ASSERT_EQ(Histogram::Index(Histogram::Upper(i) + 1), i + 1);
  }
  // Relative width stays within 1/32 above the exact range.
  for (std::uint64_t v : {64ull, 100ull, 1000ull, 123456ull, 250000ull, 1ull << 35}) {
    std::uint64_t up = Histogram::Upper(Histogram::Index(v));
    EXPECT_GE(up, v);
    EXPECT_LE(static_cast<double>(up - v), static_cast<double>(v) / 32) << v;
  }
}

TEST(HistogramTest, Percentiles) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> values;
    double p;
    std::uint64_t want;
  };
  // The three loops together give 1 to 63, all in the exact range, so no bucket rounding enters
  // the expected values.
  std::vector<std::uint64_t> oneToHundred;
  for (std::uint64_t v = 1; v <= 50; ++v) oneToHundred.push_back(v);
  for (std::uint64_t v = 51; v <= 60; ++v) oneToHundred.push_back(v);
  for (std::uint64_t v = 61; v <= 63; ++v) oneToHundred.push_back(v);
  // With 100 samples, p99 is rank 99, still a 10, while p99.5 rounds up to rank 100. The bucket of
  // 40000 ends at 40959, and the clamp to the maximum brings that back to 40000.
  std::vector<std::uint64_t> tail(99, 10);
  tail.push_back(40000);
  const Case cases[] = {
      {"single", {7}, 50, 7},
      {"single p99", {7}, 99, 7},
      {"nearest rank p50", oneToHundred, 50, 32},  // 63 samples: rank 32
      {"nearest rank p100", oneToHundred, 100, 63},
      {"nearest rank p0 is the minimum", oneToHundred, 0, 1},
      {"p99 of 100 ignores the one outlier", tail, 99, 10},
      {"p99.5 of 100 takes the outlier", tail, 99.5, 40000},
      {"clamped to the maximum", {1000, 1000, 1000}, 50, 1000},
      {"above 100 is 100", {3, 5, 9}, 150, 9},
  };
  for (const Case& c : cases) {
    Histogram h;
    for (auto v : c.values) h.Record(v);
    EXPECT_EQ(h.Percentile(c.p), c.want) << c.name;
  }
  Histogram empty;
  EXPECT_EQ(empty.Percentile(50), 0u);
  EXPECT_EQ(empty.Count(), 0u);
  EXPECT_EQ(empty.Min(), 0u);
}

TEST(HistogramTest, LargeValuesWithinBucketPrecision) {
  Histogram h;
  for (std::uint64_t v = 1; v <= 100000; ++v) h.Record(v * 10);  // 10 us ... 1 s
  for (double p : {50.0, 90.0, 99.0, 99.9}) {
    double want = p / 100 * 1e6;
    // The median wants 500000, whose bucket ends at 507903; the error of 7903 is within the
    // allowed 500000 / 32 = 15625.
    EXPECT_NEAR(static_cast<double>(h.Percentile(p)), want, want / 32) << p;
  }
  EXPECT_EQ(h.Max(), 1000000u);
  EXPECT_EQ(h.Percentile(100), 1000000u);
}

TEST(HistogramTest, MergeEqualsRecordingEverything) {
  Histogram a, b, all;
  // The value 0 arises only for v = 0 and goes to b, so a has the right minimum only if Merge
  // takes it over.
  for (std::uint64_t v = 0; v < 5000; ++v) {
    std::uint64_t x = (v * 7919) % 300000;
    (v % 3 ? a : b).Record(x);
    all.Record(x);
  }
  a.Merge(b);
  EXPECT_EQ(a.Count(), all.Count());
  EXPECT_EQ(a.Max(), all.Max());
  EXPECT_EQ(a.Min(), all.Min());
  for (double p : {1.0, 50.0, 99.0, 100.0}) EXPECT_EQ(a.Percentile(p), all.Percentile(p)) << p;
}

}  // namespace
}  // namespace halvec::bench
