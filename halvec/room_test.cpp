#include "halvec/room.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <mutex>
#include <thread>

#include "halvec/base/logger.h"
#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/testing/media.h"

namespace halvec {
namespace {

using testing::media::Audio;
using testing::media::LogCapture;
using testing::media::TestSubscriber;
using testing::media::Video;

class TestPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

std::string uniquePath(const char* base) {
  static int n = 0;
  return std::string("test/") + base + std::to_string(++n);
}

TEST(Room, PlayerBeforePublisherReceivesStream) {
  asio::io_context ioc;
  std::string path = uniquePath("early");
  TestSubscriber sub("p1");
  sub.Start(ioc, path);
  ioc.poll();
  auto room = AllRoom().Find(path);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->SubscriberCount(), 1u);

  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  EXPECT_EQ(pub.Room(), room);
  room->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  pub.PushVideo(Video(1, false, 40));
  pub.PushVideo(Video(2, false, 80));
  ioc.poll();
  ASSERT_EQ(sub.got.size(), 3u);
  EXPECT_TRUE(sub.got[0].avcSequence);
  EXPECT_EQ(sub.got[0].ts, 0u);
  EXPECT_EQ(sub.got[1].ts, 1u);  // the key frame's 0 goes out as 1
  EXPECT_EQ(sub.got[2].ts, 40u);
  pub.Close();
  ioc.poll();
  EXPECT_TRUE(sub.finished);
  EXPECT_FALSE(AllRoom().Find(path));
}

TEST(Room, LastWaitingSubscriberLeavingClosesRoom) {
  LogCapture log;
  asio::io_context ioc;
  std::string path = uniquePath("leave");
  TestSubscriber sub("only");
  sub.Start(ioc, path);
  ioc.poll();
  ASSERT_TRUE(AllRoom().Find(path));
  sub.out.Close();
  ioc.poll();
  EXPECT_TRUE(sub.finished);
  EXPECT_FALSE(AllRoom().Find(path));
  auto lines = log.Lines();
  auto removed = std::find_if(lines.begin(), lines.end(), [&](auto& l) {
    return l.find(path + " subscriber only removed remains:0") != std::string::npos;
  });
  ASSERT_NE(removed, lines.end());
  auto destroyed = std::find_if(removed, lines.end(),
                                [&](auto& l) { return l.find("room destoryed :" + path) != std::string::npos; });
  EXPECT_NE(destroyed, lines.end());
}

TEST(Room, SecondPublishRefusedFirstKeepsStreaming) {
  asio::io_context ioc;
  std::string path = uniquePath("second");
  TestPublisher first;
  ASSERT_TRUE(first.Publish(path));
  first.Room()->SetUseTimestamp(true);
  TestSubscriber sub("s");
  sub.Start(ioc, path);
  ioc.poll();
  {
    TestPublisher second;
    EXPECT_FALSE(second.Publish(path));
    second.Close();  // must not close the first publisher's room
    EXPECT_FALSE(second.Running());
  }  // nor may its destruction
  EXPECT_TRUE(first.Running());
  first.PushVideo(Video(1, true, 0));
  first.PushVideo(Video(1, false, 10));
  ioc.poll();
  EXPECT_EQ(sub.got.size(), 2u);
  first.Close();
  ioc.poll();
}

TEST(Room, RoomStampsElapsedMillisecondsUnlessUseTimestamp) {
  std::string path = uniquePath("stamp");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  asio::io_context ioc;
  TestSubscriber sub("s");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushVideo(Video(1, true, 99999));
  pub.PushVideo(Video(1, false, 99999));
  ASSERT_EQ(pub.Room()->FirstScreenSize(), 0u);
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(Video(1, false, 99999));
  ASSERT_EQ(pub.Room()->FirstScreenSize(), 1u);
  auto cached = pub.Room()->Info();
  (void)cached;
  ioc.poll();
  ASSERT_GE(sub.got.size(), 3u);
  EXPECT_GE(sub.got[1].roomTs, 250u);
  EXPECT_LT(sub.got[1].roomTs, 5000u);
  // Pushed within the same millisecond, the next packet still gets a later stamp.
  EXPECT_GT(sub.got[2].roomTs, sub.got[1].roomTs);
  EXPECT_LT(sub.got[2].roomTs - sub.got[1].roomTs, 100u);
  pub.Close();
  ioc.poll();
}

TEST(Room, AudioHeaderFromFirstPacket) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::uint8_t format;
    std::uint32_t rate;
    std::uint8_t size;
    std::uint8_t type;
  } cases[] = {
      {{0xAF, 0x00, 0x12, 0x10}, 10, 44100, 0, 2},  // AAC LC 44.1 kHz stereo
      {{0xAF, 0x00, 0x11, 0x90}, 10, 48000, 0, 2},  // index 3
      {{0xAF, 0x00, 0x16, 0x88}, 10, 0, 0, 1},      // reserved index 13 has no frequency
      {{0xAF, 0x01, 0x12, 0x10}, 10, 0, 0, 0},      // raw AAC first: nothing more is set
      {{0xAF, 0x00}, 10, 0, 0, 0},                  // header cut short: nothing read past it
      {{0x2F, 0xFF}, 2, 44000, 1, 1},               // MP3 44 kHz 16-bit stereo
      {{0x26}, 2, 11000, 1, 0},
      {{0x22}, 2, 5500, 1, 0},
  };
  for (const auto& c : cases) {
    std::string path = uniquePath("audio");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    pub.PushAudio(Audio(c.payload, 0));
    auto info = pub.Room()->Info().AudioInfo;
    EXPECT_EQ(info.SoundFormat, c.format);
    EXPECT_EQ(info.SoundRate, c.rate);
    EXPECT_EQ(info.SoundSize, c.size);
    EXPECT_EQ(info.SoundType, c.type);
    EXPECT_EQ(info.PacketCount, 0);  // the header is not forwarded
    EXPECT_TRUE(pub.Room()->AudioTag()->IsAACSequence);
    pub.Close();
  }
}

