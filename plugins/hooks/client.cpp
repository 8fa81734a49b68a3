/*
 * Parses the URL of a hook and posts JSON to it over HTTP or HTTPS, as coroutines. ParseHookURL
 * splits the URL into the parts PostJSON needs to resolve, connect and build the request. One
 * absolute deadline covers lookup, connect, handshake and exchange, so time spent in one step is
 * taken from the next. Failures come back in the answer with status 0, and a step that ran past
 * the deadline is reported as ErrHookTimeout.
 */
#include "plugins/hooks/client.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>

namespace halvec::hooks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

std::pair<HookURL, Error> ParseHookURL(std::string_view url) {
  HookURL u;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    u.TLS = true;
    rest = url.substr(8);
  } else {
    return {{}, Error::New("hook URL must begin with http:// or https://")};
  }
  if (rest.find('#') != std::string_view::npos) return {{}, Error::New("hook URL must not have a fragment")};
  // The target and host are later written into the request head, where a blank, CR or LF would
  // break its lines. The unsigned type keeps bytes from 0x80 up from comparing as negative.
  for (unsigned char c : rest) {
    if (c <= 0x20 || c == 0x7F) return {{}, Error::New("hook URL must not hold blanks or control bytes")};
  }
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return {{}, Error::New("hook URL must not hold user information")};
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, Error::New("hook URL has an unclosed [ in its host")};
    // The brackets are dropped because the resolver takes the bare address; exchange puts them
    // back for the Host header.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {{}, Error::New("hook URL has text after its host")};
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return {{}, Error::New("hook URL has no host")};
  if (port.empty() && authority.find(':') != std::string_view::npos && !authority.starts_with('['))
    return {{}, Error::New("hook URL has an empty port")};
  unsigned portNumber = 0;
  for (char c : port) {
    // The range is checked at each digit, so a long run of digits cannot overflow: "70000" passes
    // at 7000 and is refused at its fifth digit.
    if (c < '0' || c > '9' || (portNumber = portNumber * 10 + unsigned(c - '0')) > 65535)
      return {{}, Error::New("hook URL has a bad port")};
  }
  // An absent port also leaves the number at 0, so an explicit "0" is told apart by the text.
  if (!port.empty() && portNumber == 0) return {{}, Error::New("hook URL has a bad port")};
  if (target.starts_with('?')) {
    u.Target = "/" + std::string(target);
  } else {
    u.Target = std::string(target);
  }
  u.Host = std::string(host);
  u.Port = port.empty() ? (u.TLS ? "443" : "80") : std::string(port);
  // Shown leaves out the query, which Target keeps for the request.
  std::string_view path = std::string_view(u.Target).substr(0, u.Target.find('?'));
  u.Shown = std::string(u.TLS ? "https://" : "http://") + std::string(authority) + std::string(path);
  return {std::move(u), Error()};
}

namespace {

// Sends the request on an open stream and reads the answer's head.
template <typename Stream>
asio::awaitable<HookAnswer> exchange(Stream& stream, const HookURL& url, std::string body) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, url.Target, 11};
  const bool v6 = url.Host.find(':') != std::string::npos;
  const bool defaultPort = url.Port == (url.TLS ? "443" : "80");
  // Rebuilds the authority for the Host header: "::1" with port 8080 gives "[::1]:8080", while a
  // scheme's default port is left out.
  std::string host = v6 ? "[" + url.Host + "]" : url.Host;
  if (!defaultPort) host += ":" + url.Port;
  req.set(bhttp::field::host, host);
  req.set(bhttp::field::user_agent, "halvec");
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::connection, "close");
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  error_code ec;
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HookAnswer{0, Error::From(ec)};
  beast::flat_buffer buf;
  // The answer's body is never read: the status is all that is used, and the connection is not
  // reused.
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.body_limit(kMaxHookAnswerBytes);
  co_await bhttp::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HookAnswer{0, Error::From(ec)};
  // An HTTP error status is still an answer: a 500 returns as 500 with no Err, and the caller
  // judges it.
  co_return HookAnswer{parser.get().result_int(), Error()};
}

}  // namespace

// The coroutine holds url by reference and tls by pointer, so both must outlive the await. tls may
// be null for an http URL.
asio::awaitable<HookAnswer> PostJSON(const HookURL& url, std::string body,
                                     std::chrono::steady_clock::time_point deadline, asio::ssl::context* tls) {
  auto ex = co_await asio::this_coro::executor;
  // The lookup has no time-out of its own: a timer cancels it at the
  // deadline. The stream's own expiry bounds everything after it.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // Shared with the timer's handler, which can still run after this coroutine has returned;
  // cancelling the timer merely queues it.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  timer.async_wait([resolver, expired](error_code ec) {
    // Set when the timer was cancelled because the lookup finished first.
    if (ec) return;
    *expired = true;
    resolver->cancel();
  });
  error_code ec;
  auto endpoints = co_await resolver->async_resolve(url.Host, url.Port, asio::redirect_error(asio::use_awaitable, ec));
  // Tested before ec, because a cancelled lookup would otherwise surface as an aborted operation
  // instead of a time-out.
  if (*expired) co_return HookAnswer{0, ErrHookTimeout};
  timer.cancel();
  if (ec) co_return HookAnswer{0, Error::From(ec)};

  auto timedOut = [&](const error_code& e) { return e == beast::error::timeout; };
  if (!url.TLS) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return HookAnswer{0, timedOut(ec) ? ErrHookTimeout : Error::From(ec)};
    HookAnswer a = co_await exchange(stream, url, std::move(body));
    // An error seen after the deadline counts as a time-out, whatever its code. An answer that
    // arrived complete is kept even if the clock has since passed it.
    if (a.Err && std::chrono::steady_clock::now() >= deadline) a.Err = ErrHookTimeout;
    // The result lands in ec and is ignored: the answer is already in hand.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return a;
  }
  if (!tls) co_return HookAnswer{0, Error::New("https hook without TLS settings")};
  asio::ssl::stream<beast::tcp_stream> stream(ex, *tls);
  // The expiry belongs to the TCP layer beneath TLS, and there it bounds the handshake and
  // exchange too.
  beast::get_lowest_layer(stream).expires_at(deadline);
  // The name the certificate must carry, and the one the server picks its
  // certificate by.
  stream.set_verify_callback(asio::ssl::host_name_verification(url.Host));
  // Must be set before the handshake, whose first message carries the name.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.Host.c_str()))
    co_return HookAnswer{0, Error::New("hook TLS: cannot set the server name")};
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HookAnswer{0, timedOut(ec) ? ErrHookTimeout : Error::From(ec)};
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // Judged by the clock, since the TLS layer may report an expired stream under another error.
    if (std::chrono::steady_clock::now() >= deadline) co_return HookAnswer{0, ErrHookTimeout};
    co_return HookAnswer{0, Error::New("hook TLS handshake failed: " + ec.message())};
  }
  HookAnswer a = co_await exchange(stream, url, std::move(body));
  if (a.Err && std::chrono::steady_clock::now() >= deadline) a.Err = ErrHookTimeout;
  beast::get_lowest_layer(stream).close();
  co_return a;
}

}  // namespace halvec::hooks
