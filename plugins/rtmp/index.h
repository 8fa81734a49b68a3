#pragma once
// The RTMP plugin: its listener and the accept loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "halvec/base/error.h"

namespace halvec::rtmp {

namespace asio = boost::asio;

// Binds and listens on addr ("host:port", ":port", or empty for a free port on
// every interface).
std::pair<asio::ip::tcp::acceptor, Error> listenTCP(std::string_view addr);

// Logs "rtmp server start!", listens on addr and accepts connections until an
// accept fails with an error that is not temporary; returns that error (or the
// listen error). `onListen` is told the bound port (tests).
asio::awaitable<Error> ListenRtmp(std::string addr, std::function<void(unsigned short)> onListen = {});

// Accept errors that go away by themselves (out of descriptors or memory, an
// aborted connection, an interrupted call).
bool isTemporaryAcceptError(const boost::system::error_code& ec);
// The back-off after one more temporary accept error in a row: 5 ms, then
// doubling, at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds delay);
// The RTMP players' latency budget (the plugin's WriteInterval setting).
std::chrono::milliseconds PlayerWriteInterval();

// A delay as the accept line prints it: "5ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

}  // namespace halvec::rtmp
