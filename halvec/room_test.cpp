#include "halvec/room.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/testing/media.h"
#include "halvec/testing/test_client.h"

namespace halvec {
namespace {

using testing::media::Audio;
using testing::media::LogCapture;
using testing::media::TestPublisher;
using testing::media::TestSubscriber;
using testing::media::UniquePath;
using testing::media::Video;

TEST(Room, PlayerBeforePublisherReceivesStream) {
  asio::io_context ioc;
  std::string path = UniquePath("early");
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
  EXPECT_EQ(sub.got[1].ts, 1u);  // the timeline starts at the key frame, at 1
  EXPECT_EQ(sub.got[2].ts, 41u);
  pub.Close();
  ioc.poll();
  EXPECT_TRUE(sub.finished);
  EXPECT_FALSE(AllRoom().Find(path));
}

TEST(Room, LastWaitingSubscriberLeavingClosesRoom) {
  LogCapture log;
  asio::io_context ioc;
  std::string path = UniquePath("leave");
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
  std::string path = UniquePath("second");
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
  std::string path = UniquePath("stamp");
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

// AudioInfo comes from the room's first audio packet. For AAC that packet is
// the audio header and is not forwarded; codecs without a sequence header
// have no header: their first packet is a frame like the others.
TEST(Room, AudioHeaderFromFirstPacket) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::uint8_t format;
    std::uint32_t rate;
    std::uint8_t size;
    std::uint8_t type;
    bool header;
  } cases[] = {
      {{0xAF, 0x00, 0x12, 0x10}, 10, 44100, 0, 2, true},  // AAC LC 44.1 kHz stereo
      {{0xAF, 0x00, 0x11, 0x90}, 10, 48000, 0, 2, true},  // index 3
      {{0xAF, 0x00, 0x16, 0x88}, 10, 0, 0, 1, true},      // reserved index 13 has no frequency
      {{0xAF, 0x01, 0x12, 0x10}, 10, 0, 0, 0, true},      // raw AAC first: nothing more is set
      {{0xAF, 0x00}, 10, 0, 0, 0, true},                  // header cut short: nothing read past it
      {{0x2F, 0xFF}, 2, 44000, 1, 1, false},              // MP3 44 kHz 16-bit stereo
      {{0x26}, 2, 11000, 1, 0, false},
      {{0x22}, 2, 5500, 1, 0, false},
      {{0xB6, 0x01}, 11, 11000, 1, 0, false},  // Speex
      {{0x72, 0x01}, 7, 5500, 1, 0, false},    // G.711 A-law
  };
  for (const auto& c : cases) {
    std::string path = UniquePath("audio");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    pub.PushAudio(Audio(c.payload, 0));
    auto info = pub.Room()->Info().AudioInfo;
    EXPECT_EQ(info.SoundFormat, c.format);
    EXPECT_EQ(info.SoundRate, c.rate);
    EXPECT_EQ(info.SoundSize, c.size);
    EXPECT_EQ(info.SoundType, c.type);
    EXPECT_EQ(info.PacketCount, c.header ? 0 : 1);  // a header is not forwarded
    EXPECT_EQ(static_cast<bool>(pub.Room()->AudioTag()), c.header);
    if (c.header) {
      EXPECT_TRUE(pub.Room()->AudioTag()->IsAACSequence);
    }
    // A second packet never changes what the first set.
    pub.PushAudio(Audio({0x06, 0x01}, 20));
    EXPECT_EQ(pub.Room()->Info().AudioInfo.SoundFormat, c.format);
    pub.Close();
  }
}

TEST(Room, UnclassifiablePayloadsAreDropped) {
  std::string path = UniquePath("empty");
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

// The description carries each track's payload bytes, headers and packets
// the room drops included, from the same count as the metrics page.
TEST(Room, InfoCountsEachTracksBytes) {
  std::string path = UniquePath("bytes");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  auto room = pub.Room();
  EXPECT_EQ(room->Info().VideoInfo.ByteCount, 0u);
  EXPECT_EQ(room->Info().AudioInfo.ByteCount, 0u);
  pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));      // the audio header
  pub.PushAudio(Audio({0xAF, 0x01, 1, 2, 3, 4, 5}, 20));  // a frame
  pub.PushVideo(Video(1, false, 0, 40));                  // before the header: dropped, yet taken in
  pub.PushVideo(Video(1, true, 0, 30));
  pub.PushVideo(Video(1, false, 40, 1000));
  pub.PushVideo(NewAVPacket(9));  // empty: nothing to count
  RoomInfo info = room->Info();
  EXPECT_EQ(info.AudioInfo.ByteCount, 4u + 7u);
  EXPECT_EQ(info.VideoInfo.ByteCount, 40u + 30u + 1000u);
  RoomMetrics m = room->Metrics();
  EXPECT_EQ(info.AudioInfo.ByteCount, m.Traffic.AudioBytes);
  EXPECT_EQ(info.VideoInfo.ByteCount, m.Traffic.VideoBytes);
  pub.Close();
}

