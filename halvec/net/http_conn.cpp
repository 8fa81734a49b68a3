#include "halvec/net/http_conn.h"

#include <charconv>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>

#include "halvec/base/logger.h"
#include "halvec/net/http_media_types.h"
#include "halvec/net/http_server.h"
#include "halvec/net/tls.h"

namespace halvec::http {

namespace bhttp = beast::http;
using boost::beast::iequals;
using boost::system::error_code;

namespace {

constexpr std::size_t kWriteBuffer = 4096;       // body bytes kept before they are sent
constexpr std::size_t kHeaderLimit = 64 * 1024;  // request head
constexpr std::size_t kBodyLimit = 1 << 20;      // request body

const auto kUseAwaitable = asio::use_awaitable;

std::string formatAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool bodyAllowedForStatus(unsigned s) { return !((s >= 100 && s <= 199) || s == 204 || s == 304); }

// Whether a comma-separated header value holds `token`.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// ---- connection ----

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Socket s, std::chrono::steady_clock::duration headTimeout)
      : socket_(std::move(s)),
        wake_(socket_.get_executor()),
        abortTimer_(socket_.get_executor()),
        headTimer_(socket_.get_executor()),
        headTimeout_(headTimeout) {}

  asio::awaitable<void> Serve(std::shared_ptr<Server> server, Handler handler);

 private:
  friend class Response;  // writes through the socket and keeps the state below

  Socket socket_;
  std::string remote_;  // the client's address, as Request::RemoteAddr gives it
  beast::flat_buffer buffer_;
  const Request* req_ = nullptr;
  bool closeAfter_ = false;  // the connection ends after this response

  // The background read: one byte, to notice a client that goes away while a
  // handler runs. A byte that does arrive belongs to the next request.
  void startWatch();
  asio::awaitable<void> stopWatch();
  bool watching_ = false;
  bool gotByte_ = false;
  bool peerGone_ = false;
  char byte_ = 0;
  asio::steady_timer wake_;

  // A delayed Abort of the current response (AbortAfter); disarmed when its
  // handler returns.
  asio::steady_timer abortTimer_;
  bool abortArmed_ = false;
  Response* resp_ = nullptr;

  // The deadline of the request head being read, and then of its body: a
  // peer that sends either slowly, or nothing at all, would otherwise hold its
  // descriptor, and the body's bytes, for ever.
  asio::steady_timer headTimer_;
  std::chrono::steady_clock::duration headTimeout_;
  bool headArmed_ = false;
  unsigned headRound_ = 0;  // tells a late expiry of an earlier deadline from this one
  void armHeadTimer(std::chrono::steady_clock::duration timeout);
  void disarmHeadTimer();
  // Reads the rest of the request's body within kHttpBodyTimeout, its bytes
  // counted in the process's bound on bodies in progress.
  asio::awaitable<error_code> readBody(bhttp::request_parser<bhttp::string_body>& parser);

  // Reads the next request; false when the connection ends instead (after
  // the answer to a malformed request, if there is one).
  asio::awaitable<bool> readRequest(Request& req);
  // Runs the handler on one request and completes its response.
  asio::awaitable<void> serveOne(Request& req, const Handler& handler);

  // The head goes out with whatever body is buffered; `final` when the
  // handler has returned, so that a buffered body can be sent with its length.
  asio::awaitable<Error> writeHead(Response& w, bool final);
  // Date, Content-Type, the framing of the body and Connection.
  void setHeaders(Response& w, bool final);
  std::string headBytes(Response& w);
  asio::awaitable<void> finish(Response& w);
};

void Conn::startWatch() {
  watching_ = true;
  socket_.async_read_some(asio::buffer(&byte_, 1), [this, self = shared_from_this()](error_code ec, std::size_t n) {
    watching_ = false;
    if (!ec && n == 1) {
      gotByte_ = true;
    } else if (ec != asio::error::operation_aborted) {
      peerGone_ = true;
      if (req_) req_->Context.Cancel();
    }
    wake_.cancel();
  });
}

