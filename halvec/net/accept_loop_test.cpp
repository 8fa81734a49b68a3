#include "halvec/net/accept_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <vector>

namespace halvec::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connections that queued before the loop woke are all handed over, and
// closing the acceptor ends the loop without an error and without counting
// a refusal.
TEST(AcceptLoop, TakesQueuedConnectionsAndEndsQuietlyWhenClosed) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.non_blocking(true);
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(io);
    clients.back().connect(acc.local_endpoint());
  }
  ConnCounters counters;
  std::vector<tcp::socket> taken;
  std::optional<Error> result;
  AcceptLoopOptions opts;
  opts.Counters = &counters;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await AcceptLoop(
            acc, [&] { return tcp::socket(io); },
            [&](tcp::socket&& s) {
              taken.push_back(std::move(s));
              if (taken.size() == clients.size()) asio::post(io, [&] { acc.close(); });
            },
            opts);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->Text();
  EXPECT_EQ(taken.size(), clients.size());
  EXPECT_EQ(counters.Refused.load(), 0u);
}

}  // namespace
}  // namespace halvec::net