TEST(Room, VideoBeforeSequenceHeaderIsDiscarded) {
  LogCapture log;
  std::string path = UniquePath("noseq");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.PushVideo(Video(1, false, 0));
  EXPECT_FALSE(pub.Room()->VideoTag());
  EXPECT_TRUE(log.Contains("no AVCSequence"));
  pub.Close();
}

// A log output that looks, at each line, whether the room's lock is free. It
// asks from another thread, since the thread writing may be the one holding it.
class LockProbe : public Writer {
 public:
  std::shared_ptr<Room> room;

  Error Write(std::string_view line) override {
    bool free = true;
    if (room) {
      auto asked = std::make_shared<std::promise<void>>();
      auto answered = asked->get_future();
      std::thread([r = room, asked] {
        r->SubscriberCount();
        asked->set_value();
      }).detach();
      free = answered.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    }
    std::lock_guard lk(mu_);
    lines_.emplace_back(line, free);
    return Error();
  }

  // Whether the line holding `text` was written with the room's lock free;
  // nullopt when there was no such line.
  std::optional<bool> FreeAt(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& [line, free] : lines_) {
      if (line.find(text) != std::string::npos) return free;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, bool>> lines_;
};

// The room's log lines are written once its lock is released: a log output
// that does not keep up must not hold back the fan-out to every player.
TEST(Room, LogLinesAreWrittenWithoutTheRoomLock) {
  auto probe = std::make_shared<LockProbe>();
  auto previous = LogOutput();
  SetLogOutput(probe);
  struct Restore {
    std::shared_ptr<Writer> w;
    ~Restore() { SetLogOutput(w); }
  } restore{previous};

  asio::io_context ioc;
  const std::string path = UniquePath("loglock");
  probe->room = AllRoom().Get(path);
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  TestSubscriber sub("probed");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushVideo(Video(1, false, 0));  // no header yet
  sub.out.Close();
  ioc.poll();
  pub.Close();
  ioc.poll();

  const std::vector<std::string> lines = {
      "publish set :Test", "subscribe :Test probed,to room " + path,      path + " subscriber probed added remains:1",
      "no AVCSequence",    path + " subscriber probed removed remains:0", "room destoryed :" + path};
  for (const std::string& text : lines) {
    SCOPED_TRACE(text);
    EXPECT_EQ(probe->FreeAt(text), std::optional<bool>(true));
  }
}

// A later sequence header is both the room's header and a forwarded packet: it
// must stay intact while any of them still holds it.
TEST(Room, ForwardedHeaderSharedSafely) {
  asio::io_context ioc;
  std::string path = UniquePath("shared");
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
  EXPECT_EQ(adts->RefCount.load(), 2);  // the room's header and the cached group's sound
  pub.Close();
  ioc.poll();
}

// The room ticker refreshes the players' list once a second, and only while
// the summary hook says the summary is watched.
TEST(Room, RefreshesItsPlayersOnlyWhileTheSummaryIsWatched) {
  testing::http::IoThreads io;  // the room ticker's threads
  asio::io_context ioc;
  const std::string path = UniquePath("watched");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  TestSubscriber first("p1");
  first.Start(ioc, path);
  ioc.poll();
  auto players = [&pub] {
    auto info = pub.Room()->Info().SubscriberInfo;
    return info ? static_cast<int>(info->size()) : -1;  // -1: never built
  };

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a tick or more, unwatched
  EXPECT_EQ(players(), -1);

  OnSummaryHooks.Trigger(true);
  EXPECT_TRUE(testing::http::WaitFor([&] { return players() == 1; }));

  OnSummaryHooks.Trigger(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a refresh under way ends
  TestSubscriber second("p2");
  second.Start(ioc, path);
  ioc.poll();
  ASSERT_EQ(pub.Room()->SubscriberCount(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(players(), 1) << "refreshed while nobody watched";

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
      {2, false, 0},                                // a group starts at its key frame: nothing before it is kept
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

// The cache keeps the group's sound with its pictures, in the publisher's
// order: audio from the key frame on, none from before it.
TEST(Room, FirstScreenCacheKeepsTheGroupsAudio) {
  testing::media::LogCapture quiet;
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(UniquePath("cacheaudio")));
  pub.Room()->SetUseTimestamp(true);
  pub.Room()->EnableFirstScreen();
  const std::vector<std::uint8_t> aac = {0xAF, 0x01, 0x21};
  pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));
  pub.PushVideo(Video(1, true, 0));
  pub.PushAudio(Audio(aac, 980));  // before any key frame: not kept
  EXPECT_EQ(pub.Room()->FirstScreenSize(), 0u);
  pub.PushVideo(Video(1, false, 1000));
  pub.PushAudio(Audio(aac, 1010));
  pub.PushVideo(Video(2, false, 1040));
  pub.PushAudio(Audio(aac, 1033));
  EXPECT_EQ(pub.Room()->FirstScreenSize(), 4u);
  pub.PushVideo(Video(1, false, 2000));  // the next group starts again with its key frame
  EXPECT_EQ(pub.Room()->FirstScreenSize(), 1u);
  pub.PushAudio(Audio(aac, 2010));
  EXPECT_EQ(pub.Room()->FirstScreenSize(), 2u);
  pub.Close();
}

// The publisher's onMetaData: kept by the room, sent to each player that
// wants it ahead of the first media, and again when a new one comes, on the
// player's timeline. Script data of any other name is not kept.
TEST(Room, MetaDataGoesToPlayersThatWantIt) {
  testing::media::LogCapture quiet;
  asio::io_context ioc;
  std::string path = UniquePath("meta");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.Room()->EnableFirstScreen();
  auto script = [](const std::string& name, std::uint8_t tag) {
    std::vector<std::uint8_t> b = {0x02, 0, static_cast<std::uint8_t>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), {0x08, 0, 0, 0, 0, 0, 0, 9, tag});
    AVPacket* p = NewAVPacket(18);
    p->Payload = SliceOf(b);
    return p;
  };
  pub.PushMetaData(script("onCuePoint", 1));
  EXPECT_FALSE(pub.Room()->MetaData());
  pub.PushMetaData(script("onMetaData", 1));
  pub.PushVideo(Video(1, true, 0));
  pub.PushVideo(Video(1, false, 1000));
  pub.PushVideo(Video(2, false, 1040));
  TestSubscriber wants("wants"), other("other");
  wants.out.WantsMetaData = true;
  wants.Start(ioc, path);
  other.Start(ioc, path);
  ioc.poll();
  ASSERT_GE(wants.got.size(), 4u);
  EXPECT_EQ(wants.got[0].type, 18);
  EXPECT_EQ(wants.got[0].ts, 0u);
  EXPECT_TRUE(wants.got[1].avcSequence);  // then the headers and the group
  EXPECT_EQ(wants.got[2].roomTs, 1000u);
  pub.PushVideo(Video(2, false, 1080));
  pub.PushMetaData(script("onMetaData", 2));
  ioc.poll();
  ASSERT_EQ(wants.got.size(), 6u);
  EXPECT_EQ(wants.got[5].type, 18);
  EXPECT_EQ(wants.got[5].ts, 0u);  // at 0 again: players read it as the description, not as data
  EXPECT_EQ(pub.Room()->MetaData()->Payload[pub.Room()->MetaData()->Payload.size() - 1], 2u);
  for (const auto& g : other.got) EXPECT_NE(g.type, 18);
  EXPECT_EQ(other.got.size(), 4u);
  pub.Close();
  ioc.poll();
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
// With the publisher's timestamps kept, a track that restarts its clock goes on
// from its last timestamp plus its last step, and the room says so once; the
// other track is not touched. A repeated sequence header stamped 0 takes the
// current time without moving the timeline.
TEST(Room, PublisherTimestampJumpIsCarriedOn) {
  LogCapture log;
  asio::io_context ioc;
  std::string path = UniquePath("jump");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  TestSubscriber sub("j");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushVideo(Video(1, true, 0));
  pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));
  pub.PushVideo(Video(1, false, 5000));
  pub.PushAudio(Audio({0xAF, 0x01, 0x21}, 5010));
  pub.PushVideo(Video(2, false, 5040));
  pub.PushVideo(Video(1, true, 0));    // a new header, stamped 0
  pub.PushVideo(Video(2, false, 17));  // the encoder restarted its clock
  pub.PushAudio(Audio({0xAF, 0x01, 0x22}, 5033));
  pub.PushVideo(Video(2, false, 57));
  ioc.poll();
  std::vector<std::uint32_t> video, audio;
  for (const auto& g : sub.got) (g.type == 9 ? video : audio).push_back(g.roomTs);
  EXPECT_EQ(video, (std::vector<std::uint32_t>{0, 5000, 5040, 5040, 5080, 5120}));
  EXPECT_EQ(audio, (std::vector<std::uint32_t>{0, 5010, 5033}));
  std::size_t jumps = 0;
  for (const auto& l : log.Lines()) jumps += l.find("timestamp") != std::string::npos;
  EXPECT_EQ(jumps, 1u);
  EXPECT_TRUE(log.Contains(path + " video timestamp 17 after 5040, continued at 5080"));
  pub.Close();
  ioc.poll();
}