asio::awaitable<void> Conn::stopWatch() {
  if (!watching_) co_return;
  error_code ec;
  socket_.cancel(ec);
  while (watching_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::redirect_error(kUseAwaitable, ec));
  }
}

void Conn::armHeadTimer(std::chrono::steady_clock::duration timeout) {
  headArmed_ = true;
  unsigned round = ++headRound_;
  headTimer_.expires_after(timeout);
  headTimer_.async_wait([this, round, self = shared_from_this()](error_code ec) {
    if (ec || !headArmed_ || round != headRound_) return;
    headArmed_ = false;
    error_code ignored;
    socket_.cancel(ignored);  // the read ends with operation_aborted, and the connection with it
  });
}

void Conn::disarmHeadTimer() {
  headArmed_ = false;
  headTimer_.cancel();
}

void Conn::setHeaders(Response& w, bool final) {
  const Request& req = *req_;
  auto& h = w.header_;
  w.bodyAllowed_ = bodyAllowedForStatus(w.status_);
  bool isHead = req.Method == "HEAD";
  if (h.find(bhttp::field::date) == h.end()) h.set(bhttp::field::date, httpDate());
  bool hasType = h.find(bhttp::field::content_type) != h.end();
  bool hasLength = h.find(bhttp::field::content_length) != h.end();
  if (!hasType && w.bodyAllowed_ && !w.buf_.empty()) h.set(bhttp::field::content_type, DetectContentType(w.buf_));

  bool wantClose = closeAfter_;
  if (!w.bodyAllowed_) {
    h.erase(bhttp::field::transfer_encoding);
    h.erase(bhttp::field::content_length);
  } else if (hasLength) {
    h.erase(bhttp::field::transfer_encoding);
  } else {
    auto te = h.find(bhttp::field::transfer_encoding);
    bool handlerChunked = te != h.end() && hasToken(te->value(), "chunked");
    if (final && !handlerChunked) {
      h.erase(bhttp::field::transfer_encoding);
      if (!(isHead && w.buf_.empty())) h.set(bhttp::field::content_length, std::to_string(w.buf_.size()));
    } else if (req.Version >= 11) {
      h.set(bhttp::field::transfer_encoding, "chunked");
      w.chunked_ = !isHead;
    } else {
      // An HTTP/1.0 client knows no chunks: the body runs to the close.
      h.erase(bhttp::field::transfer_encoding);
      wantClose = true;
    }
  }
  closeAfter_ = wantClose;
  if (wantClose) {
    h.set(bhttp::field::connection, "close");
  } else if (req.Version < 11) {
    h.set(bhttp::field::connection, "keep-alive");
  }
}

// The status line, the headers and, when the body may go with them, the
// buffered body bytes (as a chunk of their own when chunked).
std::string Conn::headBytes(Response& w) {
  auto& h = w.header_;
  std::string head;
  head.reserve(256 + w.buf_.size());
  fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", w.status_,
                 std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(w.status_))));
  for (auto const& f : h) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  head += "\r\n";
  w.headSent_ = true;
  std::string body;
  w.bodyAllowed_ = w.bodyAllowed_ && req_->Method != "HEAD";
  if (w.bodyAllowed_ && !w.buf_.empty()) {
    if (w.chunked_) {
      fmt::format_to(std::back_inserter(head), "{:x}\r\n", w.buf_.size());
      head += w.buf_;
      head += "\r\n";
    } else {
      head += w.buf_;
      w.bodySent_ += w.buf_.size();
    }
  }
  w.buf_.clear();
  return head;
}

asio::awaitable<Error> Conn::writeHead(Response& w, bool final) {
  setHeaders(w, final);
  std::string head = headBytes(w);
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(head), asio::redirect_error(kUseAwaitable, ec));
  if (ec) {
    w.failed(Error::From(ec));
    closeAfter_ = true;
  }
  co_return w.err_;
}

