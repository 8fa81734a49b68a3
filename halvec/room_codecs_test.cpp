// HEVC, AV1 and VP9 in enhanced tags, and HEVC under classic codec id 12, go
// through a room the way H.264 does: their sequence starts are the video
// header, their key frames start the group of pictures and a joiner's picture.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "halvec/avformat/tag_header.h"
#include "halvec/room.h"
#include "halvec/testing/codec_fixtures.h"
#include "halvec/testing/media.h"

namespace halvec {
namespace {

using testing::media::Audio;
using testing::media::LogCapture;
using testing::media::TestPublisher;
using testing::media::TestSubscriber;
using testing::media::UniquePath;
using Bytes = std::vector<std::uint8_t>;

struct Codec {
  const char* name;
  Bytes sequenceStart, key, inter, noPicture;  // noPicture: key-marked metadata or a sequence end
  std::uint8_t codecID;
  std::string fourcc;
};

Bytes enhanced(std::uint8_t first, const char (&fourcc)[5], const Bytes& rest) {
  Bytes b = {first, static_cast<std::uint8_t>(fourcc[0]), static_cast<std::uint8_t>(fourcc[1]),
             static_cast<std::uint8_t>(fourcc[2]), static_cast<std::uint8_t>(fourcc[3])};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

using testing::codecs::kAv1C352x198;
using testing::codecs::kHvcC352x198;
using testing::codecs::kVP9Key;

Bytes classic(std::uint8_t first, std::uint8_t packetType, const Bytes& rest) {
  Bytes b = {first, packetType, 0x00, 0x00, 0x00};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Each codec's sequence start, a key frame, an inter frame and a packet that is
// no picture. The records and the VP9 key frame are real: the summary reads
// the picture size, 352x198, from them.
std::vector<Codec> codecs() {
  return {
      {"hevc", enhanced(0x90, "hvc1", kHvcC352x198), enhanced(0x91, "hvc1", {0, 0, 0, 0, 0, 0, 1, 0x26}),
       enhanced(0xA3, "hvc1", {0, 0, 0, 1, 0x02}), enhanced(0x94, "hvc1", {0x02, 0x00, 0x01, 'x'}), 12, "hvc1"},
      {"av1", enhanced(0x90, "av01", kAv1C352x198), enhanced(0x91, "av01", {0x12, 0x00, 0x32}),
       enhanced(0xA1, "av01", {0x12, 0x00, 0x32, 0x01}), enhanced(0x92, "av01", {}), 0, "av01"},
      {"vp9", enhanced(0x90, "vp09", {0x01, 0x00, 0x00, 0x00, 0x1f, 0x80}), enhanced(0x91, "vp09", kVP9Key),
       enhanced(0xA1, "vp09", {0x86, 0x00}), enhanced(0x94, "vp09", {0x02}), 0, "vp09"},
      {"hevc with codec id 12", classic(0x1C, 0x00, kHvcC352x198), Bytes{0x1C, 0x01, 0x00, 0x00, 0x00, 0x26},
       Bytes{0x2C, 0x01, 0x00, 0x00, 0x21, 0x02}, Bytes{0x2C, 0x02, 0x00, 0x00, 0x00}, 12, "hvc1"},
  };
}

AVPacket* videoOf(const Bytes& body, std::uint32_t ts) {
  AVPacket* p = NewAVPacket(9);
  p->Timestamp = ts;
  p->Payload = SliceOf(body);
  return p;
}

TEST(RoomCodecs, GroupOfPicturesAndFirstPictureAtJoin) {
  LogCapture quiet;
  for (const Codec& c : codecs()) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    std::string path = UniquePath("codecs");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    auto room = pub.Room();
    room->SetUseTimestamp(true);
    room->EnableFirstScreen();
    TestSubscriber early("early");
    early.Start(ioc, path);
    ioc.poll();

    pub.PushVideo(videoOf(c.sequenceStart, 0));
    ASSERT_TRUE(room->VideoTag());
    EXPECT_EQ(room->FirstScreenSize(), 0u);
    pub.PushVideo(videoOf(c.inter, 10));  // before any key frame: not kept, not played
    EXPECT_EQ(room->FirstScreenSize(), 0u);
    pub.PushVideo(videoOf(c.key, 20));
    EXPECT_EQ(room->FirstScreenSize(), 1u);
    pub.PushVideo(videoOf(c.inter, 30));
    pub.PushVideo(videoOf(c.noPicture, 35));  // carried along, starts nothing
    EXPECT_EQ(room->FirstScreenSize(), 3u);
    ioc.poll();

    TestSubscriber late("late");
    late.Start(ioc, path);
    ioc.poll();
    pub.PushVideo(videoOf(c.key, 40));
    EXPECT_EQ(room->FirstScreenSize(), 1u);
    ioc.poll();

    // Both start with the header, then the key frame at 20.
    for (TestSubscriber* s : {&early, &late}) {
      ASSERT_EQ(s->got.size(), 5u) << s->out.SubscriberInfo.ID;
      EXPECT_TRUE(s->got[0].avcSequence);
      EXPECT_EQ(s->got[0].roomTs, 0u);
      std::vector<std::uint32_t> stamps;
      for (std::size_t i = 1; i < s->got.size(); ++i) {
        EXPECT_FALSE(s->got[i].avcSequence);
        stamps.push_back(s->got[i].roomTs);
      }
      EXPECT_EQ(stamps, (std::vector<std::uint32_t>{20, 30, 35, 40})) << s->out.SubscriberInfo.ID;
    }
    RoomInfo info = room->Info();
    EXPECT_EQ(info.VideoInfo.CodecID, c.codecID);
    EXPECT_EQ(info.VideoInfo.Codec, c.fourcc);
    EXPECT_EQ(info.VideoInfo.SPSInfo.Width, 352u);
    EXPECT_EQ(info.VideoInfo.SPSInfo.Height, 198u);
    EXPECT_EQ(info.VideoInfo.SPSInfo.MbWidth, 0u);  // not read as an AVC record
    pub.Close();
    ioc.poll();
  }
}

// A player that fell behind drops until the next key frame of its codec; a
// packet that carries no picture (metadata, a sequence end) does not end the
// drop even when it is marked as a key frame.
TEST(RoomCodecs, SlowPlayerDropsToTheNextKeyFrame) {
  LogCapture quiet;
  for (const Codec& c : codecs()) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    std::string path = UniquePath("codecdrop");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    pub.Room()->SetUseTimestamp(true);
    pub.PushVideo(videoOf(c.sequenceStart, 0));
    TestSubscriber sub("slow");
    sub.Start(ioc, path);
    ioc.poll();
    pub.PushVideo(videoOf(c.key, 0));  // header + key frame
    for (std::uint32_t i = 0; sub.out.Buffered() < kSubscriberQueueSize; ++i) pub.PushVideo(videoOf(c.inter, 40 + i));
    pub.PushVideo(videoOf(c.inter, 5000));  // the queue is full: the drop starts
    EXPECT_EQ(sub.out.SubscriberInfo.TotalDrop, 1);
    ioc.poll();  // drained
    const std::size_t before = sub.got.size();
    pub.PushVideo(videoOf(c.inter, 5040));
    pub.PushVideo(videoOf(c.noPicture, 5060));
    ioc.poll();
    EXPECT_EQ(sub.got.size(), before);
    EXPECT_EQ(sub.out.SubscriberInfo.TotalDrop, 3);
    pub.PushVideo(videoOf(c.key, 6000));
    pub.PushVideo(videoOf(c.inter, 6040));
    ioc.poll();
    ASSERT_EQ(sub.got.size(), before + 2);
    EXPECT_EQ(sub.got[before].roomTs, 6000u);
    EXPECT_EQ(sub.got[before + 1].roomTs, 6040u);
    pub.Close();
    ioc.poll();
  }
}

// A later sequence start replaces the header and is itself a key frame for
// the cache, as an AVC sequence header is.
TEST(RoomCodecs, LaterSequenceStartReplacesTheHeader) {
  LogCapture quiet;
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(UniquePath("codecs")));
  auto room = pub.Room();
  room->EnableFirstScreen();
  const Codec c = codecs()[0];
  pub.PushVideo(videoOf(c.sequenceStart, 0));
  AVPacket* first = room->VideoTag().get();
  pub.PushVideo(videoOf(c.key, 0));
  pub.PushVideo(videoOf(c.inter, 0));
  pub.PushVideo(videoOf(c.sequenceStart, 0));
  EXPECT_NE(room->VideoTag().get(), first);
  EXPECT_EQ(room->FirstScreenSize(), 1u);
  pub.Close();
}

// A configuration record that breaks its syntax is still the stream's header
// (players may read it better), but gives no picture size; a good one later does.
TEST(RoomCodecs, BrokenRecordIsCarriedWithoutASize) {
  LogCapture quiet;
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(UniquePath("codecs")));
  auto room = pub.Room();
  Bytes cut(kHvcC352x198.begin(), kHvcC352x198.begin() + 60);
  Bytes wrongMarker = kAv1C352x198;
  wrongMarker[0] = 0x01;
  for (const Bytes& seq :
       {enhanced(0x90, "hvc1", cut), enhanced(0x90, "av01", wrongMarker), enhanced(0x90, "hvc1", {})}) {
    pub.PushVideo(videoOf(seq, 0));
    ASSERT_TRUE(room->VideoTag());
    EXPECT_EQ(room->Info().VideoInfo.SPSInfo.Width, 0u);
  }
  pub.PushVideo(videoOf(enhanced(0x90, "hvc1", kHvcC352x198), 0));
  EXPECT_EQ(room->Info().VideoInfo.SPSInfo.Width, 352u);
  pub.Close();
}

