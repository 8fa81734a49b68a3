#pragma once
// Connection counts per listening protocol, kept for the metrics page. Touched
// once per connection (accept and close), never per packet.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvec {

struct ConnCounters {
  std::string Protocol;
  std::atomic<std::uint64_t> Accepted{0};
  // Accepts that failed (the descriptor limit, a connection reset in the
  // backlog): a client that knocked and was turned away.
  std::atomic<std::uint64_t> Refused{0};
  std::atomic<std::int64_t> Open{0};
};

// The counters of protocol, made on first use; they live as long as the process.
ConnCounters& Connections(std::string_view protocol);
// Every protocol's counters, in the order they were first used.
std::vector<const ConnCounters*> AllConnections();

// Counts one accepted connection as open for as long as it lives (move-only).
class OpenConn {
 public:
  OpenConn() = default;
  explicit OpenConn(ConnCounters* c) : c_(c) {
    if (c_) {
      c_->Accepted.fetch_add(1, std::memory_order_relaxed);
      c_->Open.fetch_add(1, std::memory_order_relaxed);
    }
  }
  OpenConn(OpenConn&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  OpenConn& operator=(OpenConn&& o) noexcept {
    if (this != &o) {
      release();
      c_ = o.c_;
      o.c_ = nullptr;
    }
    return *this;
  }
  OpenConn(const OpenConn&) = delete;
  OpenConn& operator=(const OpenConn&) = delete;
  ~OpenConn() { release(); }

 private:
  void release() {
    if (c_) c_->Open.fetch_sub(1, std::memory_order_relaxed);
    c_ = nullptr;
  }
  ConnCounters* c_ = nullptr;
};

// Runs a connection's task with the connection counted as open until it ends.
boost::asio::awaitable<void> CountedWhile(boost::asio::awaitable<void> task, OpenConn open);

}  // namespace halvec