TEST(Room, UnclassifiablePayloadsAreDropped) {
  std::string path = uniquePath("empty");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  AVPacket* empty = NewAVPacket(9);
  AVPacket* oneByteKey = Video(1, false, 0);
  oneByteKey->Payload.resize(1);
  AVPacket* emptyAudio = NewAVPacket(8);
  std::size_t freeBefore = packetpool::FreeRecords();
  pub.PushVideo(empty);
  pub.PushVideo(oneByteKey);
  pub.PushAudio(emptyAudio);
  EXPECT_FALSE(pub.Room()->VideoTag());
  EXPECT_FALSE(pub.Room()->AudioTag());
  EXPECT_EQ(packetpool::FreeRecords(), freeBefore + 3);  // all three records came back
  pub.Close();
}

TEST(Room, VideoBeforeSequenceHeaderIsDiscarded) {
  LogCapture log;
  std::string path = uniquePath("noseq");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.PushVideo(Video(1, false, 0));
  EXPECT_FALSE(pub.Room()->VideoTag());
  EXPECT_TRUE(log.Contains("no AVCSequence"));
  pub.Close();
}

// The worked example of the first-screen replay: video every 40 ms, K1 at 1000,
// a subscriber joining while the cache holds K1..1120, K2 at 2000.
TEST(Subscriber, FirstScreenReplayWorkedExample) {
  asio::io_context ioc;
  std::string path = uniquePath("gop");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  auto room = pub.Room();
  room->SetUseTimestamp(true);
  room->EnableFirstScreen();
  pub.PushVideo(Video(1, true, 0));  // the header
  for (std::uint32_t t = 1000; t <= 1120; t += 40) pub.PushVideo(Video(t == 1000 ? 1 : 2, false, t));
  ASSERT_EQ(room->FirstScreenSize(), 4u);

  TestSubscriber sub("late");
  sub.Start(ioc, path);
  ioc.poll();

  struct Step {
    std::uint32_t live;  // live packet pushed
    bool key;
    std::uint32_t queuedRoomTs;  // room timestamp of the packet queued for the subscriber
    std::uint32_t ts;            // timestamp it goes out with
  };
  std::vector<Step> steps = {{1160, false, 1000, 1}, {1200, false, 1040, 40}, {1240, false, 1080, 80}};
  for (std::uint32_t t = 1280; t <= 1960; t += 40) steps.push_back({t, false, t - 160, t - 160 - 1000});
  steps.push_back({2000, true, 2000, 800});
  steps.push_back({2040, false, 2040, 840});
  steps.push_back({2080, false, 2080, 880});

  std::size_t seen = 0;
  for (const auto& s : steps) {
    pub.PushVideo(Video(s.key ? 1 : 2, false, s.live));
    ioc.poll();
    if (seen == 0) {
      ASSERT_EQ(sub.got.size(), 2u);
      EXPECT_TRUE(sub.got[0].avcSequence);
      EXPECT_EQ(sub.got[0].ts, 0u);
      seen = 1;
    }
    ASSERT_EQ(sub.got.size(), seen + 1) << "live " << s.live;
    EXPECT_EQ(sub.got[seen].roomTs, s.queuedRoomTs) << "live " << s.live;
    EXPECT_EQ(sub.got[seen].ts, s.ts) << "live " << s.live;
    ++seen;
  }
  EXPECT_EQ(sub.out.firstScreenIndex, -1);
  EXPECT_EQ(sub.out.OffsetTime, 800u);
  EXPECT_EQ(sub.out.VSentTime, 2000u);

  // Audio in the same subscription: the first packet at 1170 and the header both
  // go out with 1 (joined late here: the first audio this subscriber sees is 2090).
  std::vector<std::uint8_t> aacHeader = {0xAF, 0x00, 0x12, 0x10};
  pub.PushAudio(Audio(aacHeader, 0));
  std::vector<std::uint8_t> aac = {0xAF, 0x01, 0x21};
  pub.PushAudio(Audio(aac, 1170));
  pub.PushAudio(Audio(aac, 2010));
  ioc.poll();
  ASSERT_EQ(sub.got.size(), seen + 3);
  EXPECT_TRUE(sub.got[seen].aacSequence);
  EXPECT_EQ(sub.got[seen].ts, 1u);
  EXPECT_EQ(sub.got[seen + 1].ts, 1u);
  EXPECT_EQ(sub.got[seen + 2].ts, 840u);
  pub.Close();
  ioc.poll();
}