TEST(RoomCodecs, BadHeadersAreDroppedUnknownCodecsPass) {
  LogCapture quiet;
  asio::io_context ioc;
  std::string path = UniquePath("codecs");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  auto room = pub.Room();
  room->SetUseTimestamp(true);
  TestSubscriber sub("s");
  sub.Start(ioc, path);
  ioc.poll();
  const Codec c = codecs()[0];
  pub.PushVideo(videoOf(c.sequenceStart, 0));
  pub.PushVideo(videoOf(c.key, 10));
  const std::vector<Bytes> dropped = {
      {0x91, 'h', 'v'},                                          // cut in its FourCC
      {0x97, 0x09, 0x00},                                        // ModEx data past the end
      enhanced(0x91, "hvc1", {0x00}),                            // cut in its composition time
      {0x96, 0x13, 'h', 'v', 'c', '1', 0x00, 0x00, 0x00, 0x09},  // a track longer than the packet
  };
  std::vector<AVPacket*> packets;
  for (const Bytes& b : dropped) packets.push_back(videoOf(b, 20));
  ioc.poll();
  const std::size_t freeBefore = packetpool::FreeRecords();
  for (AVPacket* p : packets) pub.PushVideo(p);
  ioc.poll();
  EXPECT_EQ(packetpool::FreeRecords(), freeBefore + dropped.size());
  pub.PushVideo(videoOf(enhanced(0xA1, "xyz9", {0x01, 0x02}), 30));  // opaque media
  ioc.poll();
  ASSERT_EQ(sub.got.size(), 3u);
  EXPECT_EQ(sub.got[1].roomTs, 10u);
  EXPECT_EQ(sub.got[2].roomTs, 30u);
  pub.Close();
  ioc.poll();
}

