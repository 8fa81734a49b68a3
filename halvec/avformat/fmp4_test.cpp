#include "halvec/avformat/fmp4.h"

#include <gtest/gtest.h>

#include "halvec/testing/codec_fixtures.h"
#include "halvec/util/big_little_endian.h"

#include <map>
#include <optional>
#include <string>

#include "halvec/util/big_little_endian.h"

namespace halvec::fmp4 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// avcC of a High profile level 3.1 stream with one short SPS and PPS.
const Bytes kAVCConfig = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67,
                          0x64, 0x00, 0x1F, 0x01, 0x00, 0x02, 0x68, 0xEE};
// AAC LC, 44.1 kHz, stereo.
const Bytes kASC = {0x12, 0x10};

// A box found by path, as offset and size within the bytes.
struct Box {
  std::size_t At = 0, Size = 0;
  std::span<const std::uint8_t> Body(const Bytes& b, std::size_t skip = 8) const {
    return {b.data() + At + skip, Size - skip};
  }
};

// Walks the box tree (only into the containers named here) and records every
// box by its path ("moov/trak/mdia"), a repeated one with "#n" from the second.
void walk(const Bytes& b, std::size_t from, std::size_t to, const std::string& prefix,
          std::multimap<std::string, Box>& out) {
  static const std::map<std::string, std::size_t> kContainers = {
      {"moov", 0}, {"trak", 0}, {"mdia", 0}, {"minf", 0},  {"stbl", 0},  {"mvex", 0}, {"moof", 0},
      {"traf", 0}, {"dinf", 0}, {"stsd", 8}, {"avc1", 78}, {"mp4a", 28}, {"Opus", 28}};
  while (from + 8 <= to) {
    const std::size_t size = bigEndian::Uint32(&b[from]);
    ASSERT_GE(size, 8u);
    ASSERT_LE(from + size, to);
    const std::string type(reinterpret_cast<const char*>(&b[from + 4]), 4);
    const std::string path = prefix + type;
    out.insert({path, {from, size}});
    if (auto c = kContainers.find(type); c != kContainers.end())
      walk(b, from + 8 + c->second, from + size, path + "/", out);
    from += size;
  }
  ASSERT_EQ(from, to);
}

std::multimap<std::string, Box> boxes(const Bytes& b) {
  std::multimap<std::string, Box> out;
  walk(b, 0, b.size(), "", out);
  return out;
}

Bytes flatten(const std::vector<boost::asio::const_buffer>& bufs) {
  Bytes out;
  for (const auto& buf : bufs) {
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    out.insert(out.end(), p, p + buf.size());
  }
  return out;
}

TEST(FMP4Test, ParsesAudioSpecificConfig) {
  AudioConfig a;
  ASSERT_FALSE(ParseAudioSpecificConfig(kASC, a));
  EXPECT_EQ(a.SampleRate, 44100u);
  EXPECT_EQ(a.Channels, 2);
  EXPECT_EQ(a.ObjectType, 2);
  EXPECT_EQ(AACCodecName(a), "mp4a.40.2");
  EXPECT_EQ(AVCCodecName(kAVCConfig), "avc1.64001f");
  for (const Bytes& bad : {Bytes{}, Bytes{0x12}, Bytes{0x17, 0x90}, Bytes{0x02, 0x10}}) {
    EXPECT_EQ(ParseAudioSpecificConfig(bad, a), ErrAudioConfig);
  }
}

struct InitCase {
  const char* Name;
  bool Video, Audio;
};

class InitSegmentTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitSegmentTest, DescribesTheTracksGiven) {
  const InitCase& c = GetParam();
  VideoConfig v{kAVCConfig, 1280, 720};
  AudioConfig a;
  ASSERT_FALSE(ParseAudioSpecificConfig(kASC, a));
  Bytes init;
  ASSERT_FALSE(InitSegment(c.Video ? &v : nullptr, c.Audio ? &a : nullptr, init));
  auto got = boxes(init);
  ASSERT_EQ(got.count("ftyp"), 1u);
  ASSERT_EQ(got.count("moov"), 1u);
  EXPECT_EQ(got.count("moov/trak"), std::size_t(c.Video) + c.Audio);
  EXPECT_EQ(got.count("moov/mvex/trex"), std::size_t(c.Video) + c.Audio);
  EXPECT_EQ(got.count("moov/trak/mdia/minf/stbl/stsd/avc1"), std::size_t(c.Video));
  EXPECT_EQ(got.count("moov/trak/mdia/minf/stbl/stsd/mp4a"), std::size_t(c.Audio));
  if (c.Video) {
    auto avcc = got.find("moov/trak/mdia/minf/stbl/stsd/avc1/avcC")->second.Body(init);
    EXPECT_EQ(Bytes(avcc.begin(), avcc.end()), kAVCConfig);
    auto entry = got.find("moov/trak/mdia/minf/stbl/stsd/avc1")->second;
    EXPECT_EQ(bigEndian::Uint16(&init[entry.At + 8 + 24]), 1280);
    EXPECT_EQ(bigEndian::Uint16(&init[entry.At + 8 + 26]), 720);
  }
  if (c.Audio) {
    auto esds = got.find("moov/trak/mdia/minf/stbl/stsd/mp4a/esds")->second.Body(init);
    // The AudioSpecificConfig follows the DecoderSpecificInfo tag and its length.
    const Bytes dsi = {0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10};
    EXPECT_NE(std::search(esds.begin(), esds.end(), dsi.begin(), dsi.end()), esds.end());
    auto entry = got.find("moov/trak/mdia/minf/stbl/stsd/mp4a")->second;
    EXPECT_EQ(bigEndian::Uint32(&init[entry.At + 8 + 24]), 44100u << 16);
  }
  // Each trak's track id and timescale follow the fixed numbering.
  for (auto [it, end] = got.equal_range("moov/trak/mdia/mdhd"); it != end; ++it) {
    const std::uint32_t timescale = bigEndian::Uint32(&init[it->second.At + 20]);
    EXPECT_TRUE(timescale == kVideoTimescale || timescale == 44100u) << timescale;
  }
}

INSTANTIATE_TEST_SUITE_P(Tracks, InitSegmentTest,
                         ::testing::Values(InitCase{"both", true, true}, InitCase{"videoOnly", true, false},
                                           InitCase{"audioOnly", false, true}),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(InitSegmentTest, RefusesWhatCannotBeDescribed) {
  Bytes out;
  EXPECT_EQ(InitSegment(nullptr, nullptr, out), ErrAVCConfig);
  const Bytes shortRecord = {0x01, 0x64, 0x00};
  VideoConfig v{shortRecord, 16, 16};
  EXPECT_EQ(InitSegment(&v, nullptr, out), ErrAVCConfig);
}

// A trun of version 1 with every per-sample field: count, data offset, then
// duration, size, flags and composition offset per sample.
struct TrunSample {
  std::uint32_t Duration, Size, Flags;
  std::int32_t Cts;
};

std::vector<TrunSample> trunSamples(const Bytes& b, const Box& trun, std::uint32_t* dataOffset) {
  const std::uint8_t* p = &b[trun.At + 12];
  const std::uint32_t n = bigEndian::Uint32(p);
  *dataOffset = bigEndian::Uint32(p + 4);
  std::vector<TrunSample> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* s = p + 8 + 16 * i;
    out.push_back({bigEndian::Uint32(s), bigEndian::Uint32(s + 4), bigEndian::Uint32(s + 8),
                   static_cast<std::int32_t>(bigEndian::Uint32(s + 12))});
  }
  return out;
}