TEST(Subscriber, JoiningAtKeyFrameIsLiveAtOnce) {
  asio::io_context ioc;
  std::string path = uniquePath("atkey");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(Video(1, true, 0));
  pub.PushVideo(Video(1, false, 500));
  pub.PushVideo(Video(2, false, 540));
  TestSubscriber sub("k");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushVideo(Video(1, false, 1000));
  pub.PushVideo(Video(2, false, 1040));
  ioc.poll();
  ASSERT_EQ(sub.got.size(), 3u);
  EXPECT_TRUE(sub.got[0].avcSequence);
  EXPECT_EQ(sub.got[1].roomTs, 1000u);
  EXPECT_EQ(sub.got[1].ts, 1u);
  EXPECT_EQ(sub.got[2].ts, 40u);
  pub.Close();
  ioc.poll();
}

// With one io thread, a fan-out's writes go out a turn at a time, and a packet
// that arrives between turns reaches the players not yet served in the same
// write as the packet before it; those served already get it in a write of its
// own. Nothing is lost or reordered.
TEST(Subscriber, OneIoThreadServesInTurnsAndJoinsLateBytes) {
  SetIoThreadCount(1);
  struct Reset {
    ~Reset() { SetIoThreadCount(0); }
  } reset;
  asio::io_context ioc;
  std::string path = uniquePath("turns");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  constexpr int kSubs = 300;
  std::vector<std::unique_ptr<TestSubscriber>> subs;
  std::vector<std::vector<std::vector<std::uint32_t>>> batches(kSubs);  // per subscriber: each batch's room stamps
  for (int i = 0; i < kSubs; ++i) {
    std::string id = "t";  // appended, not "t" + ...: g++ 12 misreads that insert (-Wrestrict)
    id += std::to_string(i);
    subs.push_back(std::make_unique<TestSubscriber>(id));
    auto* mine = &batches[static_cast<std::size_t>(i)];
    subs.back()->out.SendHandler = [mine](std::span<const SendPacket> batch, SendDone done) {
      auto& b = mine->emplace_back();
      for (const SendPacket& sp : batch) b.push_back(sp.Packet->Timestamp);
      done(Error());
    };
    subs.back()->Start(ioc, path);
  }
  ioc.poll();
  ASSERT_EQ(pub.Room()->SubscriberCount(), static_cast<std::size_t>(kSubs));

  // A key frame, then (as a publisher's next read would) the next frame from
  // a handler queued behind the first turn.
  asio::post(ioc, [&] {
    pub.PushVideo(Video(1, false, 100));
    asio::post(ioc, [&] { pub.PushVideo(Video(2, false, 140)); });
  });
  ioc.poll();
  const std::vector<std::uint32_t> header = {0, 100}, next = {140}, all = {0, 100, 140};
  EXPECT_EQ(batches.front(), (std::vector<std::vector<std::uint32_t>>{header, next}));
  EXPECT_EQ(batches.back(), std::vector<std::vector<std::uint32_t>>{all});
  std::size_t joined = 0;
  for (int i = 0; i < kSubs; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::uint32_t> got;
    for (const auto& b : batches[static_cast<std::size_t>(i)]) got.insert(got.end(), b.begin(), b.end());
    EXPECT_EQ(got, all);
    joined += batches[static_cast<std::size_t>(i)].size() == 1 ? 1 : 0;
  }
  // One turn was served before the second frame came.
  EXPECT_GT(joined, 0u);
  EXPECT_LT(joined, static_cast<std::size_t>(kSubs));
  pub.Close();
  ioc.poll();
}

