#pragma once
// Listening TCP sockets for the servers that accept raw connections (RTMP,
// the cluster's bare protocol): binding, and what an accept loop does with its
// errors.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "halvec/base/context.h"
#include "halvec/base/error.h"

namespace halvec::net {

namespace asio = boost::asio;

// Binds and listens on addr ("host:port", ":port" for every interface, IPv6
// and IPv4 alike, or empty for a free port on every interface), on an acceptor
// of its own strand, non-blocking so that a loop may take queued connections
// without waiting. The error texts are the system's: "listen tcp X: bind: ...".
std::pair<asio::ip::tcp::acceptor, Error> ListenTCP(std::string_view addr);

// Makes a listening acceptor fit for AcceptLoop: non-blocking, so that the
// loop takes queued connections without waiting, and reporting a connection
// that its client abandoned before it was taken as an error: without that,
// Asio's accept retries by itself, the one without waiting by blocking the io
// thread in poll() until the next client comes.
void PrepareAcceptor(asio::ip::tcp::acceptor& acc, boost::system::error_code& ec);

// A connection that its client abandoned before it was taken: nothing to wait
// for, the next one is taken at once.
bool IsAbandonedConnection(const boost::system::error_code& ec);

// Accept errors that go away by themselves (out of descriptors or memory, an
// aborted connection, an interrupted call): the loop waits and goes on.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// The back-off after one more temporary accept error in a row: 5 ms, then
// doubling, at most 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds delay);

// Ends an accept loop when stop is done (an empty stop: when the server stops,
// StopContext): closes its acceptor and cancels its back-off on ex, the loop's
// executor, after which the loop sees the stop and returns without an error.
// The loop keeps it as long as the acceptor and the timer live; a close posted
// after that finds nothing to do.
class AcceptStop {
 public:
  AcceptStop(asio::any_io_executor ex, asio::ip::tcp::acceptor& acc, asio::steady_timer& backoff,
             const Context& stop = Context());

 private:
  struct Target {
    asio::ip::tcp::acceptor* acc;
    asio::steady_timer* backoff;
  };
  std::shared_ptr<Target> target_;  // outlives stop_, which is removed first
  DoneCallback stop_;
};

}  // namespace halvec::net
