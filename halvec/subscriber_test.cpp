#include "halvec/subscriber.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/media.h"
#include "halvec/testing/test_client.h"

namespace halvec {
namespace {

using testing::http::WaitFor;
using testing::media::Audio;
using testing::media::LogCapture;
using testing::media::TestPublisher;
using testing::media::TestSubscriber;
using testing::media::UniquePath;
using testing::media::Video;

// The first-screen replay: video every 40 ms, K1 at 1000, a subscriber joining
// while the cache holds K1..1120, K2 at 2000. The headers and the whole cached
// group go out on joining, in one write; the live packets follow on the same
// timeline, K2 included: no step but the publisher's.
TEST(Subscriber, FirstScreenGoesOutOnJoiningThenLive) {
  asio::io_context ioc;
  std::string path = UniquePath("gop");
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
  ASSERT_EQ(sub.got.size(), 5u);
  EXPECT_EQ(sub.batches, 1u);
  EXPECT_TRUE(sub.got[0].avcSequence);
  EXPECT_EQ(sub.got[0].ts, 0u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(sub.got[i].roomTs, 1000u + 40 * (i - 1)) << i;
    EXPECT_EQ(sub.got[i].ts, 1u + 40 * (i - 1)) << i;
  }
  for (std::uint32_t t = 1160; t <= 2080; t += 40) pub.PushVideo(Video(t == 2000 ? 1 : 2, false, t));
  std::vector<std::uint8_t> aacHeader = {0xAF, 0x00, 0x12, 0x10};
  pub.PushAudio(Audio(aacHeader, 0));
  std::vector<std::uint8_t> aac = {0xAF, 0x01, 0x21};
  pub.PushAudio(Audio(aac, 2090));
  ioc.poll();
  ASSERT_EQ(sub.got.size(), 5u + 24 + 2);
  for (std::size_t i = 5; i < 29; ++i) {
    EXPECT_EQ(sub.got[i].roomTs, 1160u + 40 * (i - 5)) << i;
    EXPECT_EQ(sub.got[i].ts, sub.got[i].roomTs - 999) << i;
  }
  // Audio on the same timeline: its header, then 2090 at 1091.
  EXPECT_TRUE(sub.got[29].aacSequence);
  EXPECT_EQ(sub.got[30].roomTs, 2090u);
  EXPECT_EQ(sub.got[30].ts, 1091u);
  pub.Close();
  ioc.poll();
}

// Whatever a subscriber joins, its audio and video go out by one offset: the
// distance between any two of its media packets is the publisher's, from the
// first picture on; audio older than that picture, or before it in a room
// with video, is not sent.
TEST(Subscriber, OneTimelineForBothTracks) {
  struct Push {
    std::uint8_t type;  // 8 audio, 9 video
    std::uint8_t frameType;
    std::uint32_t ts;
  };
  struct Case {
    const char* name;
    bool cache;
    std::vector<Push> before;  // pushed before the subscriber joins
    std::vector<Push> after;
    std::vector<std::uint32_t> wantRoomTs;  // media the subscriber gets, headers left out
    std::uint32_t wantFirstTs;              // the first of them goes out at this
  };
  const std::vector<Case> cases = {
      {"cache, joined mid-group, audio after",
       true,
       {{9, 1, 1000}, {9, 2, 1040}},
       {{8, 0, 1050}, {9, 2, 1080}, {8, 0, 1073}, {9, 1, 1120}},
       {1000, 1040, 1050, 1080, 1073, 1120},
       1},
      {"cache, joined mid-group: the group's sound comes with its pictures",
       true,
       {{8, 0, 990}, {9, 1, 1000}, {8, 0, 1013}, {9, 2, 1040}, {8, 0, 1036}},
       {{8, 0, 1059}, {9, 2, 1080}},
       {1000, 1013, 1040, 1036, 1059, 1080},
       1},
      {"no cache: audio waits for the key frame",
       false,
       {{9, 1, 1000}, {9, 2, 1040}},
       {{8, 0, 1050}, {9, 2, 1080}, {8, 0, 1073}, {9, 1, 1120}, {8, 0, 1096}, {9, 2, 1160}},
       {1120, 1160},
       1},
      {"no cache: audio a little older than the key frame",
       false,
       {},
       {{9, 1, 1120}, {8, 0, 1096}, {8, 0, 1119}, {8, 0, 1142}, {9, 2, 1160}},
       {1120, 1142, 1160},
       1},
      {"joined before the publisher's first packet",
       true,
       {},
       {{8, 0, 990}, {9, 1, 1000}, {8, 0, 1013}, {9, 2, 1040}},
       {1000, 1013, 1040},
       1},
  };
  const std::vector<std::uint8_t> aac = {0xAF, 0x01, 0x21};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    std::string path = UniquePath("timeline");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    pub.Room()->SetUseTimestamp(true);
    if (c.cache) pub.Room()->EnableFirstScreen();
    pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));
    pub.PushVideo(Video(1, true, 0));
    auto push = [&](const Push& p) {
      if (p.type == 8) {
        pub.PushAudio(Audio(aac, p.ts));
      } else {
        pub.PushVideo(Video(p.frameType, false, p.ts));
      }
    };
    for (const auto& p : c.before) push(p);
    TestSubscriber sub("s");
    sub.Start(ioc, path);
    ioc.poll();
    for (const auto& p : c.after) push(p);
    ioc.poll();
    std::vector<testing::media::Sent> media;
    for (const auto& g : sub.got) {
      if (!g.avcSequence && !g.aacSequence) media.push_back(g);
    }
    ASSERT_EQ(media.size(), c.wantRoomTs.size());
    for (std::size_t i = 0; i < media.size(); ++i) {
      EXPECT_EQ(media[i].roomTs, c.wantRoomTs[i]) << i;
      EXPECT_EQ(media[i].ts - media[0].ts, media[i].roomTs - media[0].roomTs) << i;
    }
    if (!media.empty()) {
      EXPECT_EQ(media[0].ts, c.wantFirstTs);
    }
    pub.Close();
    ioc.poll();
  }
}

