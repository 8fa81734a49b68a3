#include "halvec/net/conn_counters.h"

#include <deque>
#include <mutex>

namespace halvec {
namespace {

struct Registry {
  std::mutex mu;  // guards all; its entries never move (deque)
  std::deque<ConnCounters> all;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every connection, even at exit
  return *r;
}

}  // namespace

ConnCounters& Connections(std::string_view protocol) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (auto& c : r.all) {
    if (c.Protocol == protocol) return c;
  }
  auto& c = r.all.emplace_back();
  c.Protocol = std::string(protocol);
  return c;
}

boost::asio::awaitable<void> CountedWhile(boost::asio::awaitable<void> task, [[maybe_unused]] OpenConn open) {
  co_await std::move(task);
  // open is released here, with the frame.
}

std::vector<const ConnCounters*> AllConnections() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<const ConnCounters*> out;
  for (const auto& c : r.all) out.push_back(&c);
  return out;
}

}  // namespace halvec
