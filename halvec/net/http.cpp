/*
 * Serves HTTP/1.0 and 1.1 with coroutines: a listener accepts connections in bursts, and each
 * connection loops over reading a request, running a handler and finishing the response. While a
 * handler runs, a one-byte background read notices a client that leaves and cancels the request's
 * context; it must be stopped before the next request is read or the socket is handed over.
 * Response bytes collect in a buffer, and the framing (length, chunks or close) is settled when
 * the head is written. A process-wide route table, guarded by a mutex, can act as the handler.
 */
#include "halvec/net/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "halvec/base/logger.h"
#include "halvec/net/io.h"

namespace halvec::http {

namespace bhttp = beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kWriteBuffer = 4096;       // body bytes kept before they are sent
constexpr std::size_t kHeaderLimit = 64 * 1024;  // request head
constexpr std::size_t kBodyLimit = 1 << 20;      // request body

const auto tok = asio::use_awaitable;

std::string formatAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  // A dual-stack listener reports IPv4 clients as v4-mapped IPv6 addresses; unwrapping them gives
  // the plain dotted form without brackets.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's struct, where gmtime would share one static result between
  // threads.
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Informational replies, 204 and 304 carry no body. Write refuses bytes for them and writeHead
// drops their length and transfer headers, so both must ask the same question.
bool bodyAllowedForStatus(unsigned s) { return !((s >= 100 && s <= 199) || s == 204 || s == 304); }

// Folds ASCII letters only and ignores the locale, which is what header tokens, HTML tags and file
// extensions need.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a comma-separated header value holds `token`.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // Without a comma, find gives npos and substr takes the whole rest. Elements are compared
    // whole after trimming, so "gzip, Chunked" holds "chunked" but "chunkedx" does not.
    auto part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Gives -1 for a character that is no hex digit, which Unescape takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- connection ----

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Both timers take the executor from the member socket_, not from s, which has been moved from
  // by then. Sharing the socket's executor keeps their handlers in step with the connection's
  // coroutine.
  explicit Conn(Socket s) : socket_(std::move(s)), wake_(socket_.get_executor()), abortTimer_(socket_.get_executor()) {}

  asio::awaitable<void> Serve(std::shared_ptr<Server> server, Handler handler);

  Socket socket_;
  beast::flat_buffer buffer_;
  // Points into the frame of Serve while a request is being handled and is null between requests,
  // so the watch handler checks it first.
  const Request* req_ = nullptr;
  bool closeAfter_ = false;  // the connection ends after this response

  // The background read: one byte, to notice a client that goes away while a
  // handler runs. A byte that does arrive belongs to the next request.
  void startWatch();
  asio::awaitable<void> stopWatch();
  // True from the start of the background read until its handler has run; byte_ belongs to that
  // read for as long.
  bool watching_ = false;
  bool gotByte_ = false;
  // Once set it stays set, and Serve ends the connection after the current request.
  bool peerGone_ = false;
  char byte_ = 0;
  // Used as a signal, not a clock: stopWatch waits on it without a deadline and the read's handler
  // wakes it by cancelling.
  asio::steady_timer wake_;

  // A delayed Abort of the current response (AbortAfter); disarmed when its
  // handler returns.
  asio::steady_timer abortTimer_;
  bool abortArmed_ = false;
  // The response now being built, a local of Serve; null once it is finished, so a late abort
  // finds nothing to act on.
  Response* resp_ = nullptr;

  asio::awaitable<Error> writeHead(Response& w, bool final);
  asio::awaitable<void> finish(Response& w);
};

void Conn::startWatch() {
  watching_ = true;
  // The captured self keeps the connection, and with it byte_, alive until the read completes,
  // even if Serve has already ended.
  socket_.async_read_some(asio::buffer(&byte_, 1), [this, self = shared_from_this()](error_code ec, std::size_t n) {
    watching_ = false;
    if (!ec && n == 1) {
      gotByte_ = true;
    } else if (ec != asio::error::operation_aborted) {
      peerGone_ = true;
      // Lets a handler that waits on the request's context give up instead of producing output for
      // a client that has left.
      if (req_) req_->Context.Cancel();
    }
    wake_.cancel();
  });
}