TEST(Subscriber, WithoutCacheWaitsForKeyFrame) {
  asio::io_context ioc;
  std::string path = uniquePath("nocache");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  TestSubscriber sub("n");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushVideo(Video(2, false, 2960));
  pub.PushVideo(Video(1, false, 3000));
  pub.PushVideo(Video(2, false, 3040));
  ioc.poll();
  ASSERT_EQ(sub.got.size(), 3u);
  EXPECT_TRUE(sub.got[0].avcSequence);
  EXPECT_EQ(sub.got[0].ts, 0u);
  EXPECT_EQ(sub.got[1].roomTs, 3000u);
  EXPECT_EQ(sub.got[1].ts, 1u);
  EXPECT_EQ(sub.got[2].ts, 40u);
  pub.Close();
  ioc.poll();
}

TEST(Subscriber, TimestampsWrapAround) {
  asio::io_context ioc;
  std::string path = uniquePath("wrap");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  TestSubscriber sub("w");
  sub.Start(ioc, path);
  ioc.poll();
  std::vector<std::uint8_t> aacHeader = {0xAF, 0x00, 0x12, 0x10};
  pub.PushAudio(Audio(aacHeader, 0));
  pub.PushVideo(Video(1, false, 0xFFFFFFF0u));
  pub.PushVideo(Video(2, false, 0x00000018u));
  std::vector<std::uint8_t> aac = {0xAF, 0x01, 0x21};
  pub.PushAudio(Audio(aac, 0xFFFFFFFFu));
  pub.PushAudio(Audio(aac, 0x00000009u));
  ioc.poll();
  ASSERT_EQ(sub.got.size(), 6u);
  EXPECT_EQ(sub.got[2].ts, 0x28u);  // 0x18 - 0xFFFFFFF0 modulo 2^32
  EXPECT_EQ(sub.got[5].ts, 10u);
  pub.Close();
  ioc.poll();
}

