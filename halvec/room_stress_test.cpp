// Rooms under real concurrency: a publisher thread pushing while subscribers on
// a multi-threaded io_context join, write asynchronously and leave. Every packet
// must come back to its pool exactly once (run under the sanitizers too).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>
#include <set>
#include <thread>

#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/media.h"

namespace halvec {
namespace {

class StressPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

TEST(RoomStress, ConcurrentJoinLeaveAndAsyncSends) {
  asio::io_context ioc(4);
  // Keeps the four run() calls from returning while nothing is queued yet.
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  const std::string path = "test/stress";
  StressPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  // The cache takes its own share of each packet it keeps, one more holder that must let go by the
  // end.
  pub.Room()->EnableFirstScreen();

  std::mutex mu;  // guards created
  std::set<AVPacket*> created;
  // Records are reused, so one pointer can come back for a later packet; the set keeps it once.
  auto track = [&](AVPacket* p) {
    std::lock_guard lk(mu);
    created.insert(p);
    return p;
  };
  // Video pushed before a sequence header is discarded, so the header goes first.
  pub.PushVideo(track(testing::media::Video(1, true, 0)));

  std::atomic<bool> stop{false};
  std::atomic<long> delivered{0};
  // Subscribers that write each batch "asynchronously": done is posted back to their strand.
  auto subscriberLoop = [&](int id) -> asio::awaitable<void> {
    std::mt19937 rng(id);
    for (int round = 0; round < 20 && !stop; ++round) {
      OutputStream out;
      out.SubscriberInfo.ID = "s" + std::to_string(id) + "_" + std::to_string(round);
      auto ex = co_await asio::this_coro::executor;
      out.SendHandler = [&, ex](std::span<const SendPacket> batch, SendDone done) {
        delivered += static_cast<long>(batch.size());
        asio::post(ex, [done] { done(Error()); });
      };
      asio::steady_timer closer(ex);
      closer.expires_after(std::chrono::milliseconds(rng() % 20));
      // This close, 0 to 19 ms after the join, is what ends Play; it runs on the same strand.
      closer.async_wait([&out](boost::system::error_code) { out.Close(); });
      co_await out.Play(path);
      closer.cancel();
    }
  };
  std::atomic<int> finished{0};
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(asio::make_strand(ioc), subscriberLoop(i), [&](std::exception_ptr) { finished++; });
  }

  std::uint32_t n = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < deadline && finished < 16) {
    ++n;
    if (n % 3 == 0) {
      pub.PushAudio(track(testing::media::Audio({0xAF, 0x01, 0x00}, n)));
    } else {
      // Multiples of 3 went to audio, so some marks are skipped: key frames come at 1, 101 and 151
      // but not 51, headers at 7 and 407 but not 207.
      pub.PushVideo(track(testing::media::Video(n % 50 == 1 ? 1 : 2, n % 200 == 7, n, 500)));
    }
    if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // A loop reads this only between rounds; the current round still ends by its timer. The loops
  // use this function's locals, so all 16 must finish first.
  stop = true;
  while (finished < 16) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pub.Close();
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();

  EXPECT_GT(delivered.load(), 0);
  std::lock_guard lk(mu);
  // With the room closed and the threads joined nothing may hold a share; a count below zero, from
  // one release too many, fails too.
  for (AVPacket* p : created) EXPECT_EQ(p->RefCount.load(), 0) << "a packet still holds shares";
}

}  // namespace
}  // namespace halvec
