#pragma once
// The wake list of an io_context: the subscribers whose drains are due, served
// in turns on the io_context's threads.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "halvec/net/io.h"
#include "halvec/pool/handler_memory.h"

namespace halvec {

namespace asio = boost::asio;

struct SubscriberCore;

// Subscribers woken wait in one list of their io_context, whichever thread
// woke them, served kServedPerTurn at a time by turns posted to it (at most
// one per thread that runs it at once), each of which posts itself again while
// the list has more. Between turns the io_context polls its sockets, so a
// publisher's bytes that arrive while a fan-out to thousands is being written
// are fanned out at once: the players not yet served write them in the same
// write as what they had, instead of everybody waiting for the end of the round
// and a round of their own. A fan-out to N players also costs N/64 trips
// through the io_context's queue instead of N. The list keeps its largest size,
// so a steady stream appends without allocating.
inline constexpr std::size_t kServedPerTurn = 64;

class WakeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WakeService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        turns_(IoThreadCount() ? IoThreadCount() : AllowedCpus()),
        memory_(std::make_unique<HandlerMemory[]>(turns_)) {
    freeSlots_.reserve(turns_);
    for (std::size_t slot = turns_; slot-- > 0;) freeSlots_.push_back(slot);
  }

  void Add(std::shared_ptr<SubscriberCore> core, const asio::io_context::executor_type& ex);

 private:
  void shutdown() override {
    std::lock_guard lk(mu_);
    cores_.clear();
    next_ = 0;
  }
  // With mu_ held.
  void post(std::size_t slot, const asio::io_context::executor_type& ex);
  void turn(std::size_t slot, const asio::io_context::executor_type& ex);

  const std::size_t turns_;
  std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<SubscriberCore>> cores_;
  std::size_t next_ = 0;                     // cores_[next_..] wait
  std::unique_ptr<HandlerMemory[]> memory_;  // one per turn slot
  std::vector<std::size_t> freeSlots_;       // of the turns not posted now
};

// Runs the drains of `cores` in order, each on its strand, and gives up the
// references.
void DrainEach(std::span<std::shared_ptr<SubscriberCore>> cores);

}  // namespace halvec