// MP3, Speex, Nellymoser and G.711 have no sequence header: the room keeps
// none, so a joiner gets the frames from where it joins, each once, strictly
// increasing, and never the publisher's first frame out of its time.
TEST(Subscriber, AudioWithoutSequenceHeaderStartsWhereItJoins) {
  asio::io_context ioc;
  std::string path = UniquePath("mp3");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.Room()->EnableFirstScreen();
  TestSubscriber early("early");
  early.Start(ioc, path);
  ioc.poll();
  for (std::uint32_t t = 0; t <= 52; t += 26) pub.PushAudio(Audio({0x2F, 0xFF, static_cast<std::uint8_t>(t)}, t));
  TestSubscriber late("late");
  late.Start(ioc, path);
  ioc.poll();
  for (std::uint32_t t = 78; t <= 104; t += 26) pub.PushAudio(Audio({0x2F, 0xFF, static_cast<std::uint8_t>(t)}, t));
  ioc.poll();
  struct Case {
    TestSubscriber* sub;
    std::vector<std::uint32_t> wantRoomTs, wantTs;
  } cases[] = {
      {&early, {0, 26, 52, 78, 104}, {1, 27, 53, 79, 105}},
      {&late, {78, 104}, {1, 27}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub->out.SubscriberInfo.ID);
    std::vector<std::uint32_t> roomTs, ts;
    for (const auto& g : c.sub->got) {
      EXPECT_FALSE(g.aacSequence);
      roomTs.push_back(g.roomTs);
      ts.push_back(g.ts);
    }
    EXPECT_EQ(roomTs, c.wantRoomTs);
    EXPECT_EQ(ts, c.wantTs);
  }
  pub.Close();
  ioc.poll();
}

// A subscriber that joins while the cache holds a group gets its headers and
// the cached key frame in its first write, in the turn it joins; one that
// joins a room without such a group waits for the stream as before.
TEST(Subscriber, FirstPictureGoesOutOnJoining) {
  struct Case {
    const char* name;
    bool cache;
    bool keyFirst;                          // the cached group starts with a key frame
    std::vector<std::uint32_t> wantRoomTs;  // after joining: headers, then the group
  };
  const std::vector<Case> cases = {
      {"cached group", true, true, {0, 0, 500, 540}},
      {"no cache", false, true, {}},
      {"cache without key frame", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    std::string path = UniquePath("first");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    pub.Room()->SetUseTimestamp(true);
    if (c.cache && c.keyFirst) pub.Room()->EnableFirstScreen();
    pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));
    pub.PushVideo(Video(1, true, 0));
    // Switched on after the key frame, the cache starts with an inter frame.
    pub.PushVideo(Video(1, false, 500));
    if (c.cache && !c.keyFirst) pub.Room()->EnableFirstScreen();
    pub.PushVideo(Video(2, false, 540));
    TestSubscriber sub("k");
    sub.Start(ioc, path);
    ioc.poll();
    ASSERT_EQ(sub.got.size(), c.wantRoomTs.size());
    for (std::size_t i = 0; i < sub.got.size(); ++i) EXPECT_EQ(sub.got[i].roomTs, c.wantRoomTs[i]) << i;
    if (!c.wantRoomTs.empty()) {
      EXPECT_EQ(sub.batches, 1u);
      EXPECT_TRUE(sub.got[0].avcSequence);
      EXPECT_TRUE(sub.got[1].aacSequence);
      EXPECT_EQ(sub.got[2].ts, 1u);
      EXPECT_EQ(sub.got[3].ts, 41u);
      // Live packets follow on the same timeline; the next key frame too.
      pub.PushVideo(Video(2, false, 580));
      pub.PushVideo(Video(1, false, 620));
      ioc.poll();
      ASSERT_EQ(sub.got.size(), 6u);
      EXPECT_EQ(sub.got[4].ts, 81u);
      EXPECT_EQ(sub.got[5].ts, 121u);
    }
    pub.Close();
    ioc.poll();
  }
}