TEST(FragmentTest, KeepsTimesOffsetsAndSampleBytes) {
  // I P B B at 40 ms steps in decode order with their composition offsets:
  // the B-frames are shown before the P-frame.
  const Bytes f0(30, 0xA0), f1(20, 0xA1), f2(10, 0xA2), f3(11, 0xA3);
  const Sample video[] = {{1000, 80, true, f0}, {1040, 120, false, f1}, {1080, 0, false, f2}, {1120, 0, false, f3}};
  const Bytes a0(7, 0xB0), a1(8, 0xB1);
  const Sample audio[] = {{1001, 0, false, a0}, {1024, 0, false, a1}};
  Bytes scratch;
  std::vector<boost::asio::const_buffer> bufs;
  Fragment(7, {video, 1160, kVideoTimescale}, {audio, 1047, 44100}, scratch, bufs);
  ASSERT_EQ(bufs.size(), 1u + 4 + 2);  // heads, then every sample where it lies
  EXPECT_EQ(bufs[1].data(), f0.data());
  EXPECT_EQ(bufs[6].data(), a1.data());
  const Bytes frag = flatten(bufs);
  auto got = boxes(frag);
  ASSERT_EQ(got.count("moof/traf"), 2u);
  const Box moof = got.find("moof")->second;
  EXPECT_EQ(bigEndian::Uint32(&frag[got.find("moof/mfhd")->second.At + 12]), 7u);
  const Box mdat = got.find("mdat")->second;
  ASSERT_EQ(mdat.Size, 8u + 30 + 20 + 10 + 11 + 7 + 8);

  auto trafs = got.equal_range("moof/traf/tfdt");
  std::vector<std::uint64_t> tfdts;
  for (auto it = trafs.first; it != trafs.second; ++it) tfdts.push_back(bigEndian::Uint64(&frag[it->second.At + 12]));
  ASSERT_EQ(tfdts.size(), 2u);
  EXPECT_EQ(tfdts[0], 90000u);                    // 1000 ms at 90 kHz
  EXPECT_EQ(tfdts[1], ToTimescale(1001, 44100));  // 44144

  auto truns = got.equal_range("moof/traf/trun");
  std::uint32_t vOff = 0, aOff = 0;
  auto vs = trunSamples(frag, truns.first->second, &vOff);
  auto as = trunSamples(frag, std::next(truns.first)->second, &aOff);
  ASSERT_EQ(vs.size(), 4u);
  EXPECT_EQ(vs[0].Flags, 0x02000000u);
  EXPECT_EQ(vs[1].Flags, 0x01010000u);
  EXPECT_EQ(vs[1].Cts, 120 * 90);
  EXPECT_EQ(vs[3].Duration, 40u * 90);  // up to the run's end
  EXPECT_EQ(vs[2].Size, 10u);
  // Durations add up to the next fragment's tfdt, also where ms do not divide.
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(tfdts[1] + as[0].Duration + as[1].Duration, std::uint64_t(ToTimescale(1047, 44100)));
  // The data offsets (from the moof's start) find each track's first sample.
  EXPECT_EQ(moof.At, 0u);
  EXPECT_EQ(frag[vOff], 0xA0);
  EXPECT_EQ(frag[aOff], 0xB0);
  EXPECT_EQ(aOff, vOff + 30 + 20 + 10 + 11);
}

TEST(FragmentTest, OneTrackAlone) {
  const Bytes a0(5, 0xC0);
  const Sample audio[] = {{0, 0, false, a0}};
  Bytes scratch;
  std::vector<boost::asio::const_buffer> bufs;
  Fragment(1, {{}, 0, kVideoTimescale}, {audio, 23, 48000}, scratch, bufs);
  const Bytes frag = flatten(bufs);
  auto got = boxes(frag);
  ASSERT_EQ(got.count("moof/traf"), 1u);
  EXPECT_EQ(bigEndian::Uint32(&frag[got.find("moof/traf/tfhd")->second.At + 12]), kAudioTrackID);
  std::uint32_t off = 0;
  auto s = trunSamples(frag, got.find("moof/traf/trun")->second, &off);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Duration, 1104u);  // 23 ms at 48 kHz
  EXPECT_EQ(frag[off], 0xC0);
}

TEST(FMP4Test, TimescaleRoundsDownOnBothSides) {
  EXPECT_EQ(ToTimescale(1, 44100), 44);
  EXPECT_EQ(ToTimescale(-1, 44100), -45);
  EXPECT_EQ(ToTimescale(-40, 90000), -3600);
  EXPECT_EQ(ToTimescale(std::int64_t{1} << 33, 90000), (std::int64_t{1} << 33) * 90);
}

}  // namespace
}  // namespace halvec::fmp4