asio::awaitable<void> Conn::finish(Response& w) {
  if (w.hijacked_ || w.err_) {
    closeAfter_ = true;
    co_return;
  }
  if (!w.headSent_) {
    co_await writeHead(w, true);
    co_return;
  }
  if (!w.chunked_) {
    if (!w.buf_.empty()) {
      error_code ec;
      co_await asio::async_write(socket_, asio::buffer(w.buf_), asio::redirect_error(kUseAwaitable, ec));
      w.bodySent_ += w.buf_.size();
      w.buf_.clear();
      if (ec) closeAfter_ = true;
    }
    // A body of declared length may be short; only a close tells the client.
    // One written out in full (media written from where it lies) keeps the
    // connection for the next request.
    if (auto len = w.header_.find(bhttp::field::content_length); w.bodyAllowed_ && len != w.header_.end()) {
      std::uint64_t declared = 0;
      const auto v = len->value();
      auto [end, parseErr] = std::from_chars(v.data(), v.data() + v.size(), declared);
      if (w.err_ || parseErr != std::errc() || end != v.data() + v.size() || declared != w.bodySent_)
        closeAfter_ = true;
    }
    co_return;
  }
  std::string tail;
  if (!w.buf_.empty()) {
    fmt::format_to(std::back_inserter(tail), "{:x}\r\n", w.buf_.size());
    tail += w.buf_;
    tail += "\r\n";
    w.buf_.clear();
  }
  tail += "0\r\n\r\n";
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(tail), asio::redirect_error(kUseAwaitable, ec));
  if (ec) closeAfter_ = true;
}

namespace {

asio::awaitable<void> writeRaw(Socket& s, std::string_view text) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(text.data(), text.size()), asio::redirect_error(kUseAwaitable, ec));
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";

// The answer to a request the parser refused; none when the client went away
// before or instead of sending one.
std::string_view rejection(const error_code& ec, bool gotSome) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || !gotSome) {
    return {};
  }
  if (ec == bhttp::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  }
  if (ec == bhttp::error::body_limit) {
    return "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
  }
  if (ec == asio::error::no_buffer_space) {
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n503 Service Unavailable";
  }
  return kBadRequest;
}

// Whether the request's Transfer-Encoding is one the server can frame: none,
// or exactly "chunked" in a single field. Any other coding, and any list
// ("chunked, gzip"), leaves the body's length unknown (RFC 9112 6.1).
bool transferEncodingAcceptable(const bhttp::fields& h) {
  auto [first, last] = h.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  std::string_view v = first->value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return iequals(v, "chunked");
}

// Splits the target into decoded path and raw query; false if it is no origin-form target.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return Unescape(rawPath, path);
}

// Body bytes that requests of every connection hold while they arrive. A
// relaxed counter is enough: the bound guards against exhaustion.
std::atomic<std::size_t> gBodyBytes{0};
std::atomic<std::size_t> gBodyLimit{kMaxProcessHttpBodyBytes};
std::atomic<std::chrono::steady_clock::duration::rep> gBodyTimeout{
    std::chrono::steady_clock::duration(kHttpBodyTimeout).count()};

// One request's share of gBodyBytes, given back when the body is complete
// or the request fails.
class BodyShare {
 public:
  BodyShare() = default;
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { gBodyBytes.fetch_sub(held_, std::memory_order_relaxed); }
  // Holds `bytes` in all (never less than before); false when that would pass the bound.
  bool Hold(std::size_t bytes) {
    if (bytes <= held_) return true;
    const std::size_t more = bytes - held_;
    if (gBodyBytes.fetch_add(more, std::memory_order_relaxed) + more > gBodyLimit.load(std::memory_order_relaxed)) {
      gBodyBytes.fetch_sub(more, std::memory_order_relaxed);
      return false;
    }
    held_ = bytes;
    return true;
  }

 private:
  std::size_t held_ = 0;
};

}  // namespace

std::size_t BodyBytesInProgress() { return gBodyBytes.load(std::memory_order_relaxed); }
void SetBodyBytesLimit(std::size_t limit) { gBodyLimit.store(limit, std::memory_order_relaxed); }
void SetBodyTimeout(std::chrono::steady_clock::duration timeout) {
  gBodyTimeout.store(timeout.count(), std::memory_order_relaxed);
}