// With a latency budget the first picture still goes at once; what comes
// later in the same interval of the clock waits, then goes in one batch at the
// start of the next interval. Without one each packet goes as it comes.
TEST(Subscriber, WriteIntervalBatchesWhatWaits) {
  using namespace std::chrono_literals;
  for (auto interval : {0ms, 300ms}) {
    SCOPED_TRACE(interval.count());
    asio::io_context ioc;
    std::string path = UniquePath("budget");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    pub.Room()->SetUseTimestamp(true);
    pub.Room()->EnableFirstScreen();
    pub.PushVideo(Video(1, true, 0));
    pub.PushVideo(Video(1, false, 1000));
    TestSubscriber sub("b");
    std::vector<std::chrono::steady_clock::time_point> at;
    auto record = sub.out.SendHandler;
    sub.out.SendHandler = [&](std::span<const SendPacket> batch, SendDone done) {
      at.push_back(std::chrono::steady_clock::now());
      record(batch, std::move(done));
    };
    sub.out.WriteInterval = interval;
    sub.Start(ioc, path);
    ioc.poll();
    ASSERT_EQ(sub.batches, 1u);  // header and key frame, at once
    for (std::uint32_t t = 1040; t <= 1200; t += 40) {
      pub.PushVideo(Video(2, false, t));
      ioc.poll();
    }
    if (interval == 0ms) {
      EXPECT_EQ(sub.batches, 6u);
    } else {
      EXPECT_EQ(sub.batches, 1u);
      ioc.run_for(5 * interval);
      ASSERT_EQ(sub.batches, 2u);
      auto cell = [&](std::chrono::steady_clock::time_point t) { return t.time_since_epoch() / interval; };
      EXPECT_GT(cell(at[1]), cell(at[0]));
    }
    EXPECT_EQ(sub.got.size(), 7u);
    pub.Close();
    ioc.run_for(100ms);
    EXPECT_TRUE(sub.finished);
  }
}