asio::awaitable<void> Conn::stopWatch() {
  if (!watching_) co_return;
  error_code ec;
  // The cancel only asks. The read may already have finished with a byte, and its handler runs
  // later in either case, so the loop below waits for watching_ to drop.
  socket_.cancel(ec);
  while (watching_) {
    // The expiry is set anew on each pass because an earlier cancel does not carry over to a later
    // wait. Checking the flag again guards against waking before the read's handler has run.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::redirect_error(tok, ec));
  }
}

// Settles the framing, sends the head and whatever body is buffered in one write, and returns the
// response's error. With final true the handler has returned, so buf_ holds the whole body and its
// length is known; with false more may follow.
asio::awaitable<Error> Conn::writeHead(Response& w, bool final) {
  const Request& req = *req_;
  auto& h = w.header_;
  w.bodyAllowed_ = bodyAllowedForStatus(w.status_);
  bool isHead = req.Method == "HEAD";
  if (h.find(bhttp::field::date) == h.end()) h.set(bhttp::field::date, httpDate());
  bool hasType = h.find(bhttp::field::content_type) != h.end();
  bool hasLength = h.find(bhttp::field::content_length) != h.end();
  // The type is guessed from the bytes buffered so far, which is why this must come before buf_ is
  // sent and cleared.
  if (!hasType && w.bodyAllowed_ && !w.buf_.empty()) h.set(bhttp::field::content_type, DetectContentType(w.buf_));

  bool wantClose = closeAfter_;
  if (!w.bodyAllowed_) {
    h.erase(bhttp::field::transfer_encoding);
    h.erase(bhttp::field::content_length);
  } else if (hasLength) {
    // A length declared by the handler wins over chunking; the two headers must not appear
    // together.
    h.erase(bhttp::field::transfer_encoding);
  } else {
    auto te = h.find(bhttp::field::transfer_encoding);
    bool handlerChunked = te != h.end() && hasToken(te->value(), "chunked");
    if (final && !handlerChunked) {
      h.erase(bhttp::field::transfer_encoding);
      // Write drops the bytes of a HEAD response, so an empty buffer there says nothing about the
      // real length, and a Content-Length of 0 would be a false statement.
      if (!(isHead && w.buf_.empty())) h.set(bhttp::field::content_length, std::to_string(w.buf_.size()));
    } else if (req.Version >= 11) {
      h.set(bhttp::field::transfer_encoding, "chunked");
      // A HEAD response announces chunks as a GET would, but sends none; leaving chunked_ false
      // also stops finish from writing the closing chunk.
      w.chunked_ = !isHead;
    } else {
      // An HTTP/1.0 client knows no chunks: the body runs to the close.
      h.erase(bhttp::field::transfer_encoding);
      wantClose = true;
    }
  }
  // Stored before the write so that Serve closes the connection exactly when the head announced
  // it.
  closeAfter_ = wantClose;
  if (wantClose) {
    h.set(bhttp::field::connection, "close");
  } else if (req.Version < 11) {
    // Version 1.0 closes by default, so a connection that stays open has to say so.
    h.set(bhttp::field::connection, "keep-alive");
  }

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
  // Narrowed for HEAD only now, because the header choices above depend on what the status allows,
  // not on the method.
  w.bodyAllowed_ = w.bodyAllowed_ && !isHead;
  if (w.bodyAllowed_ && !w.buf_.empty()) {
    if (w.chunked_) {
      // Chunk sizes are hexadecimal: 26 buffered bytes go out as "1a", CRLF, the bytes, CRLF.
      fmt::format_to(std::back_inserter(head), "{:x}\r\n", w.buf_.size());
      head += w.buf_;
      head += "\r\n";
    } else {
      head += w.buf_;
    }
  }
  w.buf_.clear();
  error_code ec;
  // head lives in this coroutine's frame, so the buffer stays valid while the write is suspended.
  co_await asio::async_write(socket_, asio::buffer(head), asio::redirect_error(tok, ec));
  if (ec) {
    w.failed(Error::From(ec));
    closeAfter_ = true;
  }
  co_return w.err_;
}

