#include "plugins/hooks/slots.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvec::hooks {

namespace asio = boost::asio;

asio::awaitable<Slots::Got> Slots::Acquire(std::chrono::steady_clock::time_point deadline) {
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(mu_);
    if (inUse_ < slots_) {
      ++inUse_;
      co_return Got::Slot;
    }
    if (line_.size() >= waiting_) co_return Got::Full;
    w->timer.expires_at(deadline);
    line_.push_back(w);
  }
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(mu_);
  // Release may have handed the slot over just as the deadline passed: it is
  // this waiter's then, and the call goes on.
  if (w->granted) co_return Got::Slot;
  line_.erase(std::remove(line_.begin(), line_.end(), w), line_.end());
  co_return Got::TimedOut;
}

void Slots::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (line_.empty()) {
      if (inUse_ > 0) --inUse_;
      return;
    }
    // The slot passes straight to the first in line: inUse_ stays.
    next = std::move(line_.front());
    line_.pop_front();
    next->granted = true;
  }
  // The timer belongs to the waiter's executor: it is woken there.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

std::size_t Slots::InUse() const {
  std::lock_guard lk(mu_);
  return inUse_;
}

std::size_t Slots::Waiting() const {
  std::lock_guard lk(mu_);
  return line_.size();
}

}  // namespace halvec::hooks