TEST(Room, FLVHeaderFlagsOfTrackPresence) {
  struct Case {
    TrackPresence t;
    std::uint8_t want;
  };
  const Case cases[] = {
      {{}, 5},
      {{.AudioHeader = true, .VideoHeader = true}, 5},
      {{.AudioHeader = true, .VideoHeader = true, .VideoKeyFrame = true, .AudioSecond = true}, 5},
      {{.VideoHeader = true}, 5},  // the audio header may still come
      {{.VideoHeader = true, .VideoKeyFrame = true}, 1},
      {{.VideoHeader = true, .VideoSecond = true}, 1},
      {{.VideoHeader = true, .AudioSecond = true}, 5},  // a second of the other track's packets
      {{.AudioHeader = true}, 5},
      {{.AudioHeader = true, .VideoKeyFrame = true}, 5},  // a key frame says nothing of audio
      {{.AudioHeader = true, .AudioSecond = true}, 4},
  };
  for (const auto& c : cases) {
    const TrackPresence& t = c.t;
    EXPECT_EQ(FLVHeaderFlags(t), c.want) << t.AudioHeader << t.VideoHeader << t.VideoKeyFrame << t.AudioSecond
                                         << t.VideoSecond;
  }
}

// The flags follow what the room has seen: a video-only stream names video at
// its first key frame, an audio-only one audio after a second of packets, and
// a late audio header brings both back.
TEST(Room, FLVHeaderFlagsFollowThePublisher) {
  struct Push {
    bool audio;
    std::uint8_t frameType;  // video only
    bool header;
    std::uint32_t ts;
    std::uint8_t want;  // the flags afterwards
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
  };
  const std::vector<Case> cases = {
      {"video only",
       {{false, 1, true, 0, 5}, {false, 2, false, 0, 5}, {false, 1, false, 40, 1}, {true, 0, true, 50, 5}}},
      {"video only without key frames",
       {{false, 1, true, 0, 5}, {false, 2, false, 0, 5}, {false, 2, false, 999, 5}, {false, 2, false, 1000, 1}}},
      {"audio only",
       {{true, 0, true, 0, 5}, {true, 0, false, 23, 5}, {true, 0, false, 1022, 5}, {true, 0, false, 1023, 4}}},
      {"both", {{true, 0, true, 0, 5}, {false, 1, true, 0, 5}, {false, 1, false, 0, 5}, {true, 0, false, 2000, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(UniquePath("flags")));
    pub.Room()->SetUseTimestamp(true);
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      const Push& p = c.pushes[i];
      if (p.audio) {
        pub.PushAudio(Audio({0xAF, static_cast<std::uint8_t>(p.header ? 0x00 : 0x01), 0x12, 0x10}, p.ts));
      } else {
        pub.PushVideo(Video(p.frameType, p.header, p.ts));
      }
      EXPECT_EQ(pub.Room()->FLVHeaderFlags(), p.want) << "push " << i;
    }
    pub.Close();
  }
}

TEST(Collection, StreamPathsPastTheLimitsMakeNoRoom) {
  struct Case {
    const char* name;
    std::string path;
    bool made;
  };
  std::string deepest = "test/depth";
  for (std::size_t i = 2; i < kMaxStreamPathDepth; ++i) deepest += "/d";
  const std::vector<Case> cases = {
      {"longest", "test/" + std::string(kMaxStreamPathBytes - 5, 'a'), true},
      {"one byte too long", "test/" + std::string(kMaxStreamPathBytes - 4, 'a'), false},
      {"deepest", deepest, true},
      {"one element too deep", deepest + "/d", false},
      {"60 000 bytes", std::string(60000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error why;
    auto played = AllRoom().GetForPlayer(c.path, why);
    EXPECT_EQ(played != nullptr, c.made);
    if (!c.made) {
      EXPECT_EQ(why, ErrStreamPathTooLong);
    }
    TestPublisher pub;
    EXPECT_EQ(pub.Publish(c.path), c.made);
    EXPECT_EQ(AllRoom().Find(c.path) != nullptr, c.made);
    pub.Close();
    if (played) played->Cancel();
  }
}

TEST(Collection, RoomsWithoutAPublisherAreBounded) {
  std::vector<std::shared_ptr<Room>> waiting;
  const std::size_t before = AllRoom().Waiting();
  ASSERT_LE(before, kMaxWaitingRooms);
  for (std::size_t i = before; i < kMaxWaitingRooms; ++i) {
    Error why;
    auto r = AllRoom().GetForPlayer(UniquePath("waiting"), why);
    ASSERT_TRUE(r) << why.Text();
    waiting.push_back(r);
  }
  EXPECT_EQ(AllRoom().Waiting(), kMaxWaitingRooms);
  Error why;
  const std::string refused = UniquePath("refused");
  EXPECT_FALSE(AllRoom().GetForPlayer(refused, why));
  EXPECT_EQ(why, ErrTooManyWaitingRooms);
  EXPECT_FALSE(AllRoom().Find(refused));
  // A room that exists is joined whatever the count, and a publisher is never refused.
  EXPECT_EQ(AllRoom().GetForPlayer(waiting.front()->StreamPath(), why), waiting.front());
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(UniquePath("published")));
  // A room that gets its publisher no longer counts: a player may make another.
  TestPublisher late;
  ASSERT_TRUE(late.Publish(waiting.back()->StreamPath()));
  EXPECT_EQ(AllRoom().Waiting(), kMaxWaitingRooms - 1);
  auto one = AllRoom().GetForPlayer(refused, why);
  ASSERT_TRUE(one);
  // And a closed one gives its place back, once.
  waiting.front()->Cancel();
  waiting.front()->Cancel();
  EXPECT_EQ(AllRoom().Waiting(), kMaxWaitingRooms - 1);
  one->Cancel();
  late.Close();
  pub.Close();
  for (auto& r : waiting) r->Cancel();
  EXPECT_EQ(AllRoom().Waiting(), before);
}

}  // namespace halvec