// Completes the response after its handler has returned, and decides whether the connection can
// carry another request. It expects the background read to have been stopped.
asio::awaitable<void> Conn::finish(Response& w) {
  // After a hijack the socket is no longer ours to write to, and after an error the client may
  // hold half a response; neither leaves a stream that another response could follow.
  if (w.hijacked_ || w.err_) {
    closeAfter_ = true;
    co_return;
  }
  if (!w.headSent_) {
    // Nothing has been sent yet, so a short response leaves in a single write with an exact
    // Content-Length.
    co_await writeHead(w, true);
    co_return;
  }
  if (!w.chunked_) {
    if (!w.buf_.empty()) {
      error_code ec;
      co_await asio::async_write(socket_, asio::buffer(w.buf_), asio::redirect_error(tok, ec));
      w.buf_.clear();
      if (ec) closeAfter_ = true;
    }
    // A body of declared length may be short; only a close tells the client.
    if (w.bodyAllowed_ && w.header_.find(bhttp::field::content_length) != w.header_.end()) closeAfter_ = true;
    co_return;
  }
  std::string tail;
  if (!w.buf_.empty()) {
    fmt::format_to(std::back_inserter(tail), "{:x}\r\n", w.buf_.size());
    tail += w.buf_;
    tail += "\r\n";
    w.buf_.clear();
  }
  // The zero-length chunk ends the body. It travels with the last data, which saves a write.
  tail += "0\r\n\r\n";
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(tail), asio::redirect_error(tok, ec));
  if (ec) closeAfter_ = true;
}

namespace {

// Write errors are dropped because each caller ends the connection right after this reply.
asio::awaitable<void> writeRaw(Socket& s, std::string_view text) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(text.data(), text.size()), asio::redirect_error(tok, ec));
}

// Splits the target into decoded path and raw query; false if it is no origin-form target.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  // Targets that do not start with a slash, such as "*" or a full URL, fail here, and Serve
  // answers them with 400.
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  // The split comes before decoding, so an escaped question mark stays part of the path:
  // "/a%3Fb?x=1" gives path "/a?b" and query "x=1". The query stays encoded for Query to decode
  // pair by pair.
  std::string_view rawPath = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return Unescape(rawPath, path);
}

}  // namespace

