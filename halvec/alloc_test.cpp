// The steady state of a room allocates nothing per packet: packets, payloads
// and queue entries all circulate through pools.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/media.h"

#include "halvec/testing/count_allocations.h"

namespace halvec {
namespace {

using testing::media::Audio;
using testing::media::TestSubscriber;

class CountingPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

struct Stream {
  CountingPublisher& pub;
  std::uint32_t n = 0;
  // One packet of a 25 fps stream with a 2 s GOP and interleaved AAC, sized
  // like real ones so that the payloads come from several size classes.
  void Next() {
    ++n;
    if (n % 3 == 0) {
      AVPacket* a = NewAVPacket(8);
      a->Payload = GetSlice(200);
      a->Payload[0] = 0xAF;
      a->Payload[1] = 0x01;
      a->Timestamp = n * 13;
      pub.PushAudio(a);
      return;
    }
    bool key = n % 150 == 1;
    AVPacket* v = NewAVPacket(9);
    v->Payload = GetSlice(key ? 30000 : 3000);
    v->Payload[0] = key ? 0x17 : 0x27;
    v->Payload[1] = 0x01;
    v->Timestamp = n * 13;
    pub.PushVideo(v);
  }
};

void fanOutWithoutAllocating(bool onIoThread) {
  asio::io_context ioc;
  const std::string path = onIoThread ? "test/alloc-io" : "test/alloc";
  CountingPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(testing::media::Video(1, true, 0));
  pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));

  std::vector<std::unique_ptr<TestSubscriber>> subs;
  std::vector<std::size_t> received(100, 0);
  for (int i = 0; i < 100; ++i) {
    subs.push_back(std::make_unique<TestSubscriber>("sub" + std::to_string(i)));
    auto* count = &received[i];
    subs.back()->out.SendHandler = [count](std::span<const SendPacket> batch, SendDone done) {
      *count += batch.size();
      done(Error());
    };
    subs.back()->Start(ioc, path);
  }
  ioc.poll();
  ASSERT_EQ(pub.Room()->SubscriberCount(), 100u);

  Stream stream{pub};
  auto step = [&] {
    if (onIoThread) {
      asio::post(ioc, [&] { stream.Next(); });
    } else {
      stream.Next();
    }
    ioc.poll();
  };
  for (int i = 0; i < 2000; ++i) step();  // warm-up: pools, cache and queues reach their working size
  std::size_t before = received[0];

  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 10000; ++i) step();
            }),
            0);
  for (auto r : received) EXPECT_EQ(r, received[0]);
  EXPECT_EQ(received[0] - before, 10000u);
  for (auto& s : subs) EXPECT_EQ(s->out.SubscriberInfo.TotalDrop, 0);

  pub.Close();
  ioc.poll();
  for (auto& s : subs) EXPECT_TRUE(s->finished);
}

// Pushed from outside the io_context, and from inside its one thread, where the
// subscribers woken are served in turns.
TEST(Allocation, SteadyFanOutAllocatesNothing) {
  for (bool onIoThread : {false, true}) {
    SCOPED_TRACE(onIoThread ? "on the one io thread" : "from outside");
    SetIoThreadCount(onIoThread ? 1 : 0);
    struct Reset {
      ~Reset() { SetIoThreadCount(0); }
    } reset;
    fanOutWithoutAllocating(onIoThread);
  }
}

// The same with the subscribers on io threads and the publisher on its own, as
// in the server: waking a subscriber from another thread must not allocate
// either, whether its io_context is shared by two threads or, as the server
// runs them, one of several each run by a thread of its own.
void crossThreadFanOut(std::size_t contexts, int threadsEach) {
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < contexts; ++c) {
    iocs.push_back(std::make_unique<asio::io_context>(threadsEach));
    guards.push_back(asio::make_work_guard(*iocs.back()));
  }
  for (auto& ioc : iocs) {
    for (int i = 0; i < threadsEach; ++i) threads.emplace_back([io = ioc.get()] { io->run(); });
  }

  const std::string path = "test/alloc-threads-" + std::to_string(contexts);
  CountingPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(testing::media::Video(1, true, 0));
  pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));

  constexpr int kSubs = 20;
  std::vector<std::unique_ptr<TestSubscriber>> subs;
  std::vector<std::atomic<std::size_t>> received(kSubs);
  for (int i = 0; i < kSubs; ++i) {
    subs.push_back(std::make_unique<TestSubscriber>("sub" + std::to_string(i)));
    auto* count = &received[i];
    subs.back()->out.SendHandler = [count](std::span<const SendPacket> batch, SendDone done) {
      count->fetch_add(batch.size());
      done(Error());
    };
    subs.back()->Start(*iocs[static_cast<std::size_t>(i) % contexts], path);
  }
  while (pub.Room()->SubscriberCount() < kSubs) std::this_thread::yield();

  Stream stream{pub};
  auto waitAll = [&](std::size_t n) {
    for (auto& r : received) {
      while (r.load() < n) std::this_thread::yield();
    }
  };
  // Packets a subscriber gets: its two headers plus everything from its first video key frame on.
  for (int i = 0; i < 1000; ++i) stream.Next();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::size_t base = received[0].load();
  for (auto& r : received) ASSERT_EQ(r.load(), base);

  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 5000; ++i) {
                stream.Next();
                waitAll(base + static_cast<std::size_t>(i) + 1);
              }
            }),
            0);

  pub.Close();
  for (auto& s : subs) {
    while (!s->finished) std::this_thread::yield();
  }
  guards.clear();
  for (auto& t : threads) t.join();
}