asio::awaitable<error_code> Conn::readBody(bhttp::request_parser<bhttp::string_body>& parser) {
  BodyShare share;
  // A declared length is reserved by the body up front; a chunked body grows.
  const std::size_t declared = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : 0;
  if (!share.Hold(declared)) co_return asio::error::no_buffer_space;
  error_code ec;
  armHeadTimer(std::chrono::steady_clock::duration(gBodyTimeout.load(std::memory_order_relaxed)));
  while (!ec && !parser.is_done()) {
    co_await bhttp::async_read_some(socket_, buffer_, parser, asio::redirect_error(kUseAwaitable, ec));
    if (!ec && !share.Hold(std::max(declared, parser.get().body().size() + buffer_.size()))) {
      ec = asio::error::no_buffer_space;
    }
  }
  disarmHeadTimer();
  co_return ec;
}

asio::awaitable<bool> Conn::readRequest(Request& req) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  if (gotByte_) {
    // The byte the background read took starts the next request.
    auto mb = buffer_.prepare(1);
    *static_cast<char*>(mb.data()) = byte_;
    buffer_.commit(1);
    gotByte_ = false;
  }
  error_code ec;
  armHeadTimer(headTimeout_);
  co_await bhttp::async_read_header(socket_, buffer_, parser, asio::redirect_error(kUseAwaitable, ec));
  disarmHeadTimer();
  if (!ec && !transferEncodingAcceptable(parser.get().base())) {
    co_await writeRaw(socket_, kBadRequest);
    co_return false;
  }
  if (!ec && !parser.is_done()) ec = co_await readBody(parser);
  if (ec) {
    std::string_view answer = rejection(ec, parser.got_some());
    if (!answer.empty()) co_await writeRaw(socket_, answer);
    co_return false;
  }
  auto msg = parser.release();
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  req.Version = msg.version() >= 11 ? 11 : 10;
  req.RemoteAddr = remote_;
  req.Body = std::move(msg.body());
  if (!splitTarget(req.Target, req.Path, req.RawQuery)) {
    co_await writeRaw(socket_, kBadRequest);
    co_return false;
  }
  closeAfter_ = !msg.keep_alive();
  req.Header = std::move(msg.base());
  req.Context = Context::Background().WithCancel();
  co_return true;
}

asio::awaitable<void> Conn::serveOne(Request& req, const Handler& handler) {
  req_ = &req;
  Response w(*this);
  resp_ = &w;
  startWatch();
  try {
    co_await handler(w, req);
  } catch (const std::exception& e) {
    Log("http: panic serving {}: {}", remote_, e.what());
    closeAfter_ = true;
    w.hijacked_ = true;  // nothing sane can be sent after a failed handler
  }
  abortArmed_ = false;
  abortTimer_.cancel();
  co_await stopWatch();
  if (!w.hijacked_ && peerGone_) closeAfter_ = true;
  co_await finish(w);
  req.Context.Cancel();
  req_ = nullptr;
  resp_ = nullptr;
}

asio::awaitable<void> Conn::Serve(std::shared_ptr<Server> server, Handler handler) {
  error_code ec;
  auto ep = net::PeerOf(socket_.native_handle());  // the TLS client's, behind a relay
  remote_ = ep ? formatAddr(*ep) : std::string();
  for (;;) {
    Request req;
    if (!co_await readRequest(req)) break;
    co_await serveOne(req, handler);
    if (closeAfter_ || peerGone_) break;
  }
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
  (void)server;
}

void ServeConnection(Socket s, std::shared_ptr<Server> server, Handler handler, OpenConn open) {
  auto ex = s.get_executor();
  auto c = std::make_shared<Conn>(std::move(s), server->HeadTimeout());
  asio::co_spawn(
      ex,
      [c, server = std::move(server), h = std::move(handler), open = std::move(open)]() -> asio::awaitable<void> {
        co_await c->Serve(server, h);
      },
      asio::detached);
}

// ---- response ----

Socket& Response::RawSocket() { return conn_.socket_; }

void Response::WriteHeader(unsigned status) {
  if (!headSent_) status_ = status;
}