// Runs the connection from first request to close, one request at a time. The server pointer is
// held in the frame, which keeps the server alive for as long as the connection is served.
asio::awaitable<void> Conn::Serve(std::shared_ptr<Server> server, Handler handler) {
  error_code ec;
  std::string remote;
  {
    auto ep = socket_.remote_endpoint(ec);
    remote = ec ? std::string() : formatAddr(ep);
  }
  for (;;) {
    // A parser reads a single message, so each request needs a new one; bytes read beyond that
    // message stay in buffer_ for the next round.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    if (gotByte_) {
      // The byte the background read took starts the next request.
      auto mb = buffer_.prepare(1);
      *static_cast<char*>(mb.data()) = byte_;
      // The byte goes behind whatever buffer_ already holds, since those bytes came off the socket
      // earlier.
      buffer_.commit(1);
      gotByte_ = false;
    }
    co_await bhttp::async_read(socket_, buffer_, parser, asio::redirect_error(tok, ec));
    if (ec) {
      // An error reply is sent only when part of a request arrived and the client still seems to
      // be there. A connection that ends quietly between requests is the normal end.
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset && parser.got_some()) {
        if (ec == bhttp::error::header_limit) {
          co_await writeRaw(socket_,
                            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
        } else if (ec == bhttp::error::body_limit) {
          co_await writeRaw(socket_,
                            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large");
        } else {
          co_await writeRaw(socket_,
                            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                            "close\r\n\r\n400 Bad Request");
        }
      }
      break;
    }
    auto msg = parser.release();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    // Reduced to 10 or 11, so later code needs only one comparison to tell the two apart.
    req.Version = msg.version() >= 11 ? 11 : 10;
    req.RemoteAddr = remote;
    req.Body = std::move(msg.body());
    if (!splitTarget(req.Target, req.Path, req.RawQuery)) {
      co_await writeRaw(socket_,
                        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                        "close\r\n\r\n400 Bad Request");
      break;
    }
    // Has to be read before the next line but one moves the header fields out of msg, since the
    // Connection field is among them.
    closeAfter_ = !msg.keep_alive();
    req.Header = std::move(msg.base());
    req.Context = Context::Background().WithCancel();
    req_ = &req;

    Response w(*this);
    resp_ = &w;
    // Started only after req_ is set, because the read's handler cancels the context through it.
    startWatch();
    try {
      co_await handler(w, req);
    } catch (const std::exception& e) {
      Log("http: panic serving {}: {}", remote, e.what());
      // finish also closes for a hijacked response and writes nothing, so the client sees the
      // connection end.
      closeAfter_ = true;
      w.hijacked_ = true;  // nothing sane can be sent after a failed handler
    }
    // Cancelling does not stop a timer handler that is already queued with success; the cleared
    // flag makes such a handler do nothing.
    abortArmed_ = false;
    abortTimer_.cancel();
    // The background read must be over before the next request is read, or it would steal that
    // request's first byte.
    co_await stopWatch();
    if (!w.hijacked_ && peerGone_) closeAfter_ = true;
    co_await finish(w);
    // Ends the context on the normal path too, so work still tied to the request learns that it is
    // over.
    req.Context.Cancel();
    req_ = nullptr;
    resp_ = nullptr;
    if (closeAfter_ || peerGone_) break;
  }
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
  (void)server;
}

// ---- response ----

Socket& Response::RawSocket() { return conn_.socket_; }

// The last call before the head is sent decides; later calls are ignored, as the status line is
// already out.
void Response::WriteHeader(unsigned status) {
  if (!headSent_) status_ = status;
}

// Only collects bytes until 4096 are held and then flushes, so success means accepted, not sent. A
// write error can therefore surface in a later call.
asio::awaitable<Error> Response::Write(std::string_view bytes) {
  if (err_) co_return err_;
  if (hijacked_) co_return ErrHijacked;
  if (!bodyAllowedForStatus(status_)) co_return ErrBodyNotAllowed;
  // The bytes are dropped and success is reported, so a handler written for GET serves HEAD
  // unchanged.
  if (conn_.req_ && conn_.req_->Method == "HEAD") co_return Error();
  buf_.append(bytes.data(), bytes.size());
  if (buf_.size() >= kWriteBuffer) co_return co_await Flush();
  co_return Error();
}

asio::awaitable<Error> Response::Flush() {
  if (err_) co_return err_;
  if (hijacked_) co_return ErrHijacked;
  // The first flush sends the head with more body still possible, so without a declared length the
  // body is chunked for HTTP/1.1 and runs to the close for 1.0.
  if (!headSent_) co_return co_await conn_.writeHead(*this, false);
  // An empty buffer must not be written as a chunk, because a chunk of size zero ends the body.
  if (buf_.empty()) co_return Error();
  std::string out;
  if (chunked_) {
    out = fmt::format("{:x}\r\n", buf_.size());
    out += buf_;
    out += "\r\n";
  } else {
    out.swap(buf_);
  }
  buf_.clear();
  error_code ec;
  co_await asio::async_write(conn_.socket_, asio::buffer(out), asio::redirect_error(tok, ec));
  if (ec) failed(Error::From(ec));
  co_return err_;
}