TEST(Allocation, CrossThreadWakeUpsAllocateNothing) {
  struct Layout {
    std::size_t contexts;
    int threadsEach;
  };
  for (Layout l : {Layout{1, 2}, Layout{3, 1}}) {
    SCOPED_TRACE(std::to_string(l.contexts) + " io_contexts of " + std::to_string(l.threadsEach) + " threads");
    SetIoThreadCount(static_cast<unsigned>(l.threadsEach));
    struct Reset {
      ~Reset() { SetIoThreadCount(0); }
    } reset;
    crossThreadFanOut(l.contexts, l.threadsEach);
  }
}

// Subscribers with a latency budget wait on their timers between writes; the
// waits allocate nothing either.
TEST(Allocation, WriteIntervalWaitsAllocateNothing) {
  using namespace std::chrono_literals;
  asio::io_context ioc;
  const std::string path = "test/alloc-budget";
  CountingPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(testing::media::Video(1, true, 0));
  pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));

  constexpr int kSubs = 20;
  std::vector<std::unique_ptr<TestSubscriber>> subs;
  std::vector<std::size_t> received(kSubs, 0), batches(kSubs, 0);
  for (int i = 0; i < kSubs; ++i) {
    subs.push_back(std::make_unique<TestSubscriber>("sub" + std::to_string(i)));
    auto* count = &received[i];
    auto* writes = &batches[i];
    subs.back()->out.SendHandler = [count, writes](std::span<const SendPacket> batch, SendDone done) {
      *count += batch.size();
      ++*writes;
      done(Error());
    };
    subs.back()->out.WriteInterval = 2ms;
    subs.back()->Start(ioc, path);
  }
  ioc.poll();
  ASSERT_EQ(pub.Room()->SubscriberCount(), static_cast<std::size_t>(kSubs));

  Stream stream{pub};
  auto run = [&](int packets) {
    for (int i = 0; i < packets; ++i) {
      stream.Next();
      if (i % 4 == 3) ioc.run_for(1ms);
    }
  };
  auto settle = [&](std::size_t want) {
    for (int i = 0; i < 1000 && *std::min_element(received.begin(), received.end()) < want; ++i) ioc.run_for(1ms);
  };
  run(600);
  // A backlog of two groups of pictures, longer than any the measured part
  // can build (4 packets a millisecond against a 2 ms interval) on top of the
  // cached group: the packet and payload pools grow to what the room and the
  // subscribers may hold at once.
  for (int i = 0; i < 300; ++i) stream.Next();
  ioc.run_for(10ms);
  // Every subscriber idle, then woken by one packet at once: the wake list
  // reaches the largest size it can have here.
  stream.Next();
  ioc.run_for(10ms);
  const std::size_t before = received[0], writesBefore = batches[0];

  EXPECT_EQ(allocationsDuring([&] {
              run(1200);
              settle(before + 1200);
            }),
            0);
  EXPECT_EQ(received[0] - before, 1200u);
  // Several packets a write, not one each.
  EXPECT_LT(batches[0] - writesBefore, 1200u / 2);
  for (auto r : received) EXPECT_EQ(r, received[0]);

  pub.Close();
  for (int i = 0; i < 100 && !subs.back()->finished; ++i) ioc.run_for(1ms);
  for (auto& s : subs) EXPECT_TRUE(s->finished);
}

}  // namespace
}  // namespace halvec