TEST(Subscriber, FullQueueDropsUntilKeyFrame) {
  asio::io_context ioc;
  std::string path = uniquePath("drop");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  TestSubscriber sub("slow");
  sub.Start(ioc, path);
  ioc.poll();
  // Nothing drains while the io_context is not run: the queue fills.
  pub.PushVideo(Video(1, false, 0));  // header + key frame: 2 queued
  for (std::uint32_t i = 0; i < kSubscriberQueueSize - 2; ++i) pub.PushVideo(Video(2, false, 40 + i));
  EXPECT_EQ(sub.out.Buffered(), kSubscriberQueueSize);
  EXPECT_EQ(sub.out.SubscriberInfo.TotalDrop, 0);
  for (int i = 0; i < 5; ++i) pub.PushVideo(Video(2, false, 5000 + i));
  std::vector<std::uint8_t> aac = {0xAF, 0x01, 0x21};
  pub.PushAudio(Audio(std::vector<std::uint8_t>{0xAF, 0x00, 0x12, 0x10}, 0));
  pub.PushAudio(Audio(aac, 6000));  // audio is never a key frame: dropped too (with its header)
  EXPECT_EQ(sub.out.SubscriberInfo.TotalDrop, 7);
  EXPECT_EQ(sub.out.dropCount, 7);
  // A key frame that still finds the queue full is dropped, starting a new run.
  ::testing::internal::CaptureStdout();
  pub.PushVideo(Video(1, false, 7000));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "slow drop packet:7\n");
  EXPECT_EQ(sub.out.dropCount, 1);
  EXPECT_EQ(sub.out.SubscriberInfo.TotalDrop, 8);
  // Drain, then the next key frame ends the run and is queued.
  ioc.poll();
  EXPECT_EQ(sub.out.Buffered(), 0u);
  std::size_t before = sub.got.size();
  pub.PushVideo(Video(2, false, 7040));  // still dropping
  ::testing::internal::CaptureStdout();
  pub.PushVideo(Video(1, false, 8000));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "slow drop packet:2\n");
  ioc.poll();
  ASSERT_EQ(sub.got.size(), before + 1);
  EXPECT_EQ(sub.got.back().roomTs, 8000u);
  EXPECT_EQ(sub.out.SubscriberInfo.TotalDrop, 9);
  EXPECT_EQ(sub.out.SubscriberInfo.TotalPacket, static_cast<std::int64_t>(before + 9 + 1));
  pub.Close();
  ioc.poll();
}

TEST(Subscriber, DuplicateIdIsNotAdded) {
  asio::io_context ioc;
  std::string path = uniquePath("dup");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  TestSubscriber a("same"), b("same");
  a.Start(ioc, path);
  b.Start(ioc, path);
  ioc.poll();
  EXPECT_EQ(pub.Room()->SubscriberCount(), 1u);
  pub.PushVideo(Video(1, true, 0));
  pub.PushVideo(Video(1, false, 0));
  ioc.poll();
  EXPECT_EQ(a.got.size(), 2u);
  EXPECT_EQ(b.got.size(), 0u);
  EXPECT_FALSE(b.finished);
  pub.Close();
  ioc.poll();
  EXPECT_TRUE(a.finished);
  EXPECT_TRUE(b.finished);
}

TEST(Subscriber, HandlerErrorEndsSubscription) {
  LogCapture log;
  asio::io_context ioc;
  std::string path = uniquePath("fail");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  TestSubscriber sub("bad");
  sub.failWith = Error::New("broken pipe");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushVideo(Video(1, true, 0));
  pub.PushVideo(Video(1, false, 0));
  ioc.poll();
  EXPECT_TRUE(sub.finished);
  EXPECT_EQ(sub.result, sub.failWith);
  EXPECT_TRUE(log.Contains(path + " subscriber bad removed remains:0"));
  EXPECT_EQ(pub.Room()->SubscriberCount(), 0u);
  EXPECT_TRUE(pub.Running());  // a published room outlives its subscribers
  pub.Close();
  ioc.poll();
}