// Records the error first, so that later writes return it, then wakes pending socket operations
// and shuts both directions down. The descriptor itself is left for Serve to close.
void Response::Abort() {
  failed(ErrAborted);
  error_code ec;
  conn_.socket_.cancel(ec);
  conn_.socket_.shutdown(tcp::socket::shutdown_both, ec);
}

void Response::AbortAfter(std::chrono::milliseconds grace) {
  conn_.abortArmed_ = true;
  // Setting a new expiry cancels an earlier wait, so a second call replaces the first delay.
  conn_.abortTimer_.expires_after(grace);
  // Holds the connection rather than this response, which lives in the frame of Serve and may be
  // gone when the timer fires; resp_ tells whether there still is one.
  conn_.abortTimer_.async_wait([c = conn_.shared_from_this()](error_code ec) {
    if (ec || !c->abortArmed_ || !c->resp_) return;
    c->abortArmed_ = false;
    c->resp_->Abort();
  });
}

// Writes one chunk straight from the caller's buffers. The first and last entries of framed are
// slots for the chunk head and the final CRLF, with the payload between them. Returns true when
// the write has ended, with err its result; false means writer_ holds the rest, so framed and the
// payload must stay alive until that is written.
bool Response::StartChunk(std::span<asio::const_buffer> framed, Error& err) {
  if (err_ || !headSent_ || hijacked_ || !bodyAllowed_) {
    err = err_ ? err_ : hijacked_ ? ErrHijacked : ErrBodyNotAllowed;
    return true;
  }
  err = Error();
  // Static, as chunkHead_ is a member: the list points at both, and a write that has to wait
  // outlives this call.
  static constexpr char crlf[2] = {'\r', '\n'};
  std::size_t n = 0;
  // Sums the payload alone. Four entries with payloads of 10 and 16 bytes give n = 26, the head
  // "1a" with its CRLF, and 32 bytes on the wire.
  for (std::size_t i = 1; i + 1 < framed.size(); ++i) n += framed[i].size();
  if (n == 0) return true;  // a zero-length chunk would end the body
  if (chunked_) {
    framed.front() = asio::const_buffer(chunkHead_, formatChunkHead(n));
    framed.back() = asio::const_buffer(crlf, 2);
  } else {
    // Without chunking the two slots are emptied, so anything left in them from an earlier use is
    // not sent.
    framed.front() = framed.back() = asio::const_buffer();
  }
  boost::system::error_code ec;
  if (!writer_.Start(RawSocket(), framed, ec)) return false;
  if (ec) failed(Error::From(ec));
  err = ec ? err_ : Error();
  return true;
}

std::size_t Response::formatChunkHead(std::size_t n) {
  // Two bytes are kept back for the CRLF. For n = 26 the digits take two bytes and the returned
  // length is 4.
  auto r = fmt::format_to_n(chunkHead_, sizeof chunkHead_ - 2, "{:x}", n);
  char* p = r.out;
  *p++ = '\r';
  *p++ = '\n';
  return static_cast<std::size_t>(p - chunkHead_);
}

// Hands the raw socket to the handler, together with the bytes already read past the request.
// Serve still closes the socket once the handler returns.
asio::awaitable<Socket*> Response::Hijack(std::string* pending) {
  // Must come first: until the background read has settled, it could take a byte that belongs to
  // the new protocol.
  co_await conn_.stopWatch();
  hijacked_ = true;
  if (pending) {
    pending->clear();
    auto d = conn_.buffer_.data();
    pending->assign(static_cast<const char*>(d.data()), d.size());
    // The watched byte was read after everything in buffer_, so it goes last.
    if (conn_.gotByte_) pending->push_back(conn_.byte_);
  }
  conn_.buffer_.consume(conn_.buffer_.size());
  conn_.gotByte_ = false;
  co_return &conn_.socket_;
}

// ---- request ----

