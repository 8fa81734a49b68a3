#include "plugins/hls/segmenter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "halvec/pool/slice.h"

namespace halvec::hls {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 1280x720 Constrained Baseline SPS and a PPS in an avcC record.
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00,
                    0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x24, 0x80};

Bytes avcSequenceHeader() {
  Bytes b = {0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0xc0, 0x1f, 0xFF, 0xE1, 0x00, static_cast<std::uint8_t>(kSPS.size())};
  b.insert(b.end(), kSPS.begin(), kSPS.end());
  b.insert(b.end(), {0x01, 0x00, 0x02, 0x68, 0xCE});
  return b;
}

// An enhanced audio sequence start with a 48 kHz stereo OpusHead.
Bytes opusSequenceStart() {
  return {0x90, 'O', 'p', 'u',  's',  'O',  'p',  'u',  's',  'H',  'e',  'a',
          'd',  1,   2,   0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00};
}

struct Feed {
  Segmenter seg;
  std::vector<PacketRef> sent;  // every media packet, in the order given
  std::chrono::system_clock::time_point clock{std::chrono::seconds(1'800'000'000)};

  explicit Feed(SegmenterConfig c) : seg(c) {}

  bool Push(std::uint8_t type, std::uint32_t ts, Bytes body, bool media) {
    AVPacket* p = NewAVPacket(type);
    p->Timestamp = ts;
    if (type == 9) p->VideoFrameType = body[0] >> 4;
    p->Payload = SliceOf(body);
    PacketRef ref = PacketRef::Adopt(p);
    const bool finished = seg.Push(SendPacket{ts, p}, clock + std::chrono::milliseconds(ts));
    if (media) sent.push_back(ref);
    return finished;
  }
  bool opus = false;  // the audio is Opus in enhanced tags, not AAC

  void Headers(bool video, bool audio) {
    if (video) Push(9, 0, avcSequenceHeader(), false);
    if (audio && opus) Push(8, 0, opusSequenceStart(), false);
    if (audio && !opus) Push(8, 0, {0xAF, 0x00, 0x12, 0x10}, false);
  }
  // A video frame: key or not, composition offset, and a body tagged with its number.
  void Video(std::uint32_t ts, bool key, std::int32_t cts, std::uint8_t tag) {
    const auto c = static_cast<std::uint32_t>(cts);
    Push(9, ts,
         {static_cast<std::uint8_t>(key ? 0x17 : 0x27), 0x01, std::uint8_t(c >> 16), std::uint8_t(c >> 8),
          std::uint8_t(c), 0, 0, 0, 2, static_cast<std::uint8_t>(key ? 0x65 : 0x41), tag},
         true);
  }
  void Audio(std::uint32_t ts, std::uint8_t tag) {
    if (opus) {
      Push(8, ts, {0x91, 'O', 'p', 'u', 's', 0xFC, tag}, true);
    } else {
      Push(8, ts, {0xAF, 0x01, 0x21, tag}, true);
    }
  }

  // A stream of `ms` milliseconds: 25 fps video with a key frame every `gop`
  // frames and B-frame offsets, AAC frames every 23 ms.
  void Stream(std::uint32_t ms, int gop, bool withVideo = true, bool withAudio = true) {
    std::uint32_t nextAudio = 0;
    std::uint8_t tag = 0;
    for (std::uint32_t t = 0; t < ms; t += 40) {
      while (withAudio && nextAudio <= t) Audio(nextAudio, tag++), nextAudio += 23;
      const int i = static_cast<int>(t / 40);
      if (withVideo) Video(t, i % gop == 0, i % 3 == 0 ? 80 : 0, tag++);
    }
  }
};

SegmenterConfig config(Variant v = Variant::LowLatency) {
  SegmenterConfig c;
  c.Kind = v;
  c.SegmentMs = 1000;
  c.PartMs = 200;
  c.SegmentCount = 3;
  return c;
}

// Every packet the segmenter was given lies in exactly one part, once, in order.
void expectEachPacketOnce(const Feed& f) {
  std::vector<const AVPacket*> got;
  for (const Segment& s : f.seg.Segments()) {
    for (const auto& p : s.Parts) {
      for (const auto& pk : p->Packets) got.push_back(pk.get());
    }
  }
  ASSERT_FALSE(got.empty());
  // The window dropped the oldest; what is there is a run of what was sent.
  auto first = std::find_if(f.sent.begin(), f.sent.end(), [&](const PacketRef& r) { return r.get() == got.front(); });
  ASSERT_NE(first, f.sent.end());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_LT(first + i, f.sent.end());
    EXPECT_EQ(got[i], (first + i)->get()) << "packet " << i;
  }
  // Only the packets of the part still being filled are left.
  EXPECT_LE(f.sent.end() - (first + got.size()), 12);
}

TEST(SegmenterTest, CutsSegmentsAtKeyFramesAndPartsWithinTheirTarget) {
  Feed f(config());
  f.Headers(true, true);
  f.Stream(10'000, 25);
  const auto& segs = f.seg.Segments();
  ASSERT_EQ(segs.size(), 4u);  // three in the window, the open one
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    const Segment& s = segs[i];
    EXPECT_TRUE(s.Complete);
    EXPECT_EQ(s.DurationMs, 1000);
    EXPECT_EQ(s.Msn, 6 + i);
    EXPECT_EQ(segs[i + 1].StartMs, s.StartMs + s.DurationMs) << "no gap between segments";
    std::int64_t at = s.StartMs;
    for (const auto& p : s.Parts) {
      EXPECT_LE(p->DurationMs, 200);
      EXPECT_GT(p->DurationMs, 0);
      EXPECT_EQ(p->StartMs, at) << "no gap between parts";
      EXPECT_EQ(p->Independent, p->Index == 0);
      at += p->DurationMs;
    }
    EXPECT_EQ(at, s.StartMs + s.DurationMs);
  }
  expectEachPacketOnce(f);
  EXPECT_EQ(f.seg.TargetDurationSeconds(), 1);
}

TEST(SegmenterTest, ALongGOPMakesALongerSegmentAndTarget) {
  SegmenterConfig c = config();
  c.ExpectAudio = false;
  Feed f(c);
  f.Headers(true, false);
  f.Stream(8'000, 60);  // key frames every 2.4 s
  ASSERT_GE(f.seg.Segments().size(), 3u);
  EXPECT_EQ(f.seg.Segments()[0].DurationMs, 2400);
  EXPECT_EQ(f.seg.TargetDurationSeconds(), 3);
  const std::string pl = f.seg.MediaPlaylist("");
  EXPECT_NE(pl.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos) << pl;
}

struct TrackCase {
  const char* Name;
  bool Video, Audio;
  const char* Codecs;
};

class SegmenterTracksTest : public ::testing::TestWithParam<TrackCase> {};

TEST_P(SegmenterTracksTest, PlaysWhatTheStreamCarries) {
  const TrackCase& c = GetParam();
  SegmenterConfig cfg = config();
  cfg.ExpectVideo = c.Video;
  cfg.ExpectAudio = c.Audio;
  Feed f(cfg);
  f.Headers(c.Video, c.Audio);
  f.Stream(5'000, 25, c.Video, c.Audio);
  ASSERT_TRUE(f.seg.Ready());
  EXPECT_GE(f.seg.Segments().size(), 4u);
  expectEachPacketOnce(f);
  const std::string mv = f.seg.MultivariantPlaylist("?sign=abc");
  EXPECT_NE(mv.find(std::string("CODECS=\"") + c.Codecs + "\""), std::string::npos) << mv;
  EXPECT_EQ(mv.find("RESOLUTION=1280x720") != std::string::npos, c.Video) << mv;
  EXPECT_NE(mv.find("\nmedia.m3u8?sign=abc\n"), std::string::npos);
  EXPECT_EQ(mv.find("BANDWIDTH=1,"), std::string::npos) << "a rate taken from the segments";
}

INSTANTIATE_TEST_SUITE_P(Tracks, SegmenterTracksTest,
                         ::testing::Values(TrackCase{"both", true, true, "avc1.42c01f,mp4a.40.2"},
                                           TrackCase{"videoOnly", true, false, "avc1.42c01f"},
                                           TrackCase{"audioOnly", false, true, "mp4a.40.2"}),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(SegmenterTest, WaitsForAKeyFrameAndLeavesEarlyAudioOut) {
  Feed f(config());
  f.Headers(true, true);
  f.Audio(0, 1);
  f.Video(0, false, 0, 2);  // a picture no decoder can start from
  EXPECT_FALSE(f.seg.Ready());
  EXPECT_TRUE(f.seg.Segments().empty());
  f.sent.clear();
  f.Video(40, true, 0, 3);
  f.Audio(46, 4);
  f.Video(80, false, 0, 5);
  f.Video(120, false, 0, 6);
  f.Video(160, false, 0, 7);
  EXPECT_FALSE(f.Push(9, 200, {0x27, 1, 0, 0, 0, 0, 0, 0, 1, 0x41}, true)) << "200 ms from 40 still fit";
  EXPECT_TRUE(f.Push(9, 240, {0x27, 1, 0, 0, 0, 0, 0, 0, 1, 0x41}, true)) << "the partial segment closes at 240 ms";
  ASSERT_EQ(f.seg.Segments().size(), 1u);
  ASSERT_EQ(f.seg.Segments()[0].Parts.size(), 1u);
  EXPECT_EQ(f.seg.Segments()[0].Parts[0]->DurationMs, 200);
  EXPECT_EQ(f.seg.Segments()[0].Parts[0]->Packets.size(), 6u);
  EXPECT_EQ(f.seg.Segments()[0].Parts[0]->Packets[0].get(), f.sent[0].get());
}

TEST(SegmenterTest, PlaylistsFollowTheLowLatencyRules) {
  Feed f(config());
  f.Headers(true, true);
  f.Stream(4'250, 25);
  const std::string pl = f.seg.MediaPlaylist("?sign=s1");
  const std::string e = f.seg.Epoch();
  for (const std::string& want :
       {std::string("#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-TARGETDURATION:1\n"),
        std::string("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=0.600\n"),
        std::string("#EXT-X-PART-INF:PART-TARGET=0.200\n"), std::string("#EXT-X-MEDIA-SEQUENCE:1\n"),
        std::string("#EXT-X-INDEPENDENT-SEGMENTS\n"), "#EXT-X-MAP:URI=\"" + e + "-init.mp4?sign=s1\"\n",
        "#EXTINF:1.000,\n" + e + "-3.m4s?sign=s1\n",
        "#EXT-X-PART:DURATION=0.200,URI=\"" + e + "-4.0.m4s?sign=s1\",INDEPENDENT=YES\n",
        "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" + e + "-4.1.m4s?sign=s1\"\n",
        std::string("#EXT-X-PROGRAM-DATE-TIME:2027-01-15T08:00:01.000Z\n")}) {
    EXPECT_NE(pl.find(want), std::string::npos) << want << " in\n" << pl;
  }
  EXPECT_EQ(f.seg.NextPart(), (std::pair<std::uint64_t, std::uint32_t>{4, 1}));
  EXPECT_TRUE(f.seg.Has(4, 0));
  EXPECT_FALSE(f.seg.Has(4, 1));
  EXPECT_TRUE(f.seg.Has(3, std::nullopt));
  EXPECT_FALSE(f.seg.Has(4, std::nullopt));
  EXPECT_NE(f.seg.FindPart(4, 0), nullptr);
  EXPECT_EQ(f.seg.FindPart(0, 0), nullptr) << "left the window";
  EXPECT_EQ(f.seg.FindSegment(3).size(), 5u);
  EXPECT_TRUE(f.seg.FindSegment(4).empty()) << "still open";
  EXPECT_FALSE(f.seg.TooFarAhead(5, 2));
  EXPECT_TRUE(f.seg.TooFarAhead(6, 0));
  EXPECT_TRUE(f.seg.TooFarAhead(4, 40));
}

TEST(SegmenterTest, PlainVariantsListOnlyWholeSegments) {
  for (Variant v : {Variant::FMP4, Variant::MPEGTS}) {
    Feed f(config(v));
    f.Headers(true, true);
    f.Stream(4'100, 25);
    const std::string pl = f.seg.MediaPlaylist("");
    EXPECT_EQ(pl.find("#EXT-X-PART"), std::string::npos) << pl;
    EXPECT_EQ(pl.find("PRELOAD-HINT"), std::string::npos) << pl;
    EXPECT_EQ(pl.find("#EXT-X-MAP") != std::string::npos, v == Variant::FMP4) << pl;
    const std::string ext = v == Variant::MPEGTS ? ".ts" : ".m4s";
    EXPECT_NE(pl.find(f.seg.Epoch() + "-3" + ext + "\n"), std::string::npos) << pl;
    if (v == Variant::MPEGTS) {
      // A segment begins with PAT and PMT and every part is whole packets.
      auto parts = f.seg.FindSegment(3);
      ASSERT_FALSE(parts.empty());
      const auto* first = static_cast<const std::uint8_t*>(parts[0]->Bufs[0].data());
      EXPECT_EQ(first[0], 0x47);
      EXPECT_EQ(first[1] & 0x1F, 0);
      EXPECT_EQ(first[2], 0);
      for (const auto& p : parts) EXPECT_EQ(p->Size % 188, 0u);
    }
  }
}

TEST(SegmenterTest, IgnoresWhatItCannotCarry) {
  Feed f(config());
  f.Headers(true, true);
  // A non-AVC video tag, an MP3 audio tag, an end-of-sequence tag and a too-short tag.
  for (const Bytes& b : {Bytes{0x12, 0x00, 0x00}, Bytes{0x17, 0x02, 0, 0, 0}, Bytes{0x17, 0x01}}) {
    EXPECT_FALSE(f.Push(9, 0, b, false));
  }
  EXPECT_FALSE(f.Push(8, 0, {0x2F, 0x01, 0x00}, false));
  EXPECT_TRUE(f.seg.Segments().empty());
  f.Stream(1'000, 25);
  EXPECT_EQ(f.seg.Segments().size(), 1u);
  expectEachPacketOnce(f);
}

}  // namespace
}  // namespace halvec::hls

namespace halvec::hls {
namespace {

TEST(SegmenterTest, WaitsForALateAudioConfigurationThenGoesOnWithout) {
  {
    Feed f(config());
    f.Headers(true, false);
    f.Video(0, true, 0, 1);  // the first picture comes before the audio configuration
    f.Push(8, 10, {0xAF, 0x00, 0x12, 0x10}, false);
    f.Stream(3'000, 25);
    ASSERT_FALSE(f.seg.Segments().empty());
    EXPECT_NE(f.seg.MultivariantPlaylist("").find("mp4a.40.2"), std::string::npos) << "both tracks";
  }
  {
    Feed f(config());  // said to carry audio, but carries none
    f.Headers(true, false);
    f.Stream(6'000, 25, true, false);
    ASSERT_FALSE(f.seg.Segments().empty());
    EXPECT_EQ(f.seg.Segments().front().StartMs, 3000);
    EXPECT_EQ(f.seg.MultivariantPlaylist("").find("mp4a"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvec::hls

namespace halvec::hls {
namespace {

// Opus goes into the fragmented MP4 variants as an Opus track whose samples
// are the publisher's packets without their tag header; MPEG-TS leaves it out
// and starts at once rather than waiting for a sound it will not carry.
TEST(SegmenterTest, OpusInTheMP4VariantsNotInMPEGTS) {
  struct Case {
    Variant kind;
    const char* codecs;
  };
  for (const Case& c : {Case{Variant::LowLatency, "avc1.42c01f,opus"}, Case{Variant::FMP4, "avc1.42c01f,opus"},
                        Case{Variant::MPEGTS, "avc1.42c01f"}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Feed f(config(c.kind));
    f.opus = true;
    f.Headers(true, true);
    f.Stream(2'500, 25);
    ASSERT_TRUE(f.seg.Ready());
    const std::string mv = f.seg.MultivariantPlaylist("");
    EXPECT_NE(mv.find(std::string("CODECS=\"") + c.codecs + "\""), std::string::npos) << mv;
    const Segment& first = f.seg.Segments().front();
    EXPECT_EQ(first.Msn, 0u);
    EXPECT_EQ(first.StartMs, 0) << "no wait for audio";
    std::size_t audio = 0;
    for (const Segment& s : f.seg.Segments()) {
      for (const auto& part : s.Parts) {
        for (const auto& pk : part->Packets) {
          if (pk->Type != 8) continue;
          ++audio;
          // The sample is the Opus packet where it lies, after "\x91Opus".
          const std::uint8_t* data = pk->Payload.Span().data() + 5;
          EXPECT_TRUE(std::any_of(part->Bufs.begin(), part->Bufs.end(),
                                  [&](const auto& b) { return b.data() == data && b.size() == 2; }));
        }
      }
    }
    if (c.kind == Variant::MPEGTS) {
      EXPECT_EQ(audio, 0u);
      continue;
    }
    EXPECT_GT(audio, 50u);
    expectEachPacketOnce(f);
    const std::string init(f.seg.Init().begin(), f.seg.Init().end());
    EXPECT_NE(init.find("Opus"), std::string::npos);
    EXPECT_NE(init.find("dOps"), std::string::npos);
    EXPECT_EQ(init.find("mp4a"), std::string::npos);
  }
}

TEST(SegmenterTest, OpusTheTrackCannotTakeIsLeftOut) {
  auto audioIn = [](const Feed& f) {
    std::size_t n = 0;
    for (const Segment& s : f.seg.Segments()) {
      for (const auto& part : s.Parts) {
        for (const auto& pk : part->Packets) n += pk->Type == 8;
      }
    }
    return n;
  };
  {
    Feed f(config());
    f.opus = true;
    f.Headers(true, false);
    Bytes bad = opusSequenceStart();
    bad[5] = 'X';  // no OpusHead signature
    f.Push(8, 0, bad, false);
    f.Stream(5'000, 25);
    ASSERT_TRUE(f.seg.Ready());
    EXPECT_EQ(f.seg.Segments().front().StartMs, 3000) << "waited for a sound it could carry";
    EXPECT_EQ(f.seg.MultivariantPlaylist("").find("opus"), std::string::npos);
    EXPECT_EQ(audioIn(f), 0u);
  }
  {
    Feed f(config());
    f.opus = true;
    f.Headers(true, true);
    f.Stream(1'000, 25);
    // AAC in a stream whose sound is Opus, and an Opus sequence end: neither
    // is a sample of the Opus track.
    f.Push(8, 1'010, {0xAF, 0x01, 0x21, 0x99}, false);
    f.Push(8, 1'020, {0x92, 'O', 'p', 'u', 's'}, false);
    for (std::uint32_t t = 1'000; t < 2'500; t += 40) f.Video(t, t % 1'000 == 0, 0, 1);
    ASSERT_GE(f.seg.Segments().size(), 3u);
    EXPECT_GT(audioIn(f), 20u);
    expectEachPacketOnce(f);
  }
}

}  // namespace
}  // namespace halvec::hls

namespace halvec::hls {
namespace {

// Players take the target duration of the first playlist for good: a longer
// GOP later makes a longer segment, never a larger target.
TEST(SegmenterTest, TheTargetDurationNeverChangesOnceAnnounced) {
  SegmenterConfig c = config(Variant::FMP4);
  c.ExpectAudio = false;
  Feed f(c);
  f.Headers(true, false);
  auto key = [](std::uint32_t t) { return t <= 3000 ? t % 1000 == 0 : t >= 5400 && (t - 5400) % 1000 == 0; };
  std::string first;
  for (std::uint32_t t = 0; t < 8'000; t += 40) {
    f.Video(t, key(t), 0, 1);
    if (first.empty() && f.seg.Ready()) first = f.seg.MediaPlaylist("");
  }
  EXPECT_NE(first.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos) << first;
  const std::string pl = f.seg.MediaPlaylist("");
  EXPECT_NE(pl.find("#EXTINF:2.400,"), std::string::npos) << pl;
  EXPECT_NE(pl.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos) << pl;
  EXPECT_EQ(f.seg.TargetDurationSeconds(), 1);
  // Held requests and viewers are still timed by the longest segment.
  EXPECT_EQ(f.seg.LongestSegmentSeconds(), 3);
}

}  // namespace
}  // namespace halvec::hls
