#pragma once
// The origin side of the cluster: the bare listener, one handler per edge
// connection, the packet writer that feeds an edge's pull link, and the
// summary requests sent to the edges that report.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "halvec/base/context.h"
#include "halvec/base/error.h"

namespace halvec::net {
class TlsServerContext;
}

namespace halvec::cluster {

namespace asio = boost::asio;

// A bare connection that has sent no complete message this long after
// connecting is closed, as an RTMP handshake that never ends is.
inline constexpr std::chrono::seconds kFirstMessageDeadline{10};
// Auth replies an edge has not read, at most; past it the connection's
// handler reads nothing more until the edge catches up.
inline constexpr std::size_t kControlBacklog = 64u << 10;

// "address:port", "[v6]:port" for IPv6.
std::string AddrText(const asio::ip::tcp::endpoint& ep);

// The bare listener's accept loop; returns only when it fails. `onListen` is
// told the bound port (tests).
// The bare protocol has no login: anyone who reaches the listener could pull
// every stream and post summaries. So it serves only this machine (loopback)
// and the peers named here. A text that is no IP address is an error naming it.
Error SetAllowedPeers(const std::vector<std::string>& peers);
// Whether a peer at this address may use the bare listener.
bool PeerAllowed(const asio::ip::address& a);

asio::awaitable<Error> ListenBare(std::string addr, std::function<void(unsigned short)> onListen = {});
// The same listener speaking TLS only, with the certificate tls holds.
asio::awaitable<Error> ListenBareTLS(std::string addr, std::function<void(unsigned short)> onListen,
                                     std::shared_ptr<net::TlsServerContext> tls);

// Accepts edges on acc (bound already) until stop is done (empty: the
// server's stop), which returns no error, or an accept fails for good.
asio::awaitable<Error> ServeBare(asio::ip::tcp::acceptor acc, std::shared_ptr<net::TlsServerContext> tls, Context stop);

// Asks every edge that reports to start (true) or stop reporting.
void onSummary(bool start);

// Edges that have sent a valid summary report, now connected.
std::size_t SlaveCount();

}  // namespace halvec::cluster