std::string Request::Query(std::string_view key) const {
  // Returns the first value of key that decodes, so "a=1&b=x+y" gives "x y" for "b". Pairs with a
  // malformed key or value are passed over, and a later duplicate may still match. A missing key
  // and an empty value both give an empty string; HasQuery tells them apart.
  std::string_view q = RawQuery;
  std::string k, v;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view rk = part.substr(0, eq);
    std::string_view rv = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!Unescape(rk, k, true) || k != key) continue;
    if (!Unescape(rv, v, true)) continue;
    return v;
  }
  return std::string();
}

// Only the key is decoded, so "b", "b=" and a "b" with a malformed value all count as present.
bool Request::HasQuery(std::string_view key) const {
  std::string_view q = RawQuery;
  std::string k;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = part.find('=');
    if (!part.empty() && Unescape(part.substr(0, eq), k, true) && k == key) return true;
  }
  return false;
}

bhttp::request<bhttp::empty_body> Request::Head() const {
  bhttp::request<bhttp::empty_body> r;
  r.method_string(Method);
  r.target(Target);
  r.version(Version);
  // insert adds a field where set would replace it, so repeated headers survive the copy.
  for (auto const& f : Header) r.insert(f.name_string(), f.value());
  return r;
}

// ---- server ----

namespace {

// Splits "host:port" ("[v6]:port" too); false if there is no port separator.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port: "[v6]:80"
  // gives host "v6" and port "80".
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  // A colon left in the host means an IPv6 address without brackets, where the last colon need not
  // be the port separator.
  return host.find(':') == std::string::npos;
}

// Failures that can pass while the listener stays usable: shortage of descriptors or memory, and
// clients that left before they were accepted. acceptLoop waits and retries on these and gives up
// on others.
bool isTemporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::connection_reset || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

}  // namespace