namespace halvec::fmp4 {
namespace {

// HEVC and AV1 tracks: the sample entry and configuration box of their codec,
// and the codec names HLS playlists give them, from records real encoders wrote.
TEST(FMP4Codecs, HEVCAndAV1SampleEntriesAndNames) {
  struct Case {
    const char* name;
    VideoCodec codec;
    const std::vector<std::uint8_t>& record;
    std::string entry, box, codecName;
  };
  const Case cases[] = {
      {"hevc 352x198", VideoCodec::HEVC, testing::codecs::kHvcC352x198, "hvc1", "hvcC", "hvc1.1.6.L60.90"},
      {"hevc 1080p", VideoCodec::HEVC, testing::codecs::kHvcC1080, "hvc1", "hvcC", "hvc1.1.6.L120.90"},
      {"av1", VideoCodec::AV1, testing::codecs::kAv1C352x198, "av01", "av1C", "av01.0.00M.08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoConfig v{c.record, 352, 198, c.codec};
    EXPECT_EQ(VideoCodecName(v), c.codecName);
    std::vector<std::uint8_t> init;
    ASSERT_FALSE(InitSegment(&v, nullptr, init));
    const std::string text(init.begin(), init.end());
    EXPECT_NE(text.find(c.entry), std::string::npos);
    EXPECT_EQ(text.find("avc1"), std::string::npos);
    // The configuration box holds the record unchanged.
    const std::size_t at = text.find(c.box);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bigEndian::Uint32(init.data() + at - 4), c.record.size() + 8);
    EXPECT_TRUE(std::equal(c.record.begin(), c.record.end(), init.begin() + static_cast<std::ptrdiff_t>(at + 4)));
  }
  // Records too short to name a profile give the bare sample entry name.
  EXPECT_EQ(HEVCCodecName(std::vector<std::uint8_t>(5, 1)), "hvc1");
  EXPECT_EQ(AV1CodecName(std::vector<std::uint8_t>(2, 0x81)), "av01");
  // Tier, profile space and a 10-bit AV1.
  std::vector<std::uint8_t> high = testing::codecs::kHvcC352x198;
  high[1] = 0x62;  // profile space 1, high tier, profile 2
  EXPECT_EQ(HEVCCodecName(high).substr(0, 12), "hvc1.A2.6.H6");
  EXPECT_EQ(AV1CodecName(std::vector<std::uint8_t>{0x81, 0x28, 0xCC, 0x00}), "av01.1.08H.10");
}

}  // namespace
}  // namespace halvec::fmp4

namespace halvec::fmp4 {
namespace {

// An Opus track: the Opus sample entry at 48 kHz and its dOps box, which
// restates the OpusHead the publisher sent in big-endian at version 0.
TEST(FMP4Opus, SampleEntryAndDOpsFromTheOpusHead) {
  using B = std::vector<std::uint8_t>;
  const B sig = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  auto cat = [](std::initializer_list<B> parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    B head;
    std::uint16_t channels;
    B dOps;
  };
  const Case cases[] = {
      {"stereo",
       cat({sig, {0x01, 0x02, 0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00}}),
       2,
       {0x00, 0x02, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00}},
      {"5.1 from 44.1 kHz, -1 dB",
       cat({sig,
            {0x01, 0x06, 0x38, 0x01, 0x44, 0xAC, 0x00, 0x00, 0x00, 0xFF, 0x01},
            {0x04, 0x02, 0x00, 0x04, 0x01, 0x02, 0x03, 0x05},
            {0xEE}}),
       6,
       {0x00, 0x06, 0x01, 0x38, 0x00, 0x00, 0xAC, 0x44, 0xFF, 0x00, 0x01, 0x04, 0x02, 0x00, 0x04, 0x01, 0x02, 0x03,
        0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioConfig a;
    ASSERT_FALSE(ParseOpusConfig(c.head, a));
    EXPECT_EQ(AudioCodecName(a), "opus");
    VideoConfig v{kAVCConfig, 1280, 720};
    Bytes init;
    ASSERT_FALSE(InitSegment(&v, &a, init));
    auto got = boxes(init);
    ASSERT_EQ(got.count("moov/trak/mdia/minf/stbl/stsd/Opus"), 1u);
    EXPECT_EQ(got.count("moov/trak/mdia/minf/stbl/stsd/mp4a"), 0u);
    const Box entry = got.find("moov/trak/mdia/minf/stbl/stsd/Opus")->second;
    EXPECT_EQ(bigEndian::Uint16(&init[entry.At + 8 + 16]), c.channels);
    EXPECT_EQ(bigEndian::Uint16(&init[entry.At + 8 + 18]), 16);
    EXPECT_EQ(bigEndian::Uint32(&init[entry.At + 8 + 24]), 48000u << 16);
    auto dops = got.find("moov/trak/mdia/minf/stbl/stsd/Opus/dOps");
    ASSERT_NE(dops, got.end());
    auto body = dops->second.Body(init);
    EXPECT_EQ(Bytes(body.begin(), body.end()), c.dOps);
    // The audio track counts 48 kHz samples.
    auto mdhd = got.equal_range("moov/trak/mdia/mdhd");
    ASSERT_EQ(std::distance(mdhd.first, mdhd.second), 2);
    EXPECT_EQ(bigEndian::Uint32(&init[std::next(mdhd.first)->second.At + 20]), 48000u);
  }
  AudioConfig a;
  EXPECT_EQ(ParseOpusConfig(B{0x00, 0x02, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00}, a), ErrOpusHead);
  // AAC keeps its name.
  ASSERT_FALSE(ParseAudioSpecificConfig(kASC, a));
  EXPECT_EQ(AudioCodecName(a), "mp4a.40.2");
}

}  // namespace
}  // namespace halvec::fmp4
