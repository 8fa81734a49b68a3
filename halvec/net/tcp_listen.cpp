/*
 * Turns an address into a listening acceptor and gives its accept loop the means to judge errors,
 * pace retries and stop. ListenTCP runs parse, open, bind, listen and PrepareAcceptor in that
 * order, and a failing step returns early with an Error that names the address. The classifiers
 * and the delay keep no state, so the loop itself carries the last delay between calls.
 */
#include "halvec/net/tcp_listen.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <tuple>

#include "halvec/net/io.h"
#include "halvec/util/host_port.h"

namespace halvec::net {

using asio::ip::tcp;
using boost::system::error_code;

// Both codes of IsAbandonedConnection are in this set too, so a loop that wants to skip the wait
// for them must ask that function first.
bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::connection_reset || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

void PrepareAcceptor(tcp::acceptor& acc, error_code& ec) {
  acc.non_blocking(true, ec);
  if (!ec) acc.set_option(asio::socket_base::enable_connection_aborted(true), ec);
}

bool IsAbandonedConnection(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error;
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds delay) {
  using std::chrono::milliseconds;
  // The caller passes in the previous result, or 0 after a success: 0 gives 5, 5 gives 10, and 640
  // doubles to 1280 but is cut to 1000.
  delay = delay.count() == 0 ? milliseconds(5) : delay * 2;
  return std::min<milliseconds>(delay, std::chrono::seconds(1));
}

std::pair<tcp::acceptor, Error> ListenTCP(std::string_view addr) {
  tcp::acceptor acc(NewStrand());
  HostPort hp;
  if (!addr.empty()) {
    Error err;
    std::tie(hp, err) = SplitHostPort(addr, 0);
    if (err) return {std::move(acc), Error::New(fmt::format("listen tcp: address {}: {}", addr, err.Text()))};
  }
  const std::string& host = hp.Host;
  std::string port = std::to_string(hp.Port);

  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), hp.Port);
    acc.open(tcp::v6(), ec);
    // Must come before bind; a failure here also takes the IPv4 path below.
    if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // No IPv6 on this machine: every IPv4 interface then.
      ec.clear();
      // The IPv6 socket is still open if only the option failed, and opening an open acceptor is
      // an error.
      if (acc.is_open()) acc.close(ec);
      ep = tcp::endpoint(tcp::v4(), hp.Port);
      acc.open(tcp::v4(), ec);
    }
  } else {
    tcp::resolver resolver(IoContext());
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return {std::move(acc),
              Error::New(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no such host"))};
    // Only the first resolved address is bound.
    ep = results.begin()->endpoint();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return {std::move(acc), Error::New(fmt::format("listen tcp {}: socket: {}", addr, ec.message()))};
  // bind overwrites this ec, so a failure to set the option alone does not end the call.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return {std::move(acc), Error::New(fmt::format("listen tcp {}: bind: {}", addr, ec.message()))};
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {std::move(acc), Error::New(fmt::format("listen tcp {}: listen: {}", addr, ec.message()))};
  PrepareAcceptor(acc, ec);
  if (ec) return {std::move(acc), Error::New(fmt::format("listen tcp {}: {}", addr, ec.message()))};
  return {std::move(acc), Error()};
}

AcceptStop::AcceptStop(asio::any_io_executor ex, tcp::acceptor& acc, asio::steady_timer& backoff, const Context& stop)
    : target_(std::make_shared<Target>(Target{&acc, &backoff})),
      stop_(stop ? stop : StopContext(), [ex, weak = std::weak_ptr(target_)] {
        // Posted because an acceptor and a timer must not be touched from two threads at once.
        asio::post(ex, [weak] {
          if (auto t = weak.lock()) {
            error_code ignored;
            t->acc->close(ignored);
            t->backoff->cancel();
          }
        });
      }) {}

}  // namespace halvec::net
