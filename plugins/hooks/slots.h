#pragma once
// A bound on the callbacks in flight: a call takes a slot, or waits in a
// bounded line for one until its deadline. A hook server that slows down then
// holds at most the slots' worth of connections, and the players beyond the
// line are refused at once instead of piling up without end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace halvec::hooks {

class Slots {
 public:
  enum class Got { Slot, Full, TimedOut };

  Slots(std::size_t slots, std::size_t waiting) : slots_(slots), waiting_(waiting) {}

  // A slot, at once or once one is given back before deadline; Full when the
  // line is full already. Whoever got a Slot gives it back with Release.
  boost::asio::awaitable<Got> Acquire(std::chrono::steady_clock::time_point deadline);
  void Release();

  std::size_t InUse() const;
  std::size_t Waiting() const;

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;  // runs on the waiter's executor only
    bool granted = false;             // guarded by mu_
  };
  const std::size_t slots_;
  const std::size_t waiting_;
  mutable std::mutex mu_;  // guards inUse_, line_ and each waiter's granted
  std::size_t inUse_ = 0;
  std::deque<std::shared_ptr<Waiter>> line_;
};

}  // namespace halvec::hooks