// Resolves the address, then opens, binds and listens, without accepting yet. An empty address
// means port 80 on all interfaces.
Error Server::Listen(std::string_view addrIn) {
  std::string addr = addrIn.empty() ? std::string(":80") : std::string(addrIn);
  std::string host, port;
  if (!splitHostPort(addr, host, port)) {
    return Error::New(fmt::format("listen tcp: address {}: missing port in address", addr));
  }
  // Port 0 lets the system choose a free port, which Port reports afterwards.
  if (port.empty()) port = "0";
  error_code ec;
  tcp::endpoint ep;
  tcp::resolver resolver(IoContext());
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  // Without a host IPv6 is tried first, because one such socket can take IPv4 clients as well.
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
  auto acc = std::make_shared<tcp::acceptor>(NewStrand());
  acc->open(ep.protocol(), ec);
  // The v6 wildcard can resolve on a machine whose kernel offers no IPv6 sockets; the same port is
  // then opened on IPv4.
  if (ec && host.empty() && ep.protocol() == tcp::v6()) {
    ep = tcp::endpoint(tcp::v4(), ep.port());
    acc->open(ep.protocol(), ec);
  }
  if (ec) return Error::New(fmt::format("listen tcp {}: socket: {}", addr, ec.message()));
  // Has to be set before bind. The errors of these two options are overwritten by the result of
  // bind, so failing to set them does not stop the server.
  if (ep.protocol() == tcp::v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
  acc->non_blocking(true, ec);  // for the accepts without waiting after each wake-up
  // Stored only after every step has succeeded, so after a failed first Listen, Port gives 0 and
  // Start and Close do nothing.
  acceptor_ = std::move(acc);
  return Error();
}

std::uint16_t Server::Port() const {
  if (!acceptor_) return 0;
  error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start(FailFunc onFail) {
  if (!acceptor_) return;
  asio::co_spawn(acceptor_->get_executor(), acceptLoop(std::move(onFail)), asio::detached);
}

void Server::Close() {
  if (!acceptor_) return;
  auto acc = acceptor_;
  // The close runs on the acceptor's executor, where the accept loop uses it, because an Asio
  // acceptor must not be used from two threads at once. The copied pointer keeps it alive until
  // then.
  asio::post(acc->get_executor(), [acc] {
    error_code ec;
    acc->close(ec);
  });
}

namespace {
// Connections taken at once after an accept, at most.
constexpr int kAcceptBurst = 256;
}  // namespace

// Accepts until the listener is closed or fails for good, and starts a coroutine of its own for
// each connection, so a slow client does not hold up the accepts.
asio::awaitable<void> Server::acceptLoop(FailFunc onFail) {
  // Keeps the server alive while the loop runs, as the callers of Start need not hold on to it.
  auto self = shared_from_this();
  auto acc = acceptor_;
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff(acc->get_executor());
  for (;;) {
    error_code ec;
    // Each connection gets an executor of its own, so connections do not wait on one another's
    // handlers.
    Socket s(NewStrand());
    co_await acc->async_accept(s, asio::redirect_error(tok, ec));
    if (ec) {
      if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
      if (isTemporary(ec)) {
        // Consecutive failures wait 5, 10, 20 and so on up to 640 ms, then 1 s each time. Without
        // the pause, a lack of descriptors would make this loop spin, since the waiting connection
        // keeps the listener ready.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        Log("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
        backoff.expires_after(delay);
        co_await backoff.async_wait(asio::redirect_error(tok, ec));
        continue;
      }
      if (onFail) onFail(Error::New(fmt::format("accept tcp: {}", ec.message())));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    auto serve = [&](Socket&& sock) {
      // Responses are often streams of small writes that must not wait for each other.
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Conn>(std::move(sock));
      auto ex = c->socket_.get_executor();
      // The captures live in the lambda object, which co_spawn keeps until the coroutine ends;
      // they hold the connection, the server and a copy of the handler.
      asio::co_spawn(
          ex, [c, self, h = handler_]() -> asio::awaitable<void> { co_await c->Serve(self, h); }, asio::detached);
    };
    serve(std::move(s));
    // Connections that queued up meanwhile are taken now: one accept per turn
    // of the event loop would admit a busy server's new clients one per pass
    // over all the others. An error here shows again at the next async_accept.
    for (int i = 0; i < kAcceptBurst; ++i) {
      Socket more(NewStrand());
      acc->accept(more, ec);
      // The acceptor is non-blocking, so an empty queue shows up here as "would block" and ends
      // the burst.
      if (ec) break;
      serve(std::move(more));
    }
  }
}

Error ListenAndServe(std::string_view addr, Handler h, FailFunc onFail) {
  auto s = std::make_shared<Server>(std::move(h));
  if (Error e = s->Listen(addr)) return e;
  s->Start(std::move(onFail));  // the accept loop keeps the server alive
  // The server's stop ends the accept loop; requests being served go on.
  StopContext().OnDone([weak = std::weak_ptr<Server>(s)] {
    // The stop callback holds only a weak pointer, so it does not keep alive a server whose loop
    // has already ended.
    if (auto srv = weak.lock()) srv->Close();
  });
  return Error();
}

// ---- routes ----

namespace {

struct RouteTable {
  std::mutex mu;  // guards routes
  // The transparent comparator lets serveRoutes look up a string_view without building a string.
  std::map<std::string, Handler, std::less<>> routes;
};

RouteTable& routeTable() {
  // Never deleted, so requests still running while the process exits find it intact.
  static RouteTable* t = new RouteTable();
  return *t;
}

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // Everything outside this set is escaped byte by byte, including "%" and "?", so the client
    // decodes the same path again: "/a b" becomes "/a%20b".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' ||
                c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Escapes both kinds of quotes as well, because the result is placed inside a quoted href
// attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Redirects a path that is not in its cleaned form, and otherwise runs the handler registered for
// exactly that path, or the one for "/" if there is none.
asio::awaitable<void> serveRoutes(Response& w, Request& r) {
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(r.Path);
    if (clean != r.Path) {
      std::string loc = escapePath(clean);
      // RawQuery was never decoded, so it goes back out unescaped here.
      if (!r.RawQuery.empty()) loc += "?" + r.RawQuery;
      w.Set("Location", loc);
      if (r.Method == "GET" || r.Method == "HEAD") {
        w.Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        co_await w.Write("<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
      } else {
        w.WriteHeader(301);
      }
      co_return;
    }
  }
  Handler h;
  {
    auto& t = routeTable();
    std::lock_guard lk(t.mu);
    auto it = t.routes.find(r.Path);
    if (it == t.routes.end()) it = t.routes.find(std::string_view("/"));
    // The handler is copied so that the lock ends with this block. It may suspend for a long time,
    // and a mutex must not be held across that.
    if (it != t.routes.end()) h = it->second;
  }
  if (!h) {
    w.Set("X-Content-Type-Options", "nosniff");
    co_await Reply(w, 404, "404 page not found\n", "text/plain; charset=utf-8");
    co_return;
  }
  co_await h(w, r);
}

}  // namespace

void HandleFunc(std::string path, Handler h) {
  auto& t = routeTable();
  std::lock_guard lk(t.mu);
  // Registering a path again replaces its handler; requests already running keep their own copy.
  t.routes[std::move(path)] = std::move(h);
}

Handler Routes() { return serveRoutes; }

// Makes a path rooted and free of empty, "." and ".." elements, but keeps a trailing slash:
// "/a/./b/../c/" becomes "/a/c/" and "a" becomes "/a".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Elements of the rooted path, "." dropped and ".." popping one (never past the root).
  std::string out = "/";
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // out ends with a slash throughout the loop, so popping "b" from "/a/b/" drops that slash
      // and then cuts back to "/a/". At the root there is nothing to pop.
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last element
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(el);
    out.push_back('/');
  }
  if (out.size() > 1) out.pop_back();
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// Decodes once only, so "%2541" becomes "%41" and not "A". On false, out holds just the part
// decoded so far and must not be used.
bool Unescape(std::string_view s, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after the percent sign; "%4" at the end is malformed.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// ---- media types ----

std::string_view TypeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".flv", "video/x-flv"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".toml", "application/toml"},
      {".ts", "video/mp2t"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (auto& [e, t] : table) {
    // The case of the extension does not matter, so ".MP4" matches. An unknown one gives an empty
    // view, and known types point at literals that stay valid.
    if (iequals(e, ext)) return t;
  }
  return {};
}

// Guesses a type from at most the first 512 bytes: a byte order mark means text, a known tag after
// leading white space means HTML, a control byte means binary, and anything else, empty data
// included, is text.
std::string_view DetectContentType(std::string_view data) {
  constexpr std::string_view kHTML = "text/html; charset=utf-8";
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  constexpr std::string_view kBinary = "application/octet-stream";
  if (data.size() > 512) data = data.substr(0, 512);
  // Checked first because UTF-16 text is full of zero bytes, which the scan below would take for
  // binary.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE") || data.starts_with("\xEF\xBB\xBF")) return kText;
  std::size_t ws = 0;
  while (ws < data.size() &&
         (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0C' || data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  static constexpr std::string_view tags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  std::string_view rest = data.substr(ws);
  for (auto tag : tags) {
    if (rest.size() <= tag.size()) continue;  // the byte after the tag decides
    if (!iequals(rest.substr(0, tag.size()), tag)) continue;
    char after = rest[tag.size()];
    // Requiring a space or ">" keeps "<B" from matching "<base", and plain text such as "<also"
    // from passing as a link.
    if (after == ' ' || after == '>') return kHTML;
  }
  for (std::size_t i = ws; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out of these ranges,
    // as they occur in ordinary text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return kBinary;
  }
  return kText;
}

asio::awaitable<Error> Reply(Response& w, unsigned status, std::string_view body, std::string_view contentType) {
  // With an empty contentType the header stays unset, and writeHead guesses it from the body.
  if (!contentType.empty()) w.Set("Content-Type", contentType);
  w.WriteHeader(status);
  // A short body is only buffered here; it goes out with the head when the handler has returned.
  if (!body.empty()) co_return co_await w.Write(body);
  co_return Error();
}

}  // namespace halvec::http
