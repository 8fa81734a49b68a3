/*
 * Runs the RTMP plugin's listener, for plain connections and for TLS ones. Loading the program
 * registers the plugin; its start callback hands the configured address to the listener, whose
 * callback binds a socket and passes it to ServeRtmps. That coroutine runs the accept loop and
 * spawns one detached processRtmp per connection, on the connection's own strand. ListenRtmp and
 * ListenRtmps reach the same loop without the plugin's settings, binding the address themselves.
 */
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
#include "halvec/net/accept_loop.h"
#include "halvec/net/conn_counters.h"
#include "halvec/net/io.h"
#include "halvec/net/tls.h"
#include "plugins/rtmp/net_stream.h"

namespace halvec::rtmp {

using asio::ip::tcp;
using boost::system::error_code;

std::string FormatDelay(std::chrono::milliseconds delay) {
  // Only whole, non-zero seconds are shortened: 2000 gives "2s", while 1500 stays "1500ms" and 0
  // gives "0ms".
  if (delay.count() % 1000 == 0 && delay.count() != 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

asio::awaitable<Error> ListenRtmp(std::string addr, std::function<void(unsigned short)> onListen) {
  // A null TLS context means no TlsAcceptor is made in ServeRtmps, so the connections stay plain.
  return ListenRtmps(std::move(addr), std::move(onListen), nullptr);
}

asio::awaitable<Error> ListenRtmps(std::string addr, std::function<void(unsigned short)> onListen,
                                   std::shared_ptr<net::TlsServerContext> tls) {
  Log("rtmp server start!");
  auto [acc, err] = net::ListenTCP(addr);
  if (err) co_return err;
  if (onListen) {
    error_code ec;
    // Runs before the first accept; if the endpoint can't be read, the error is dropped and the
    // port is given as 0.
    onListen(acc.local_endpoint(ec).port());
  }
  co_return co_await ServeRtmps(std::move(acc), std::move(tls), Context());
}

asio::awaitable<Error> ServeRtmps(tcp::acceptor acc, std::shared_ptr<net::TlsServerContext> tls, Context stop) {
  ConnCounters& counters = Connections("rtmp");
  net::AcceptLoopOptions opts;
  opts.Counters = &counters;
  opts.EndWithServer = true;
  opts.StopWith = std::move(stop);
  opts.BackoffLine = [](const error_code& ec, std::chrono::milliseconds delay) {
    ConsoleLine(fmt::format("rtmp: Accept error: {}; retrying in {}\n", ec.message(), FormatDelay(delay)));
  };
  // A fresh strand per socket keeps one connection's handlers from running concurrently while
  // separate connections can still run in parallel.
  auto makeSocket = [] { return tcp::socket(NewStrand()); };
  auto serve = net::WithTls<tcp::socket>(
      tls ? std::make_shared<net::TlsAcceptor>(std::move(tls), &counters) : nullptr, makeSocket,
      [&counters](tcp::socket&& socket) {
        // The socket's executor is the strand it was made on: the connection's.
        NetConnection::Strand strand = *socket.get_executor().target<NetConnection::Strand>();
        asio::co_spawn(strand, CountedWhile(processRtmp(std::move(socket), strand), OpenConn(&counters)),
                       asio::detached);
      });
  co_return co_await net::AcceptLoop(acc, makeSocket, serve, std::move(opts));
}

namespace {

LiveSettings<PlayerConfig> config;
PluginListener listener("RTMP");

}  // namespace

std::chrono::milliseconds PlayerWriteInterval() { return config.Get()->Interval(); }

namespace {

void run() {
  auto settings = config.Get();
  Log("server rtmp start at {}", settings->ListenAddr);
  // Bound at once, so that a reload knows whether a new address can be had
  // before the old listener stops.
  listener.Start(settings->ListenAddr, [tls = ListenerTls("RTMP", settings->Tls, false)](const std::string& addr) {
    Log("rtmp server start!");
    return BindTCP(addr, [tls](tcp::acceptor acc, Context stop) { return ServeRtmps(std::move(acc), tls, stop); });
  });
}

// The comma expression runs InstallPlugin during static initialisation. config and listener must
// stay declared above it, since config.Fields() is called right here.
[[maybe_unused]] const bool kRegistered =
    (InstallPlugin({"RTMP", PublishAndPlayPlugin, config.Fields(), [] { run(); }, [] { return config.Draft(); },
                    [](const std::vector<std::string>&) { listener.Move(config.Get()->ListenAddr); },
                    [] { listener.Stop(); }}),
     true);

}  // namespace

}  // namespace halvec::rtmp
