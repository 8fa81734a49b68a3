#pragma once
// The accept loop every listener runs (HTTP, RTMP, the cluster's bare
// listener): the back-off on temporary errors, the burst of connections taken
// after each wake-up and the refused counter, in one place.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "halvec/base/error.h"
#include "halvec/net/conn_counters.h"
#include "halvec/net/tcp_listen.h"

namespace halvec::net {

// Connections taken at once after an accept, at most.
inline constexpr int kAcceptBurst = 256;

struct AcceptLoopOptions {
  // Counts the failed accepts as refused, when given.
  ConnCounters* Counters = nullptr;
  // Writes the listener's own line for a temporary error and the delay that
  // follows it.
  std::function<void(const boost::system::error_code&, std::chrono::milliseconds)> BackoffLine;
  // Closes the acceptor, and cancels a back-off, when the server stops
  // (StopContext); a listener that is stopped otherwise closes it by itself.
  bool EndWithServer = false;
  // With EndWithServer: the context whose end closes the acceptor instead of
  // the server's stop (derived from StopContext, so the stop ends it too). A
  // listener that a reload moves elsewhere has one of its own.
  Context StopWith;
};

// Accepts on acc until it is closed (returns no error) or an accept fails with
// an error that is not temporary (returns "accept tcp: ..."). Each connection
// is made with makeSocket() and handed to onAccept(socket&&).
template <typename MakeSocket, typename OnAccept>
boost::asio::awaitable<Error> AcceptLoop(boost::asio::ip::tcp::acceptor& acc, MakeSocket makeSocket, OnAccept onAccept,
                                         AcceptLoopOptions opts) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff(acc.get_executor());
  std::optional<AcceptStop> stop;
  if (opts.EndWithServer) stop.emplace(co_await asio::this_coro::executor, acc, backoff, opts.StopWith);
  for (;;) {
    error_code ec;
    auto s = makeSocket();
    co_await acc.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acc.is_open() || ec == asio::error::operation_aborted) co_return Error();
      if (IsAbandonedConnection(ec)) continue;
      if (opts.Counters) opts.Counters->Refused.fetch_add(1, std::memory_order_relaxed);
      if (!IsTemporaryAcceptError(ec)) co_return Error::New(fmt::format("accept tcp: {}", ec.message()));
      delay = NextAcceptDelay(delay);
      if (opts.BackoffLine) opts.BackoffLine(ec, delay);
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    onAccept(std::move(s));
    // Connections that queued up meanwhile are taken now: one accept per turn
    // of the event loop would admit a busy server's new clients one per pass
    // over all the others. An error here shows again at the next async_accept.
    for (int i = 0; i < kAcceptBurst; ++i) {
      auto more = makeSocket();
      acc.accept(more, ec);
      if (ec) break;
      onAccept(std::move(more));
    }
  }
}

}  // namespace halvec::net