// A subscription that ends while the drain waits out its interval ends at once.
TEST(Subscriber, CloseDoesNotWaitOutTheInterval) {
  using namespace std::chrono_literals;
  asio::io_context ioc;
  std::string path = UniquePath("budgetclose");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(Video(1, true, 0));
  pub.PushVideo(Video(1, false, 1000));
  TestSubscriber sub("c");
  sub.out.WriteInterval = 60s;
  sub.Start(ioc, path);
  ioc.poll();
  ASSERT_EQ(sub.batches, 1u);
  pub.PushVideo(Video(2, false, 1040));
  ioc.poll();
  EXPECT_EQ(sub.out.Buffered(), 1u);
  sub.out.Close();
  const auto start = std::chrono::steady_clock::now();
  while (!sub.finished && std::chrono::steady_clock::now() - start < 5s) ioc.run_for(10ms);
  EXPECT_TRUE(sub.finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(sub.batches, 1u);
  pub.Close();
  ioc.poll();
}

// Subscribers of one io_context with budgets of different lengths (and none)
// wait for their own intervals side by side: each writes at most once in each
// of its intervals, nobody waits longer than its interval plus a little, and
// every packet arrives, in order. One of them closing while it waits ends at
// once and leaves the others' waits alone.
TEST(Subscriber, BudgetsOfDifferentLengthsShareAnIoContext) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  asio::io_context ioc;
  std::string path = UniquePath("budgets");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  const std::vector<std::chrono::milliseconds> intervals = {0ms, 30ms, 30ms, 70ms, 70ms, 70ms};
  struct Seen {
    std::vector<Clock::time_point> writes;
    std::vector<std::uint32_t> stamps;
  };
  std::vector<Seen> seen(intervals.size() + 1);
  std::vector<std::unique_ptr<TestSubscriber>> subs;
  for (std::size_t i = 0; i <= intervals.size(); ++i) {
    subs.push_back(std::make_unique<TestSubscriber>("m" + std::to_string(i)));
    auto* mine = &seen[i];
    auto record = subs.back()->out.SendHandler;
    subs.back()->out.SendHandler = [mine, record](std::span<const SendPacket> batch, SendDone done) {
      mine->writes.push_back(Clock::now());
      for (const SendPacket& sp : batch) mine->stamps.push_back(sp.Packet->Timestamp);
      record(batch, std::move(done));
    };
    // The last one is closed while it waits, long before its interval ends.
    subs.back()->out.WriteInterval = i < intervals.size() ? intervals[i] : 1000ms;
    subs.back()->Start(ioc, path);
  }
  ioc.poll();

  std::vector<std::uint32_t> pushed;
  for (std::uint32_t t = 40; t <= 1200; t += 40) {
    pub.PushVideo(Video(t % 400 == 40 ? 1 : 2, false, t));
    pushed.push_back(t);
    if (t == 600) {
      ioc.poll();
      subs.back()->out.Close();
      const auto start = Clock::now();
      while (!subs.back()->finished && Clock::now() - start < 5s) ioc.run_for(1ms);
      EXPECT_TRUE(subs.back()->finished);
      EXPECT_LT(Clock::now() - start, 500ms);
    }
    ioc.run_for(10ms);
  }
  const auto last = Clock::now();
  ioc.run_for(200ms);

  for (std::size_t i = 0; i < intervals.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = seen[i];
    // The first write carries the header and the key frame; then the live packets.
    ASSERT_GE(s.stamps.size(), pushed.size());
    EXPECT_EQ(std::vector<std::uint32_t>(s.stamps.end() - static_cast<std::ptrdiff_t>(pushed.size()), s.stamps.end()),
              pushed);
    EXPECT_LT(s.writes.back() - last, intervals[i] + 60ms);
    if (intervals[i] == 0ms) {
      EXPECT_GE(s.writes.size(), pushed.size());
      continue;
    }
    auto cell = [&](Clock::time_point t) { return t.time_since_epoch() / intervals[i]; };
    for (std::size_t w = 1; w < s.writes.size(); ++w) EXPECT_GT(cell(s.writes[w]), cell(s.writes[w - 1])) << w;
    EXPECT_LT(s.writes.size(), pushed.size() / 2);
  }
  pub.Close();
  ioc.run_for(100ms);
  for (auto& s : subs) EXPECT_TRUE(s->finished);
}

// One io_context on the test's thread, as the server has one io thread per
// io_context: run alone (as RunIoThreads runs it, so that a drain skips its
// strand) or not (so that it goes through the strand).
struct OneIoThread {
  explicit OneIoThread(bool alone) {
    SetIoThreadCount(1);
    if (alone) sole.emplace(ioc);
  }
  ~OneIoThread() { SetIoThreadCount(0); }
  asio::io_context ioc;
  std::optional<SoleRunner> sole;
};

// n subscribers of `path`, each recording the room stamps of every batch it is
// handed; `served` counts the batches of all of them.
struct BatchRecorders {
  BatchRecorders(asio::io_context& ioc, const std::string& path, int n) : batches(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      std::string id = "r";  // appended, not "r" + ...: g++ 12 misreads that insert (-Wrestrict)
      id += std::to_string(i);
      subs.push_back(std::make_unique<TestSubscriber>(id));
      auto* mine = &batches[static_cast<std::size_t>(i)];
      subs.back()->out.SendHandler = [this, mine](std::span<const SendPacket> batch, SendDone done) {
        auto& b = mine->emplace_back();
        for (const SendPacket& sp : batch) b.push_back(sp.Packet->Timestamp);
        ++served;
        done(Error());
      };
      subs.back()->Start(ioc, path);
    }
  }
  BatchRecorders(const BatchRecorders&) = delete;
  BatchRecorders& operator=(const BatchRecorders&) = delete;

  std::vector<std::unique_ptr<TestSubscriber>> subs;
  std::vector<std::vector<std::vector<std::uint32_t>>> batches;  // per subscriber: each batch's room stamps
  std::size_t served = 0;
};