// A later sequence header is both the room's header and a forwarded packet: it
// must stay intact while any of them still holds it.
TEST(Room, ForwardedHeaderSharedSafely) {
  asio::io_context ioc;
  std::string path = uniquePath("shared");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(Video(1, true, 0));
  TestSubscriber sub("h");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushVideo(Video(1, false, 0));
  AVPacket* second = Video(1, true, 40);
  pub.PushVideo(second);  // replaces the header, is cached and forwarded
  ioc.poll();
  EXPECT_EQ(pub.Room()->VideoTag().get(), second);
  // Room header + cache entry still hold it after the subscriber has sent it.
  EXPECT_EQ(second->RefCount.load(), 2);
  pub.PushVideo(Video(1, false, 80));  // clears the cache
  EXPECT_EQ(second->RefCount.load(), 1);
  EXPECT_EQ(second->Payload[1], 0u);  // still the header's bytes
  // ADTS audio is the header and live at once as well.
  AVPacket* adts = Audio(std::vector<std::uint8_t>{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}, 100);
  pub.PushAudio(adts);
  ioc.poll();
  EXPECT_TRUE(adts->IsADTS);
  EXPECT_EQ(pub.Room()->AudioTag().get(), adts);
  EXPECT_EQ(adts->RefCount.load(), 1);
  pub.Close();
  ioc.poll();
}

}  // namespace
}  // namespace halvec

namespace halvec {
namespace {

TEST(Room, FirstScreenCacheHoldsOneGroupOfPictures) {
  std::string path = "test/cachegop";
  testing::media::LogCapture quiet;
  class P : public InputStream {
   public:
    std::string KindName() const override { return "Test"; }
  } pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(testing::media::Video(1, true, 0));
  EXPECT_EQ(pub.Room()->FirstScreenSize(), 0u);  // the first header is not cached
  struct Step {
    std::uint8_t frameType;
    bool sequenceHeader;
    std::size_t cacheAfter;
  } steps[] = {
      {2, false, 1},                                // inter frames before any key frame are kept until one comes
      {1, false, 1},                                // a key frame starts the cache again
      {2, false, 2}, {2, false, 3}, {4, false, 1},  // a generated key frame counts as a key frame
      {2, false, 2}, {1, true, 1},                  // a later sequence header is a key frame too
      {1, false, 1},                                // and the key frame after it replaces it
      {2, false, 2},
  };
  for (const auto& s : steps) {
    pub.PushVideo(testing::media::Video(s.frameType, s.sequenceHeader, 0));
    EXPECT_EQ(pub.Room()->FirstScreenSize(), s.cacheAfter);
  }
  pub.Close();
}

// A stream whose key frames are far apart, or never come again, must not pin
// every packet it sends: past its bounds the cache empties and waits for the
// next key frame.
TEST(Room, FirstScreenCacheIsBounded) {
  testing::media::LogCapture quiet;
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t fits;  // packets of one group the cache keeps, the key frame included
  } cases[] = {
      {"by packets", 16, kFirstScreenMaxPackets},
      {"by bytes", 60000, kFirstScreenMaxBytes / 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    class P : public InputStream {
     public:
      std::string KindName() const override { return "Test"; }
    } pub;
    ASSERT_TRUE(pub.Publish(std::string("test/cachebound-") + c.name));
    pub.Room()->EnableFirstScreen();
    pub.PushVideo(testing::media::Video(1, true, 0));
    pub.PushVideo(testing::media::Video(1, false, 0, c.payload));
    for (std::size_t i = 1; i < c.fits; ++i) pub.PushVideo(testing::media::Video(2, false, 0, c.payload));
    ASSERT_EQ(pub.Room()->FirstScreenSize(), c.fits);
    pub.PushVideo(testing::media::Video(2, false, 0, c.payload));
    EXPECT_EQ(pub.Room()->FirstScreenSize(), 0u);
    pub.PushVideo(testing::media::Video(2, false, 0, c.payload));
    EXPECT_EQ(pub.Room()->FirstScreenSize(), 0u);  // no group without its key frame
    pub.PushVideo(testing::media::Video(1, false, 0, c.payload));
    pub.PushVideo(testing::media::Video(2, false, 0, c.payload));
    EXPECT_EQ(pub.Room()->FirstScreenSize(), 2u);
    pub.Close();
  }
}

}  // namespace
}  // namespace halvec