asio::awaitable<Error> Response::Write(std::string_view bytes) {
  if (err_) co_return err_;
  if (hijacked_) co_return ErrHijacked;
  if (!bodyAllowedForStatus(status_)) co_return ErrBodyNotAllowed;
  if (conn_.req_ && conn_.req_->Method == "HEAD") co_return Error();
  buf_.append(bytes.data(), bytes.size());
  if (buf_.size() >= kWriteBuffer) co_return co_await Flush();
  co_return Error();
}

asio::awaitable<Error> Response::Flush() {
  if (err_) co_return err_;
  if (hijacked_) co_return ErrHijacked;
  if (!headSent_) co_return co_await conn_.writeHead(*this, false);
  if (buf_.empty()) co_return Error();
  std::string out;
  if (chunked_) {
    out = fmt::format("{:x}\r\n", buf_.size());
    out += buf_;
    out += "\r\n";
  } else {
    out.swap(buf_);
    bodySent_ += out.size();
  }
  buf_.clear();
  error_code ec;
  co_await asio::async_write(conn_.socket_, asio::buffer(out), asio::redirect_error(kUseAwaitable, ec));
  if (ec) failed(Error::From(ec));
  co_return err_;
}

void Response::Abort() {
  failed(ErrAborted);
  error_code ec;
  conn_.socket_.cancel(ec);
  conn_.socket_.shutdown(tcp::socket::shutdown_both, ec);
}

void Response::AbortAfter(std::chrono::milliseconds grace) {
  conn_.abortArmed_ = true;
  conn_.abortTimer_.expires_after(grace);
  conn_.abortTimer_.async_wait([c = conn_.shared_from_this()](error_code ec) {
    if (ec || !c->abortArmed_ || !c->resp_) return;
    c->abortArmed_ = false;
    c->resp_->Abort();
  });
}

bool Response::StartChunk(std::span<asio::const_buffer> framed, Error& err) {
  if (err_ || !headSent_ || hijacked_ || !bodyAllowed_) {
    err = err_ ? err_ : hijacked_ ? ErrHijacked : ErrBodyNotAllowed;
    return true;
  }
  err = Error();
  static constexpr char kCrlf[2] = {'\r', '\n'};
  std::size_t n = 0;
  for (std::size_t i = 1; i + 1 < framed.size(); ++i) n += framed[i].size();
  if (n == 0) return true;  // a zero-length chunk would end the body
  if (chunked_) {
    framed.front() = asio::const_buffer(chunkHead_, formatChunkHead(n));
    framed.back() = asio::const_buffer(kCrlf, 2);
  } else {
    framed.front() = framed.back() = asio::const_buffer();
    bodySent_ += n;
  }
  boost::system::error_code ec;
  if (!writer_.Start(RawSocket(), framed, ec)) return false;
  if (ec) failed(Error::From(ec));
  err = ec ? err_ : Error();
  return true;
}

std::size_t Response::formatChunkHead(std::size_t n) {
  auto r = fmt::format_to_n(chunkHead_, sizeof chunkHead_ - 2, "{:x}", n);
  char* p = r.out;
  *p++ = '\r';
  *p++ = '\n';
  return static_cast<std::size_t>(p - chunkHead_);
}

asio::awaitable<Socket*> Response::Hijack(std::string* pending) {
  co_await conn_.stopWatch();
  hijacked_ = true;
  if (pending) {
    pending->clear();
    auto d = conn_.buffer_.data();
    pending->assign(static_cast<const char*>(d.data()), d.size());
    if (conn_.gotByte_) pending->push_back(conn_.byte_);
  }
  conn_.buffer_.consume(conn_.buffer_.size());
  conn_.gotByte_ = false;
  co_return &conn_.socket_;
}

asio::awaitable<Error> Reply(Response& w, unsigned status, std::string_view body, std::string_view contentType) {
  if (!contentType.empty()) w.Set("Content-Type", contentType);
  w.WriteHeader(status);
  if (!body.empty()) co_return co_await w.Write(body);
  co_return Error();
}

}  // namespace halvec::http