// With one io thread, a fan-out's writes go out a turn at a time, and a packet
// that arrives between turns reaches the players not yet served in the same
// write as the packet before it; those served already get it in a write of its
// own. Nothing is lost or reordered, whether the drains go through their
// strands or not.
TEST(Subscriber, OneIoThreadServesInTurnsAndJoinsLateBytes) {
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "run alone" : "through the strand");
    OneIoThread io(alone);
    std::string path = UniquePath("turns");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    pub.Room()->SetUseTimestamp(true);
    pub.PushVideo(Video(1, true, 0));
    constexpr int kSubs = 300;
    BatchRecorders rec(io.ioc, path, kSubs);
    io.ioc.poll();
    ASSERT_EQ(pub.Room()->SubscriberCount(), static_cast<std::size_t>(kSubs));

    // A key frame, then (as a publisher's next read would) the next frame from
    // a handler queued behind the first turn.
    asio::post(io.ioc, [&] {
      pub.PushVideo(Video(1, false, 100));
      asio::post(io.ioc, [&] { pub.PushVideo(Video(2, false, 140)); });
    });
    io.ioc.poll();
    const std::vector<std::uint32_t> header = {0, 100}, next = {140}, all = {0, 100, 140};
    EXPECT_EQ(rec.batches.front(), (std::vector<std::vector<std::uint32_t>>{header, next}));
    EXPECT_EQ(rec.batches.back(), std::vector<std::vector<std::uint32_t>>{all});
    std::size_t joined = 0;
    for (int i = 0; i < kSubs; ++i) {
      SCOPED_TRACE(i);
      const auto& mine = rec.batches[static_cast<std::size_t>(i)];
      std::vector<std::uint32_t> got;
      for (const auto& b : mine) got.insert(got.end(), b.begin(), b.end());
      EXPECT_EQ(got, all);
      joined += mine.size() == 1 ? 1 : 0;
    }
    // One turn was served before the second frame came.
    EXPECT_GT(joined, 0u);
    EXPECT_LT(joined, static_cast<std::size_t>(kSubs));
    pub.Close();
    io.ioc.poll();
  }
}

// A publisher's reader collects the drains its packets wake and flushes them
// before it reads again: the players of a small room write inside the
// publisher's turn, ahead of a socket that was ready before, and once for all
// the packets of the read. Past FanoutWakes::kInline, and without a Collect
// open, the wake turns serve them after that socket, as before.
TEST(Subscriber, CollectedWakesRunAtFlushAheadOfQueuedWork) {
  struct Case {
    const char* name;
    int subs;
    bool collect;
    std::size_t atFlush;  // subscribers served by Flush, before the queued socket
  };
  const Case cases[] = {
      {"a small room", 10, true, 10},
      {"a large room", 100, true, FanoutWakes::kInline},
      {"no collector", 10, false, 0},
  };
  for (const Case& c : cases) {
    for (bool alone : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(alone ? "run alone" : "through the strand");
      OneIoThread io(alone);
      std::string path = UniquePath("collect");
      TestPublisher pub;
      ASSERT_TRUE(pub.Publish(path));
      pub.Room()->SetUseTimestamp(true);
      pub.PushVideo(Video(1, true, 0));
      BatchRecorders rec(io.ioc, path, c.subs);
      io.ioc.poll();
      ASSERT_EQ(pub.Room()->SubscriberCount(), static_cast<std::size_t>(c.subs));
      pub.PushVideo(Video(1, false, 100));  // the key frame every subscriber waits for
      io.ioc.poll();
      ASSERT_EQ(rec.served, static_cast<std::size_t>(c.subs));
      for (auto& b : rec.batches) b.clear();
      rec.served = 0;

      std::size_t beforeNext = 0;  // batches served before the queued socket's handler ran
      bool nextRan = false;
      asio::post(io.ioc, [&] {
        // Another socket's handler, ready before this read's packets were parsed.
        asio::post(io.ioc, [&] {
          nextRan = true;
          beforeNext = rec.served;
        });
        FanoutWakes wakes;
        for (AVPacket* p : {Video(2, false, 140), Video(2, false, 180)}) {
          if (c.collect) {
            FanoutWakes::Collect in(wakes);
            pub.PushVideo(p);
          } else {
            pub.PushVideo(p);
          }
        }
        EXPECT_EQ(rec.served, 0u);  // nothing goes out while the read is parsed
        wakes.Flush();
        EXPECT_TRUE(wakes.Empty());
        EXPECT_FALSE(nextRan);
        EXPECT_EQ(rec.served, c.atFlush);
      });
      io.ioc.poll();
      EXPECT_TRUE(nextRan);
      EXPECT_EQ(beforeNext, c.atFlush);
      const std::vector<std::uint32_t> both = {140, 180};
      for (int i = 0; i < c.subs; ++i) {
        SCOPED_TRACE(i);
        // Both packets in one batch, whichever way the subscriber was woken.
        EXPECT_EQ(rec.batches[static_cast<std::size_t>(i)], std::vector<std::vector<std::uint32_t>>{both});
      }
      pub.Close();
      io.ioc.poll();
    }
  }
}

