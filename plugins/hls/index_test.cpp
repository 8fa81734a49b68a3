/*
 * Checks, from tables of literal inputs, how request text and settings become structured values:
 * media file names, request targets and the segmenter's configuration. Each test first compares
 * whether a value came back at all, then its fields, so no stream or listener has to run.
 */
#include "plugins/hls/index.h"

#include <gtest/gtest.h>

namespace halvec::hls {
namespace {

TEST(HLSNamesTest, MediaNames) {
  struct Case {
    const char* File;
    bool Ok;
    bool Init = false;
    std::uint64_t Msn = 0;
    std::optional<std::uint32_t> Part = std::nullopt;
    const char* Ext = "";
  };
  // 2^64-1 is the largest msn, and one more must be refused, not wrapped to 0; 99999999999
  // likewise does not fit the 32-bit part. A sign, as in +7, is no digit and is refused too.
  const Case cases[] = {
      {"ab12-init.mp4", true, true, 0, std::nullopt, ""},
      {"ab12-7.m4s", true, false, 7, std::nullopt, ".m4s"},
      {"ab12-7.3.m4s", true, false, 7, 3, ".m4s"},
      {"ab12-18446744073709551615.ts", true, false, 18446744073709551615ull, std::nullopt, ".ts"},
      {"ab12-7.mp4", false},
      {"ab12-x.m4s", false},
      {"ab12-.m4s", false},
      {"-7.m4s", false},
      {"ab12-7.3.4.m4s", false},
      {"ab12-7.99999999999.m4s", false},
      {"ab12-7", false},
      {"ab12-+7.m4s", false},
      {"ab12-18446744073709551616.ts", false},
  };
  for (const Case& c : cases) {
    auto n = ParseMediaName(c.File);
    ASSERT_EQ(n.has_value(), c.Ok) << c.File;
    if (!n) continue;
    EXPECT_EQ(n->Epoch, "ab12") << c.File;
    EXPECT_EQ(n->Init, c.Init) << c.File;
    EXPECT_EQ(n->Msn, c.Msn) << c.File;
    EXPECT_EQ(n->Part, c.Part) << c.File;
    EXPECT_EQ(n->Extension, c.Ext) << c.File;
  }
}

TEST(HLSNamesTest, Targets) {
  auto t = ParseTarget("/live/test/index.m3u8");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->StreamPath, "live/test");
  EXPECT_EQ(t->File, "index.m3u8");
  // The query has to go before the split: otherwise the slash in ?x=/y would be the last one and y
  // the file. Both leading slashes are dropped as well.
  t = ParseTarget("//a/b/c/media.m3u8?x=/y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->StreamPath, "a/b/c");
  EXPECT_EQ(t->File, "media.m3u8");
  EXPECT_FALSE(ParseTarget("/index.m3u8"));
  EXPECT_FALSE(ParseTarget("index.m3u8"));
}

TEST(HLSConfigTest, DefaultsByVariant) {
  struct Case {
    const char* Name;
    std::int64_t Segment, Part, Count;
    bool Ok;
    Variant Kind = Variant::LowLatency;
    std::int64_t WantSegment = 0, WantPart = 0;
    std::size_t WantCount = 0;
  };
  // The three numbers after the name are the settings given, 0 asking for the default; the last
  // three are the values expected.
  const Case cases[] = {
      {"", 0, 0, 0, true, Variant::LowLatency, 1000, 200, 7},
      {"lowLatency", 2000, 330, 4, true, Variant::LowLatency, 2000, 330, 4},
      {"fmp4", 0, 0, 0, true, Variant::FMP4, 2000, 200, 7},
      {"mpegts", 6000, 0, 10, true, Variant::MPEGTS, 6000, 200, 10},
      {"lowLatency", 100, 500, 0, true, Variant::LowLatency, 100, 100, 7},  // a part never outlasts a segment
      {"dash", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    HLSConfig h;
    h.Variant = c.Name;
    h.SegmentDuration = c.Segment;
    h.PartDuration = c.Part;
    h.SegmentCount = c.Count;
    auto got = SegmenterConfigOf(h);
    ASSERT_EQ(got.has_value(), c.Ok) << c.Name;
    // The setting check (start-up and reload) refuses what the plugin could not run.
    for (const auto& f : h.Fields()) {
      // An Error converts to true when the check fails, hence the negated Ok.
      if (f.Name == "Variant") {
        EXPECT_EQ(static_cast<bool>(f.Check()), !c.Ok) << c.Name;
      }
    }
    if (!got) continue;
    EXPECT_EQ(got->Kind, c.Kind);
    EXPECT_EQ(got->SegmentMs, c.WantSegment);
    EXPECT_EQ(got->PartMs, c.WantPart);
    EXPECT_EQ(got->SegmentCount, c.WantCount);
  }
}

}  // namespace
}  // namespace halvec::hls
