#include "halvec/net/io.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

namespace halvec {
namespace {

// Only the thread a SoleRunner marks runs its io_context alone, and only
// while the runner lives; another io_context, another thread or an enclosing
// runner is not confused with it.
TEST(SoleRunner, MarksOneThreadForOneIoContext) {
  asio::io_context a, b;
  EXPECT_FALSE(RunsAlone(a));
  {
    SoleRunner outer(a);
    EXPECT_TRUE(RunsAlone(a));
    EXPECT_FALSE(RunsAlone(b));
    bool elsewhere = true;
    std::thread([&] { elsewhere = RunsAlone(a); }).join();
    EXPECT_FALSE(elsewhere);
    {
      SoleRunner inner(b);
      EXPECT_TRUE(RunsAlone(b));
      EXPECT_FALSE(RunsAlone(a));
    }
    EXPECT_TRUE(RunsAlone(a));
    EXPECT_FALSE(RunsAlone(b));
  }
  EXPECT_FALSE(RunsAlone(a));
}

// The server's io threads run each io_context alone: a handler on any of
// them sees its own io_context so marked.
TEST(SoleRunner, IoThreadsRunTheirIoContextsAlone) {
  UseIoContexts(3);
  constexpr std::size_t kContexts = 3;
  bool alone[kContexts] = {};
  std::thread runner([] { RunIoThreads(); });
  for (std::size_t i = 0; i < kContexts; ++i) {
    asio::io_context& c = IoContextAt(i);
    std::promise<bool> seen;
    asio::post(c, [&] { seen.set_value(RunsAlone(c)); });
    alone[i] = seen.get_future().get();
  }
  StopIoThreads();
  runner.join();
  for (std::size_t i = 0; i < kContexts; ++i) {
    IoContextAt(i).restart();
    EXPECT_TRUE(alone[i]) << i;
  }
  UseIoContexts(1);
  SetIoThreadCount(0);
}

}  // namespace
}  // namespace halvec