TEST(Subscriber, WithoutCacheWaitsForKeyFrame) {
  asio::io_context ioc;
  std::string path = UniquePath("nocache");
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
  EXPECT_EQ(sub.got[2].ts, 41u);
  pub.Close();
  ioc.poll();
}

TEST(Subscriber, TimestampsWrapAround) {
  asio::io_context ioc;
  std::string path = UniquePath("wrap");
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
  EXPECT_EQ(sub.got[2].ts, 0x29u);  // 0x18 - 0xFFFFFFF0 + 1 modulo 2^32
  EXPECT_EQ(sub.got[4].ts, 0x10u);  // audio on the same timeline
  EXPECT_EQ(sub.got[5].ts, 0x1Au);
  pub.Close();
  ioc.poll();
}

// Once its subscription is closed, the fan-out queues nothing more for a
// subscriber, even before its strand has run: the close is seen at once.
TEST(Subscriber, ClosedSubscriptionQueuesNothingMore) {
  asio::io_context ioc;
  std::string path = UniquePath("closed");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  TestSubscriber sub("closing");
  sub.Start(ioc, path);
  ioc.poll();
  pub.PushVideo(Video(1, false, 40));  // header + key frame
  pub.PushVideo(Video(2, false, 80));
  ASSERT_EQ(sub.out.Buffered(), 3u);
  sub.out.Close();
  for (std::uint32_t t = 120; t < 400; t += 40) pub.PushVideo(Video(2, false, t));
  EXPECT_EQ(sub.out.Buffered(), 3u);
  ioc.poll();
  EXPECT_TRUE(sub.finished);
  EXPECT_EQ(sub.out.Buffered(), 0u);
  pub.Close();
  ioc.poll();
}

TEST(Subscriber, FullQueueDropsUntilKeyFrame) {
  asio::io_context ioc;
  std::string path = UniquePath("drop");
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
  // A key frame that still finds the queue full ends the run of 7 and is
  // dropped, starting a new run (of 2 by the end of it, below).
  ::testing::internal::CaptureStdout();
  pub.PushVideo(Video(1, false, 7000));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "slow drop packet:7\n");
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

// A subscriber's queue lives in segments of 64 entries, which the drain gives
// back as it passes them and other queues take up again. Wherever the drains
// fall (inside a segment, on its last entry, on its boundary), two subscribers
// that drain at different points get every packet, in order.
TEST(Subscriber, QueueKeepsOrderWhereverItDrains) {
  // One io_context each, so that each drains only when its own runs.
  asio::io_context iocA, iocB;
  std::string path = UniquePath("segments");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  TestSubscriber a("a"), b("b");
  a.Start(iocA, path);
  b.Start(iocB, path);
  iocA.poll();
  iocB.poll();
  pub.PushVideo(Video(1, false, 0));  // header + key frame to each
  // `a` drains when this many packets have followed the key frame; `b` at
  // every second of those counts only.
  const std::size_t drainsAt[] = {1, 62, 63, 64, 65, 127, 128, 129, 200, 256, 300, 390};
  std::vector<std::uint32_t> want;
  std::uint32_t ts = 40;
  bool bToo = false;
  for (std::size_t count : drainsAt) {
    while (want.size() < count) {
      pub.PushVideo(Video(2, false, ts));
      want.push_back(ts);
      ts += 40;
    }
    iocA.poll();
    if ((bToo = !bToo)) iocB.poll();
  }
  iocA.poll();
  iocB.poll();
  for (const TestSubscriber* sub : {&a, &b}) {
    SCOPED_TRACE(sub->out.SubscriberInfo.ID);
    ASSERT_EQ(sub->got.size(), want.size() + 2);
    std::vector<std::uint32_t> got;
    for (std::size_t i = 2; i < sub->got.size(); ++i) got.push_back(sub->got[i].roomTs);
    EXPECT_EQ(got, want);
  }
  pub.Close();
  iocA.poll();
  iocB.poll();
}