TEST(RoomCodecs, OpusSequenceStartIsTheAudioHeader) {
  LogCapture quiet;
  asio::io_context ioc;
  std::string path = UniquePath("opus");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  auto room = pub.Room();
  room->SetUseTimestamp(true);
  const Bytes dOps = enhanced(0x90, "Opus", {0x00, 0x02, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00});
  const Bytes frame = enhanced(0x91, "Opus", {0xFC, 0xFF, 0xFE});
  pub.PushAudio(Audio(dOps, 0));
  AVPacket* header = room->AudioTag().get();
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->IsAACSequence);
  EXPECT_EQ(room->Info().AudioInfo.SoundFormat, 9);
  EXPECT_EQ(room->Info().AudioInfo.SoundRate, 0u);  // not read from the packet type bits
  EXPECT_EQ(room->Info().AudioInfo.Codec, "Opus");

  TestSubscriber sub("s");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushAudio(Audio(frame, 20));
  pub.PushAudio(Audio({0x91, 'O', 'p'}, 30));  // cut short: dropped
  pub.PushAudio(Audio(dOps, 40));              // a new configuration: the header from now on, and live
  pub.PushAudio(Audio(frame, 60));
  ioc.poll();
  EXPECT_NE(room->AudioTag().get(), header);
  ASSERT_EQ(sub.got.size(), 4u);
  EXPECT_TRUE(sub.got[0].aacSequence);
  EXPECT_EQ(sub.got[0].roomTs, 0u);
  EXPECT_EQ(sub.got[1].roomTs, 20u);
  EXPECT_TRUE(sub.got[2].aacSequence);  // its time is the track's, as for any header
  EXPECT_EQ(sub.got[3].roomTs, 60u);
  pub.Close();
  ioc.poll();
}

// The summary describes an Opus track from its OpusHead as it describes AAC
// from its AudioSpecificConfig: the decoder's rate, and the channels; a later
// header's description replaces it.
TEST(RoomCodecs, OpusHeaderGivesRateAndChannels) {
  LogCapture quiet;
  std::string path = UniquePath("opushead");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  auto room = pub.Room();
  room->SetUseTimestamp(true);
  const Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  struct Step {
    Bytes fields;  // after the signature
    std::uint32_t rate;
    std::uint8_t channels;
  };
  const Step steps[] = {
      {{0x01, 0x02, 0x38, 0x01, 0x44, 0xAC, 0x00, 0x00, 0x00, 0x00, 0x00}, 48000, 2},  // 44.1 kHz input
      {{0x01, 0x01, 0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00}, 48000, 1},
      {{0x01, 0x03, 0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00}, 48000, 1},  // refused: kept as it was
  };
  std::uint32_t ts = 0;
  for (const Step& s : steps) {
    Bytes body = head;
    body.insert(body.end(), s.fields.begin(), s.fields.end());
    pub.PushAudio(Audio(enhanced(0x90, "Opus", body), ts += 20));
    EXPECT_EQ(room->Info().AudioInfo.SoundRate, s.rate);
    EXPECT_EQ(room->Info().AudioInfo.SoundType, s.channels);
    EXPECT_EQ(room->Info().AudioInfo.Codec, "Opus");
  }
  pub.Close();
}

}  // namespace
}  // namespace halvec
