#include "plugins/rtmp/index.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "halvec/base/logger.h"
#include "halvec/config.h"
#include "halvec/index.h"
#include "halvec/net/conn_counters.h"
#include "halvec/net/io.h"
#include "halvec/net/tcp_listen.h"
#include "plugins/rtmp/net_stream.h"

namespace halvec::rtmp {

using asio::ip::tcp;
using boost::system::error_code;

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0 && delay.count() != 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

// Connections taken at once after an accept, at most.
constexpr int kAcceptBurst = 256;

asio::awaitable<Error> ListenRtmp(std::string addr, std::function<void(unsigned short)> onListen) {
  Log("rtmp server start!");
  auto [acc, err] = net::ListenTCP(addr);
  if (err) co_return err;
  if (onListen) {
    error_code ec;
    onListen(acc.local_endpoint(ec).port());
  }
  ConnCounters& counters = Connections("rtmp");
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff(acc.get_executor());
  net::AcceptStop stop(co_await asio::this_coro::executor, acc, backoff);
  for (;;) {
    NetConnection::Strand strand = NewStrand();
    tcp::socket socket(strand);
    error_code ec;
    co_await acc.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (StopContext().Done()) co_return Error();
    if (ec) {
      counters.Refused.fetch_add(1, std::memory_order_relaxed);
      if (!net::IsTemporaryAcceptError(ec)) co_return Error::New(fmt::format("accept tcp: {}", ec.message()));
      delay = net::NextAcceptDelay(delay);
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

PlayerConfig config;

}  // namespace

std::chrono::milliseconds PlayerWriteInterval() { return config.Interval(); }

namespace {

void run() {
  // With no address the system would pick a port nobody knows; an encoder
  // could never find the server.
  if (config.ListenAddr.empty()) Fatal("Plugins.RTMP: setting ListenAddr is empty: it needs a host:port to listen on");
  Log("server rtmp start at {}", config.ListenAddr);
  StartListener("RTMP", config.ListenAddr,
                [](std::function<void(unsigned short)> onListen) { return ListenRtmp(config.ListenAddr, onListen); });
}

[[maybe_unused]] const bool registered = (InstallPlugin({"RTMP", 3, config.Fields(), [] { run(); }}), true);

}  // namespace

}  // namespace halvec::rtmp