// Two players can share an ID (their remote address: a client's port is
// unique only per server port); each is served, under an ID of its own, and
// leaves the room by it.
TEST(Subscriber, TakenIdJoinsUnderASuffix) {
  asio::io_context ioc;
  std::string path = UniquePath("dup");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  TestSubscriber a("same"), b("same"), c("same"), d("same#2");
  a.Start(ioc, path);
  b.Start(ioc, path);
  ioc.poll();
  d.Start(ioc, path);  // takes the name the next "same" would get
  c.Start(ioc, path);
  ioc.poll();
  EXPECT_EQ(pub.Room()->SubscriberCount(), 4u);
  EXPECT_EQ(a.out.SubscriberInfo.ID, "same");
  EXPECT_EQ(b.out.SubscriberInfo.ID, "same#2");
  EXPECT_EQ(d.out.SubscriberInfo.ID, "same#2#2");
  EXPECT_EQ(c.out.SubscriberInfo.ID, "same#3");
  pub.PushVideo(Video(1, true, 0));
  pub.PushVideo(Video(1, false, 0));
  ioc.poll();
  for (const TestSubscriber* sub : {&a, &b, &c, &d}) {
    SCOPED_TRACE(sub->out.SubscriberInfo.ID);
    EXPECT_EQ(sub->got.size(), 2u);
    EXPECT_FALSE(sub->finished);
  }
  b.out.Close();
  ioc.poll();
  EXPECT_TRUE(b.finished);
  EXPECT_EQ(pub.Room()->SubscriberCount(), 3u);
  pub.PushVideo(Video(2, false, 40));
  ioc.poll();
  EXPECT_EQ(a.got.size(), 3u);
  EXPECT_EQ(b.got.size(), 2u);
  EXPECT_EQ(c.got.size(), 3u);
  EXPECT_EQ(d.got.size(), 3u);
  pub.Close();
  ioc.poll();
  for (const TestSubscriber* sub : {&a, &c, &d}) EXPECT_TRUE(sub->finished);
}

