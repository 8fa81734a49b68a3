#pragma once
// The RTMP plugin: its listener and the accept loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "halvec/base/context.h"
#include "halvec/base/error.h"

namespace halvec::net {
class TlsServerContext;
}

namespace halvec::rtmp {

namespace asio = boost::asio;

// Logs "rtmp server start!", listens on addr and accepts connections until an
// accept fails with an error that is not temporary; returns that error (or the
// listen error). `onListen` is told the bound port (tests).
asio::awaitable<Error> ListenRtmp(std::string addr, std::function<void(unsigned short)> onListen = {});
// The same listener speaking TLS only (rtmps), with the certificate tls holds.
asio::awaitable<Error> ListenRtmps(std::string addr, std::function<void(unsigned short)> onListen,
                                   std::shared_ptr<net::TlsServerContext> tls);

// Accepts on acc (bound already) until stop is done (empty: the server's
// stop), which returns no error, or an accept fails for good.
asio::awaitable<Error> ServeRtmps(asio::ip::tcp::acceptor acc, std::shared_ptr<net::TlsServerContext> tls,
                                  Context stop);

// The RTMP players' latency budget (the plugin's WriteInterval setting).
std::chrono::milliseconds PlayerWriteInterval();

// A delay as the accept back-off line prints it: "5ms", "1s".
std::string FormatDelay(std::chrono::milliseconds delay);

}  // namespace halvec::rtmp
