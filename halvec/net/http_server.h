#pragma once
// The HTTP server: a listening socket and its accept loop, which gives every
// connection a strand and a coroutine of its own (http_conn.h).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "halvec/base/error.h"
#include "halvec/base/limits.h"
#include "halvec/net/conn_counters.h"
#include "halvec/net/http_response.h"
#include "halvec/net/tls.h"

namespace halvec::http {

// Called once when a server stops accepting because of an error.
using FailFunc = std::function<void(Error)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // counters, when given, count this server's connections. Each connection
  // must send a request head within headTimeout of its start or of its last
  // response (kHttpHeadTimeout; tests set it lower).
  explicit Server(Handler h, ConnCounters* counters = nullptr,
                  std::chrono::steady_clock::duration headTimeout = kHttpHeadTimeout)
      : handler_(std::move(h)), counters_(counters), headTimeout_(headTimeout) {}
  Server(Handler h, std::chrono::steady_clock::duration headTimeout) : Server(std::move(h), nullptr, headTimeout) {}

  // Binds and listens on `addr` in host:port form (an empty host means every
  // interface; an empty address means ":80"). Returns the error's text from the
  // system, as in "bind: Address already in use".
  Error Listen(std::string_view addr);
  std::uint16_t Port() const;
  // Makes the server speak TLS only, with the certificate tls holds (before
  // Start).
  void UseTls(std::shared_ptr<net::TlsServerContext> tls);
  // Starts accepting in the background. Temporary accept errors are retried
  // after a back-off of 5 ms doubling up to 1 s; any other error stops the loop
  // and is handed to onFail.
  void Start(FailFunc onFail = {});
  // Stops accepting (connections being served continue).
  void Close();
  std::chrono::steady_clock::duration HeadTimeout() const { return headTimeout_; }

 private:
  // Keeps the server alive (self) until the loop ends: Start returns, and the
  // caller may let its own reference go, before the loop's first step runs.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self, FailFunc onFail);
  Handler handler_;
  ConnCounters* counters_;
  std::chrono::steady_clock::duration headTimeout_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<net::TlsAcceptor> tls_;  // none: plain HTTP
};

// Listens on addr and serves every request with h until the process ends.
// Returns the listen error; a later accept failure goes to onFail. The
// connections are counted under protocol when one is named. With tls the
// server speaks TLS only.
Error ListenAndServe(std::string_view addr, Handler h, FailFunc onFail, std::string_view protocol = {},
                     std::shared_ptr<net::TlsServerContext> tls = nullptr);

// The same, giving back the server, whose Close stops accepting there (a
// listener that a reload moves).
std::pair<std::shared_ptr<Server>, Error> Serve(std::string_view addr, Handler h, FailFunc onFail,
                                                std::string_view protocol = {},
                                                std::shared_ptr<net::TlsServerContext> tls = nullptr);

}  // namespace halvec::http