// A send that takes nothing for StallTimeout closes the subscription, and says
// so; a slow send that completes, or a subscriber with nothing to send, stays.
TEST(Subscriber, StalledSendsCloseTheSubscription) {
  using namespace std::chrono_literals;
  constexpr auto kStall = 200ms;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> completeAfter;  // none: never, until aborted
    bool packets;
    bool wantClosed;
  };
  const Case cases[] = {
      {"a send that never completes", std::nullopt, true, true},
      {"sends that complete slowly", 120ms, true, false},
      {"nothing to send", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    asio::io_context ioc;
    std::string path = UniquePath("stall");
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(path));
    TestSubscriber sub("slow");
    sub.out.StallTimeout = kStall;
    std::optional<SendDone> held;
    bool aborted = false;
    asio::steady_timer later(ioc);
    sub.out.SendHandler = [&](std::span<const SendPacket>, SendDone done) {
      ++sub.batches;
      if (!c.completeAfter) {
        held.emplace(std::move(done));
        return;
      }
      later.expires_after(*c.completeAfter);
      later.async_wait([d = std::move(done)](boost::system::error_code) { d(Error()); });
    };
    sub.out.AbortSend = [&] {  // what a socket's abort does to the write in flight
      aborted = true;
      if (held) {
        SendDone d = std::move(*held);
        held.reset();
        d(Error::New("aborted"));
      }
    };
    sub.Start(ioc, path);
    ioc.poll();
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t ts = 0;
    pub.PushVideo(Video(1, true, 0));
    while (!sub.finished && std::chrono::steady_clock::now() - start < 5 * kStall) {
      if (c.packets) pub.PushVideo(Video(1, false, ts += 40));
      ioc.run_for(40ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(sub.finished.load(), c.wantClosed);
    EXPECT_EQ(log.Contains("Test slow took nothing for"), c.wantClosed);
    if (c.wantClosed) {
      EXPECT_EQ(sub.result, ErrPlayerStalled);
      EXPECT_TRUE(aborted);
      EXPECT_GE(took, kStall);
      EXPECT_LT(took, 2 * kStall + 100ms);
    } else {
      EXPECT_FALSE(aborted);
    }
    if (c.packets) {
      EXPECT_GT(sub.batches, 0u);
    }
    sub.out.Close();
    while (!sub.finished) ioc.run_for(10ms);
    pub.Close();
    ioc.poll();
  }
}

// A player's send buffer is what its stream needs, within its bounds; the
// largest while the stream is not measured (nobody publishes it yet).
TEST(Subscriber, PlayerSendBufferIsCapped) {
  EXPECT_EQ(PlayerSendBuffer(UniquePath("nobody")), kMaxPlayerSendBuffer);
  TestPublisher pub;
  const std::string path = UniquePath("young");
  ASSERT_TRUE(pub.Publish(path));
  EXPECT_EQ(PlayerSendBuffer(path), kMaxPlayerSendBuffer);  // not a second old: nothing measured
  pub.Close();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  CapSendBuffer(fd, kMinPlayerSendBuffer);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
  EXPECT_EQ(static_cast<std::size_t>(v), 2 * kMinPlayerSendBuffer);  // the kernel's books double it
  ::close(fd);
}

TEST(Subscriber, HandlerErrorEndsSubscription) {
  LogCapture log;
  asio::io_context ioc;
  std::string path = UniquePath("fail");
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

// Play serves only on a strand of an io_context (NewStrand's kind): anywhere
// else waking it would allocate on every packet, or, with no strand at all,
// race with Play. It says so at once, in its result and the log, and joins no
// room.
TEST(Subscriber, PlayRefusesExecutorsThatAreNoIoContextStrand) {
  asio::io_context ioc;
  asio::thread_pool pool(1);
  struct Case {
    const char* name;
    std::function<void(TestSubscriber&, const std::string&)> start;
  } cases[] = {
      {"the io_context itself", [&](TestSubscriber& s, const std::string& p) { s.StartOn(ioc.get_executor(), p); }},
      {"a strand of a thread pool",
       [&](TestSubscriber& s, const std::string& p) { s.StartOn(asio::make_strand(pool), p); }},
      // Over the io_context, but its wake-ups would allocate all the same.
      {"a strand over the io_context's executor, erased",
       [&](TestSubscriber& s, const std::string& p) {
         s.StartOn(asio::strand<asio::any_io_executor>(ioc.get_executor()), p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string path = UniquePath("executor");
    TestSubscriber sub("elsewhere");
    c.start(sub, path);
    ioc.restart();
    ioc.poll();
    ASSERT_TRUE(WaitFor([&] { return sub.finished.load(); }));
    EXPECT_EQ(sub.result, ErrPlayExecutor);
    EXPECT_TRUE(log.Contains("elsewhere subscriber: Play must run on a strand of an io_context"));
    EXPECT_FALSE(AllRoom().Find(path));
  }
  pool.join();
}

// The line that ends a run of drops is written after the fan-out has let go of
// the room: a console that does not keep up holds back the publisher that
// wrote it, never the room's other players and whoever else waits for the room.
TEST(Subscriber, DropLineIsWrittenWithoutTheRoomLock) {
  LogCapture quiet;
  asio::io_context ioc;
  std::string path = UniquePath("droplock");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  TestSubscriber sub("stuck");
  sub.Start(ioc, path);
  ioc.poll();
  // A full queue and one dropped packet, then a drain: the next key frame ends
  // the run, writes its line and is queued.
  pub.PushVideo(Video(1, false, 0));
  for (std::uint32_t i = 0; i < kSubscriberQueueSize - 2; ++i) pub.PushVideo(Video(2, false, 40 + i));
  pub.PushVideo(Video(2, false, 9000));
  ASSERT_EQ(sub.out.SubscriberInfo.TotalDrop, 1);
  ioc.poll();
  ASSERT_EQ(sub.out.Buffered(), 0u);

  // Standard output into a pipe filled to the brim, so that the line's write
  // blocks until the pipe is read.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::size_t filled = 0;
  static const char fill[4096] = {};
  for (ssize_t n; (n = ::write(fds[1], fill, sizeof fill)) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(fds[1], F_SETFL, 0);
  std::fflush(stdout);
  const int savedStdout = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);

  std::thread publisher([&] { pub.PushVideo(Video(1, false, 10000)); });
  // The key frame is queued once the fan-out has passed this subscriber.
  const bool queued = WaitFor([&] { return sub.out.Buffered() == 1; }, 2000);
  auto count = std::async(std::launch::async, [&] { return pub.Room()->SubscriberCount(); });
  const bool roomFree = count.wait_for(std::chrono::seconds(2)) == std::future_status::ready;

  // Reads the pipe until the line is through, which lets the publisher go on.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string got;
  const std::string want = "stuck drop packet:1\n";
  WaitFor(
      [&] {
        char buf[8192];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        return got.size() >= filled + want.size();
      },
      3000);
  publisher.join();
  count.wait();
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ::close(fds[0]);
  ::close(fds[1]);

  EXPECT_TRUE(queued);
  EXPECT_TRUE(roomFree);
  ASSERT_GE(got.size(), filled);
  EXPECT_EQ(got.substr(filled), want);
  pub.Close();
  ioc.poll();
}

}  // namespace
}  // namespace halvec
