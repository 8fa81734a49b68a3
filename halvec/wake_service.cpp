#include "halvec/wake_service.h"

#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

#include "halvec/net/io.h"
#include "halvec/subscriber_core.h"

namespace halvec {

asio::execution_context::id WakeService::id;

// A drain to each of thousands of players finds little of their
// state in cache: the loop asks for it a few players ahead.
void DrainEach(std::span<std::shared_ptr<SubscriberCore>> cores) {
  const std::size_t n = cores.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 3 < n) cores[i + 3]->Prefetch();
    if (i + 2 < n) cores[i + 2]->PrefetchOwner();
    if (i + 1 < n) cores[i + 1]->PrefetchWrite();
    auto* c = cores[i].get();
    c->EnterStrand(std::move(cores[i]));
  }
}

void WakeService::Add(std::shared_ptr<SubscriberCore> core, const asio::io_context::executor_type& ex) {
  std::lock_guard lk(mu_);
  cores_.push_back(std::move(core));
  // One more turn while the waiting outnumber what the posted turns take.
  const std::size_t posted = turns_ - freeSlots_.size();
  if (!freeSlots_.empty() && cores_.size() - next_ > posted * kServedPerTurn) {
    const std::size_t slot = freeSlots_.back();
    freeSlots_.pop_back();
    post(slot, ex);
  }
}

void WakeService::post(std::size_t slot, const asio::io_context::executor_type& ex) {
  asio::post(ex, asio::bind_allocator(HandlerAllocator<int>(&memory_[slot]), [this, slot, ex] { turn(slot, ex); }));
}

void WakeService::turn(std::size_t slot, const asio::io_context::executor_type& ex) {
  std::array<std::shared_ptr<SubscriberCore>, kServedPerTurn> mine;
  std::size_t n = 0;
  {
    std::lock_guard lk(mu_);
    while (n < kServedPerTurn && next_ < cores_.size()) mine[n++] = std::move(cores_[next_++]);
    if (next_ == cores_.size()) {
      cores_.clear();
      next_ = 0;
    } else if (next_ >= 4 * kServedPerTurn && 2 * next_ >= cores_.size()) {
      // Under steady load the list never runs empty: drop the served front.
      cores_.erase(cores_.begin(), cores_.begin() + static_cast<std::ptrdiff_t>(next_));
      next_ = 0;
    }
  }
  // Subscribers woken meanwhile (also by a fan-out that one of these drains
  // makes) wait for a later turn.
  DrainEach(std::span(mine.data(), n));
  std::lock_guard lk(mu_);
  if (next_ < cores_.size()) {
    post(slot, ex);
    return;
  }
  freeSlots_.push_back(slot);
}

void FanoutWakes::Flush() {
  // Drains run here may wake others (a relay's own room): with no Collect
  // open on this one, those go to the wake turns, never into this list.
  DrainEach(cores_);
  cores_.clear();
}

}  // namespace halvec
