#include "halvec/tick_service.h"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <iterator>

#include "halvec/subscriber_core.h"

namespace halvec {

asio::execution_context::id TickService::id;

void TickService::Add(std::shared_ptr<SubscriberCore> core, Clock::time_point due) {
  std::lock_guard lk(mu_);
  // Nearly always the last list (the next interval) or a new one after it.
  auto it = dues_.end();
  while (it != dues_.begin() && std::prev(it)->at > due) --it;
  if (it == dues_.begin() || std::prev(it)->at != due) {
    Due d;
    if (!spare_.empty()) {
      d = std::move(spare_.back());
      spare_.pop_back();
    }
    d.at = due;
    it = dues_.insert(it, std::move(d));
  } else {
    --it;
  }
  it->cores.push_back(std::move(core));
  if (due < armedAt_) arm(due);
}

bool TickService::Remove(const SubscriberCore* core, Clock::time_point due) {
  std::lock_guard lk(mu_);
  for (Due& d : dues_) {
    if (d.at != due) continue;
    auto it = std::find_if(d.cores.begin(), d.cores.end(), [core](const auto& c) { return c.get() == core; });
    if (it == d.cores.end()) return false;
    d.cores.erase(it);
    return true;
  }
  return false;
}

void TickService::arm(Clock::time_point at) {
  if (!timer_) timer_.emplace(ioc_);
  armedAt_ = at;
  timer_->expires_at(at);
  timer_->async_wait(asio::bind_allocator(OpAllocator<int, kHandlerMemory, 2>(&timerMemory_),
                                          [this](boost::system::error_code ec) { expired(ec); }));
}

void TickService::expired(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // a later arm took over
  const auto now = Clock::now();
  Due mine;
  {
    std::lock_guard lk(mu_);
    armedAt_ = Clock::time_point::max();
    // Usually one list is due; several (budgets of different lengths) go in
    // order of their due times.
    while (!dues_.empty() && dues_.front().at <= now) {
      if (mine.cores.empty()) {
        mine = std::move(dues_.front());
      } else {
        auto& more = dues_.front().cores;
        std::move(more.begin(), more.end(), std::back_inserter(mine.cores));
        more.clear();
        spare_.push_back(std::move(dues_.front()));
      }
      dues_.erase(dues_.begin());
    }
    if (!dues_.empty()) arm(dues_.front().at);
  }
  if (!mine.cores.empty()) {
    // Every core of a list has its strand on this io_context.
    const auto ex = ioc_.get_executor();
    for (auto& core : mine.cores) wakes_.Add(std::move(core), ex);
    mine.cores.clear();
  }
  std::lock_guard lk(mu_);
  spare_.push_back(std::move(mine));
}

}  // namespace halvec
