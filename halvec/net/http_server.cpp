/*
 * Turns a host:port text into a listening socket and runs the coroutine that accepts on it,
 * handing each socket, through TLS when that is set, to ServeConnection. The order of calls is
 * Listen, UseTls if wanted, then Start, because the loop reads acceptor_ and tls_ when it begins.
 * The loop holds its own reference to the server, so the server lives until the loop ends.
 */
#include "halvec/net/http_server.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "halvec/base/logger.h"
#include "halvec/net/accept_loop.h"
#include "halvec/net/http_conn.h"
#include "halvec/net/io.h"
#include "halvec/util/host_port.h"

namespace halvec::http {

using boost::system::error_code;

Error Server::Listen(std::string_view addrIn) {
  // Never a default: a listener with no address would serve somewhere nobody asked for.
  if (addrIn.empty()) return Error::New("listen tcp: missing address");
  std::string addr(addrIn);
  auto [hp, splitErr] = SplitHostPort(addr, 0);
  if (splitErr) return Error::New(fmt::format("listen tcp: address {}: {}", addr, splitErr.Text()));
  const std::string& host = hp.Host;
  std::string port = std::to_string(hp.Port);
  error_code ec;
  tcp::endpoint ep;
  tcp::resolver resolver(IoContext());
  // With passive, an empty host resolves to the wildcard address instead of loopback. With
  // address_configured, a family that the machine has no address for can be left out, which is why
  // IPv4 is tried after IPv6.
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  if (host.empty()) {
    auto results = resolver.resolve(tcp::v6(), "", port, flags, ec);
    if (ec || results.empty()) {
      results = resolver.resolve(tcp::v4(), "", port, flags, ec);
    }
    if (ec || results.empty()) return Error::New(fmt::format("listen tcp {}: unknown port", addr));
    ep = results.begin()->endpoint();
  } else {
    auto results = resolver.resolve(host, port, flags, ec);
    if (ec || results.empty()) {
      return Error::New(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no such host"));
    }
    ep = results.begin()->endpoint();
  }
  // Stored in acceptor_ only once every step has succeeded, so after a failed first Listen, Port
  // gives 0 and Start does nothing.
  auto acc = std::make_shared<tcp::acceptor>(NewStrand());
  acc->open(ep.protocol(), ec);
  // IPv6 can resolve and still be refused by the kernel when the socket is opened; an empty host
  // then falls back to IPv4 on the same port.
  if (ec && host.empty() && ep.protocol() == tcp::v6()) {
    ep = tcp::endpoint(tcp::v4(), ep.port());
    acc->open(ep.protocol(), ec);
  }
  if (ec) return Error::New(fmt::format("listen tcp {}: socket: {}", addr, ec.message()));
  // Lets the one IPv6 socket take IPv4 clients as well. The option has to be set before the bind.
  if (ep.protocol() == tcp::v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
  net::PrepareAcceptor(*acc, ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: {}", addr, ec.message()));
  acceptor_ = std::move(acc);
  return Error();
}

std::uint16_t Server::Port() const {
  if (!acceptor_) return 0;
  error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::UseTls(std::shared_ptr<net::TlsServerContext> tls) {
  tls_ = tls ? std::make_shared<net::TlsAcceptor>(std::move(tls), counters_) : nullptr;
}

void Server::Start(FailFunc onFail) {
  if (!acceptor_) return;
  asio::co_spawn(acceptor_->get_executor(), acceptLoop(shared_from_this(), std::move(onFail)), asio::detached);
}

void Server::Close() {
  if (!acceptor_) return;
  auto acc = acceptor_;
  // An acceptor must not be used from two threads at once, so the close runs on the strand of the
  // accept loop. The captured copy keeps the acceptor alive until then.
  asio::post(acc->get_executor(), [acc] {
    error_code ec;
    acc->close(ec);
  });
}

asio::awaitable<void> Server::acceptLoop(std::shared_ptr<Server> self, FailFunc onFail) {
  auto acc = self->acceptor_;
  net::AcceptLoopOptions opts;
  opts.Counters = self->counters_;
  opts.BackoffLine = [](const error_code& ec, std::chrono::milliseconds delay) {
    Log("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
  };
  // A strand for each connection: connections run in parallel, while the steps of one never
  // overlap.
  auto makeSocket = [] { return Socket(NewStrand()); };
  auto serve = net::WithTls<Socket>(self->tls_, makeSocket, [self](Socket&& sock) {
    // Responses are often streams of small writes that must not wait for each other.
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    ServeConnection(std::move(sock), self, self->handler_, OpenConn(self->counters_));
  });
  Error err = co_await net::AcceptLoop(*acc, makeSocket, serve, std::move(opts));
  if (err && onFail) onFail(std::move(err));
}

std::pair<std::shared_ptr<Server>, Error> Serve(std::string_view addr, Handler h, FailFunc onFail,
                                                std::string_view protocol, std::shared_ptr<net::TlsServerContext> tls) {
  auto s = std::make_shared<Server>(std::move(h), protocol.empty() ? nullptr : &Connections(protocol));
  if (Error e = s->Listen(addr)) return {nullptr, e};
  s->UseTls(std::move(tls));
  s->Start(std::move(onFail));  // the accept loop keeps the server alive
  // The server's stop ends the accept loop; requests being served go on.
  StopContext().OnDone([weak = std::weak_ptr<Server>(s)] {
    if (auto srv = weak.lock()) srv->Close();
  });
  return {s, Error()};
}

Error ListenAndServe(std::string_view addr, Handler h, FailFunc onFail, std::string_view protocol,
                     std::shared_ptr<net::TlsServerContext> tls) {
  return Serve(addr, std::move(h), std::move(onFail), protocol, std::move(tls)).second;
}

}  // namespace halvec::http
