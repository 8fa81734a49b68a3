/*
 * Checks three layers of the event stream: framing text as an event, queueing events in an SSE,
 * and shrinking a server summary to a byte bound. Write and WriteJSON put framed events in a
 * queue, and Take empties it into one string. The fixture's strand and context are shared by the
 * stream and its test, which cancels the context to play the client leaving. Most of the stream
 * tests call it from their own thread; the Wait test runs the io_context on a second one.
 */
#include "plugins/gateway/sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "halvec/summary/summary_json.h"

namespace halvec::gateway {
namespace {

TEST(AppendEvent, Framing) {
  struct Case {
    std::string payload;
    std::string want;
  };
  // A break is \n, \r or \r\n taken as one. It is kept as written, and a new data field follows
  // only if payload is left: "a\r\n" opens none, while the empty line inside "b\n\nc" gets its
  // own.
  const Case cases[] = {
      {"hello", "data: hello\n\n"},
      {"", "data: \n\n"},
      // A log line keeps its own line break: the client sees it and two more.
      {"2026/12/21 08:00:00 start\n", "data: 2026/12/21 08:00:00 start\n\n\n"},
      {"{\"Rooms\":null}", "data: {\"Rooms\":null}\n\n"},
      // Inner line breaks start a new data field instead of a field of their own.
      {"a\nevent: x\n", "data: a\ndata: event: x\n\n\n"},
      {"a\r\nb", "data: a\r\ndata: b\n\n"},
      {"a\rb\n\nc", "data: a\rdata: b\ndata: \ndata: c\n\n"},
      {"a\r\n", "data: a\r\n\n\n"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer must survive, since several events share one.
    std::string out = "old";
    AppendEvent(out, c.payload);
    EXPECT_EQ(out, "old" + c.want) << c.payload;
  }
}

class SSETest : public ::testing::Test {
 protected:
  // Declared before strand_, whose initializer uses it.
  asio::io_context ioc_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ioc_);
  Context ctx_ = Context::Background().WithCancel();
};

TEST_F(SSETest, QueuesEventsInOrder) {
  auto sse = std::make_shared<SSE>(strand_, ctx_);
  EXPECT_FALSE(sse->Write("one"));
  EXPECT_FALSE(sse->Write("two\n"));
  std::string out;
  ASSERT_TRUE(sse->Take(out));
  EXPECT_EQ(out, "data: one\n\ndata: two\n\n\n");
  // An empty queue gives false and also clears what the caller's string held.
  EXPECT_FALSE(sse->Take(out));
  EXPECT_EQ(out, "");
}

TEST_F(SSETest, DoneContextWritesNothing) {
  auto sse = std::make_shared<SSE>(strand_, ctx_);
  ctx_.Cancel();
  EXPECT_EQ(sse->Write("x"), ErrCanceled);
  std::string out;
  EXPECT_FALSE(sse->Take(out));
}

TEST_F(SSETest, ClosedStreamFailsWithItsError) {
  auto sse = std::make_shared<SSE>(strand_, ctx_);
  Error broken = Error::New("broken pipe");
  sse->Close(broken);
  EXPECT_EQ(sse->Write("x"), broken);
  EXPECT_EQ(sse->Err(), broken);
}

TEST_F(SSETest, SlowClientIsDropped) {
  // Each ten-digit payload frames to 6 + 10 + 2 = 18 bytes, so one fits in 32 and a second would
  // make 36.
  auto sse = std::make_shared<SSE>(strand_, ctx_, 32);
  int aborts = 0;
  sse->OnSlowClient([&aborts] { ++aborts; });
  EXPECT_FALSE(sse->Write("0123456789"));  // 18 bytes framed
  ioc_.poll();
  EXPECT_EQ(aborts, 0);
  EXPECT_EQ(sse->Write("0123456789"), ErrSlowClient);
  // Framed, this is 9 bytes and 18 + 9 would fit, but a stream once found slow keeps refusing.
  EXPECT_EQ(sse->Write("x"), ErrSlowClient);
  // The first poll ran out of work and left the context stopped; without a restart the next poll
  // would run nothing and aborts would stay 0.
  ioc_.restart();
  ioc_.poll();
  EXPECT_EQ(aborts, 1);  // on the strand, once
  std::string out;
  ASSERT_TRUE(sse->Take(out));
  EXPECT_EQ(out, "data: 0123456789\n\n");  // what fitted, whole events only
}

TEST_F(SSETest, WriteJSON) {
  auto sse = std::make_shared<SSE>(strand_, ctx_);
  EXPECT_FALSE(sse->WriteJSON(nlohmann::json{{"Address", ""}, {"Rooms", nullptr}}));
  // Invalid UTF-8 cannot be encoded: the error comes back and nothing is queued.
  Error err = sse->WriteJSON(nlohmann::json("bad \xff"));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid UTF-8"), std::string_view::npos) << err.Text();
  std::string out;
  ASSERT_TRUE(sse->Take(out));
  EXPECT_EQ(out, "data: {\"Address\":\"\",\"Rooms\":null}\n\n");
}

// Wait returns once another thread queued an event, and once the client went away.
TEST_F(SSETest, WaitWakesOnWriteAndOnDone) {
  auto sse = std::make_shared<SSE>(strand_, ctx_);
  std::mutex mu;  // guards got
  std::vector<std::string> got;
  std::atomic<bool> finished{false};
  asio::co_spawn(
      strand_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          co_await sse->Wait();
          std::string out;
          // Waking does not tell why, so the queue is emptied before the context is checked; an
          // event written just before the cancel is still collected.
          if (sse->Take(out)) {
            std::lock_guard lk(mu);
            got.push_back(out);
          }
          if (ctx_.Done()) break;
        }
        finished = true;
      },
      asio::detached);
  std::thread io([&] {
    // Keeps run_for from returning for lack of work; stop() below or the five seconds end it.
    auto guard = asio::make_work_guard(ioc_);
    ioc_.run_for(std::chrono::seconds(5));
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  auto waitFor = [](auto pred) {
    // Gives up silently after 500 rounds of 10 ms, leaving the assertions at the end to report
    // what is missing.
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  sse->Write("first");
  // Without this pause one Take could return both events as a single string, and got would hold
  // one entry.
  waitFor([&] { return count() >= 1; });
  sse->Write("second");
  waitFor([&] { return count() >= 2; });
  ctx_.Cancel();
  waitFor([&] { return finished.load(); });
  ioc_.stop();
  // After the join no other thread touches got, so it is read below without the lock.
  io.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "data: first\n\n");
  EXPECT_EQ(got[1], "data: second\n\n");
  EXPECT_TRUE(finished);
}

ServerSummary summaryOf(std::size_t rooms, std::size_t subscribers, std::size_t children) {
  ServerSummary s;
  s.Rooms.emplace();
  for (std::size_t i = 0; i < rooms; ++i) {
    RoomInfo r;
    r.StreamPath = "live/stream" + std::to_string(i);
    r.SubscriberInfo.emplace();
    for (std::size_t k = 0; k < subscribers; ++k) {
      SubscriberInfo sub;
      sub.ID = "127.0.0.1:" + std::to_string(10000 + k);
      sub.Type = "FLV";
      r.SubscriberInfo->push_back(sub);
    }
    s.Rooms->push_back(std::move(r));
  }
  for (std::size_t i = 0; i < children; ++i) {
    ServerSummary edge;
    edge.Address = "10.0.0." + std::to_string(i) + ":1000";
    // Made with the first edge, so a summary without edges leaves it unset, which the test accepts
    // as a JSON null.
    if (!s.Children) s.Children.emplace();
    (*s.Children)[edge.Address] = edge;
  }
  return s;
}

TEST(SummaryEvent, FitsItsBoundAndSaysWhatItLeftOut) {
  struct Case {
    const char* name;
    std::size_t rooms, subscribers, children, maxBytes;
    bool cut;
    bool fits;  // false: not even the summary without its lists fits
  };
  const Case cases[] = {
      {"small: the summary as it is", 3, 4, 1, 1 << 20, false, true},
      {"players cut", 4, 2000, 0, 200 << 10, true, true},
      {"players, edges and rooms cut", 3000, 10, 5, 64 << 10, true, true},
      {"not even the machine fits", 10, 0, 0, 100, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSummary s = summaryOf(c.rooms, c.subscribers, c.children);
    const std::string full = ToJSON(s);
    const std::string text = SummaryEvent(s, c.maxBytes);
    auto j = nlohmann::json::parse(text);
    if (!c.cut) {
      EXPECT_EQ(text, full);
      EXPECT_FALSE(j.contains("Truncated"));
      continue;
    }
    // Guards the case itself: a summary within the bound would have nothing to cut.
    ASSERT_GT(full.size(), c.maxBytes);
    if (c.fits) {
      EXPECT_LE(text.size(), c.maxBytes);
      EXPECT_GT(text.size(), c.maxBytes / 4);  // cut by halves: not far below its bound
    } else {
      EXPECT_TRUE(j["Rooms"].empty());
    }
    ASSERT_TRUE(j.contains("Truncated"));
    const auto& t = j["Truncated"];
    // Totals count what was there before the cut: 4 rooms of 2000 players give 8000, however few
    // are listed.
    EXPECT_EQ(t["Rooms"], c.rooms);
    EXPECT_EQ(t["Subscribers"], c.rooms * c.subscribers);
    EXPECT_EQ(t["Children"], c.children);
    std::size_t rooms = j["Rooms"].size(), subscribers = 0;
    for (const auto& r : j["Rooms"]) subscribers += r["SubscriberInfo"].size();
    EXPECT_EQ(t["RoomsListed"], rooms);
    EXPECT_EQ(t["SubscribersListed"], subscribers);
    EXPECT_EQ(t["ChildrenListed"], j["Children"].is_null() ? 0 : j["Children"].size());
    // Some players must have been cut. With none to begin with, the added 1 turns 0 < 0 into 0 <
    // 1.
    EXPECT_LT(subscribers, c.rooms * c.subscribers + (c.subscribers == 0 ? 1 : 0));
    // Everything but the cut lists is the summary's own.
    j.erase("Truncated");
    auto whole = nlohmann::json::parse(full);
    EXPECT_EQ(j["Memory"], whole["Memory"]);
    // Rooms may be cut down to none; if one is left, the first must still be the summary's first.
    if (rooms > 0) {
      EXPECT_EQ(j["Rooms"][0]["StreamPath"], whole["Rooms"][0]["StreamPath"]);
    }
  }
}

}  // namespace
}  // namespace halvec::gateway
