#include "plugins/hooks/slots.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

namespace halvec::hooks {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Two slots and a line of one: the third call waits and gets the slot given
// back, the fourth is refused at once, and a waiter whose deadline passes
// leaves the line without a slot.
TEST(Slots, BoundedInFlightWithABoundedLine) {
  asio::io_context ioc;
  Slots slots(2, 1);
  const auto far = std::chrono::steady_clock::now() + 10s;
  std::vector<std::optional<Slots::Got>> got(4);
  for (std::size_t i = 0; i < got.size(); ++i) {
    asio::co_spawn(
        ioc, [&, i]() -> asio::awaitable<void> { got[i] = co_await slots.Acquire(far); }, asio::detached);
  }
  ioc.poll();
  EXPECT_EQ(got[0], Slots::Got::Slot);
  EXPECT_EQ(got[1], Slots::Got::Slot);
  EXPECT_FALSE(got[2]);  // waiting
  EXPECT_EQ(got[3], Slots::Got::Full);
  EXPECT_EQ(slots.InUse(), 2u);
  EXPECT_EQ(slots.Waiting(), 1u);

  slots.Release();  // handed straight to the waiter
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(got[2], Slots::Got::Slot);
  EXPECT_EQ(slots.InUse(), 2u);
  EXPECT_EQ(slots.Waiting(), 0u);

  std::optional<Slots::Got> late;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { late = co_await slots.Acquire(std::chrono::steady_clock::now() + 50ms); },
      asio::detached);
  ioc.restart();
  ioc.run_for(200ms);
  EXPECT_EQ(late, Slots::Got::TimedOut);
  EXPECT_EQ(slots.Waiting(), 0u);

  slots.Release();
  slots.Release();
  EXPECT_EQ(slots.InUse(), 0u);
  slots.Release();  // one too many changes nothing
  EXPECT_EQ(slots.InUse(), 0u);
}

}  // namespace
}  // namespace halvec::hooks
