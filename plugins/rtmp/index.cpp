#include "plugins/rtmp/index.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "halvec/config.h"
#include "halvec/index.h"
#include "halvec/base/logger.h"
#include "halvec/net/conn_counters.h"
#include "halvec/net/io.h"
#include "plugins/rtmp/net_stream.h"

namespace halvec::rtmp {

using asio::ip::tcp;
using boost::system::error_code;

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error;
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds delay) {
  using std::chrono::milliseconds;
  delay = delay.count() == 0 ? milliseconds(5) : delay * 2;
  return std::min<milliseconds>(delay, std::chrono::seconds(1));
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0 && delay.count() != 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

std::pair<tcp::acceptor, Error> listenTCP(std::string_view addr) {
  tcp::acceptor acc(NewStrand());
  std::string host, port;
  if (!addr.empty()) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return {std::move(acc), Error::New(fmt::format("listen tcp: address {}: missing port in address", addr))};
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "0";

  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (const std::exception&) {
      p = 65536;
    }
    if (p > 65535) return {std::move(acc), Error::New(fmt::format("listen tcp {}: unknown port", addr))};
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
    acc.open(tcp::v6(), ec);
    if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // No IPv6 on this machine: every IPv4 interface then.
      ec.clear();
      if (acc.is_open()) acc.close(ec);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
      acc.open(tcp::v4(), ec);
    }
  } else {
    tcp::resolver resolver(IoContext());
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return {std::move(acc),
              Error::New(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no such host"))};
    ep = results.begin()->endpoint();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return {std::move(acc), Error::New(fmt::format("listen tcp {}: socket: {}", addr, ec.message()))};
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return {std::move(acc), Error::New(fmt::format("listen tcp {}: bind: {}", addr, ec.message()))};
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {std::move(acc), Error::New(fmt::format("listen tcp {}: listen: {}", addr, ec.message()))};
  acc.non_blocking(true, ec);  // for the accepts without waiting after each wake-up
  return {std::move(acc), Error()};
}

// Connections taken at once after an accept, at most.
constexpr int kAcceptBurst = 256;

asio::awaitable<Error> ListenRtmp(std::string addr, std::function<void(unsigned short)> onListen) {
  Log("rtmp server start!");
  auto [acc, err] = listenTCP(addr);
  if (err) co_return err;
  if (onListen) {
    error_code ec;
    onListen(acc.local_endpoint(ec).port());
  }
  ConnCounters& counters = Connections("rtmp");
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff(acc.get_executor());
  // The server's stop closes the acceptor on this loop's executor (the loop
  // then ends without an error); the weak pointer tells the posted close that
  // the loop has already ended.
  auto ex = co_await asio::this_coro::executor;
  auto self = std::make_shared<std::pair<tcp::acceptor*, asio::steady_timer*>>(&acc, &backoff);
  DoneCallback stop(StopContext(), [ex, weak = std::weak_ptr(self)] {
    asio::post(ex, [weak] {
      if (auto p = weak.lock()) {
        error_code ignored;
        p->first->close(ignored);
        p->second->cancel();
      }
    });
  });
  for (;;) {
    NetConnection::Strand strand = NewStrand();
    tcp::socket socket(strand);
    error_code ec;
    co_await acc.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (StopContext().Done()) co_return Error();
    if (ec) {
      counters.Refused.fetch_add(1, std::memory_order_relaxed);
      if (!isTemporaryAcceptError(ec)) co_return Error::New(fmt::format("accept tcp: {}", ec.message()));
      delay = nextAcceptDelay(delay);
      ConsoleLine(fmt::format("rtmp: Accept error: {}; retrying in {}\n", ec.message(), formatDelay(delay)));
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    asio::co_spawn(strand, CountedWhile(processRtmp(std::move(socket), strand), OpenConn(&counters)), asio::detached);
    // Connections that queued up meanwhile are taken now: one accept per turn
    // of the event loop would admit a busy server's new players one per pass
    // over all the others. An error here shows again at the next async_accept.
    for (int i = 0; i < kAcceptBurst; ++i) {
      NetConnection::Strand st = NewStrand();
      tcp::socket more(st);
      acc.accept(more, ec);
      if (ec) break;
      asio::co_spawn(st, CountedWhile(processRtmp(std::move(more), st), OpenConn(&counters)), asio::detached);
    }
  }
}

namespace {

ListenerConfig config;

void run() {
  // With no address the system would pick a port nobody knows; an encoder
  // could never find the server.
  if (config.ListenAddr.empty()) Fatal("Plugins.RTMP: setting ListenAddr is empty: it needs a host:port to listen on");
  Log("server rtmp start at {}", config.ListenAddr);
  asio::co_spawn(
      NewStrand(),
      []() -> asio::awaitable<void> {
        Error err;
        bool listening = false;
        try {
          err = co_await ListenRtmp(config.ListenAddr, [&listening](unsigned short) { listening = true; });
        } catch (const std::exception& e) {
          err = Error::New(e.what());
        }
        if (!listening) ListenFailed("RTMP", config.ListenAddr, err);
        if (err || !StopContext().Done()) Fatal("{}", err.Text());
      },
      asio::detached);
}

[[maybe_unused]] const bool registered = (InstallPlugin({"RTMP", 3, config.Fields(), [] { run(); }}), true);

}  // namespace

}  // namespace halvec::rtmp
