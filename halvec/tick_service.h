#pragma once
// The tick lists of an io_context: subscribers with a latency budget that wait
// for the next interval of the clock.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "halvec/pool/handler_memory.h"
#include "halvec/wake_service.h"

namespace halvec {

struct SubscriberCore;

// Subscribers with a latency budget that wait for the next interval of the
// clock wait in one list of their io_context per due time, under one timer of
// that io_context, instead of each on a timer of its own: a write per
// interval then costs an append here and a place in the wake list, not an
// insert into and a removal from the timer queue's heap, whose depth grows
// with the number of players. At the due time the whole list joins the wake
// list and is served in its turns. The lists keep their capacity, so a steady
// stream allocates nothing.
class TickService : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static asio::execution_context::id id;

  explicit TickService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        ioc_(static_cast<asio::io_context&>(ctx)),
        wakes_(asio::use_service<WakeService>(ioc_)) {
    // Room made up front for the due times a busy thread has pending at once,
    // so that a burst of them later allocates nothing either.
    dues_.reserve(kReserved);
    spare_.resize(kReserved);
    for (Due& d : spare_) d.cores.reserve(kServedPerTurn);
  }

  // The core drains (through the wake list) at `due`.
  void Add(std::shared_ptr<SubscriberCore> core, Clock::time_point due);
  // Takes the core out of the list of `due`; false when that list has been
  // handed to the wake list already, so that the drain is on its way.
  bool Remove(const SubscriberCore* core, Clock::time_point due);

 private:
  struct Due {
    Clock::time_point at;
    std::vector<std::shared_ptr<SubscriberCore>> cores;
  };

  void shutdown() override {
    std::lock_guard lk(mu_);
    dues_.clear();
    spare_.clear();
    timer_.reset();  // before the timer's own service is destroyed
  }
  // With mu_ held.
  void arm(Clock::time_point at);
  void expired(boost::system::error_code ec);

  asio::io_context& ioc_;
  WakeService& wakes_;
  std::mutex mu_;  // guards everything below
  static constexpr std::size_t kReserved = 16;
  std::vector<Due> dues_;   // by due time, earliest first
  std::vector<Due> spare_;  // emptied lists, with their capacity
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  // A wait being cancelled and its successor can both hold memory.
  OpMemory<kHandlerMemory, 2> timerMemory_;
};

}  // namespace halvec
