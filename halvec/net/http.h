#pragma once
// The HTTP/1.1 server shared by every plugin that listens for HTTP: an accept
// loop with back-off, one coroutine per connection on a strand of its own, a
// response that buffers small bodies and streams long ones in chunks, the
// process-wide route table and the media-type table.
//
// A handler is a coroutine run on its connection's strand. It may set headers
// and a status, write a body with Write/Flush, stream chunks with
// AsyncWriteChunk, or take the socket over with Hijack. When it returns, the
// server completes the response (Content-Length for a body that never left the
// buffer, the last chunk for a streamed one) and reads the next request.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvec/base/context.h"
#include "halvec/base/error.h"
#include "halvec/net/gather_write.h"

namespace halvec::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;

inline const Error ErrHijacked = Error::New("http: connection has been hijacked");
inline const Error ErrAborted = Error::New("http: connection aborted");
inline const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");

struct Request {
  std::string Method;
  std::string Target;      // the request target exactly as sent, not decoded
  std::string Path;        // Target before its "?", percent-decoded
  std::string RawQuery;    // Target after its first "?", not decoded ("" when none)
  unsigned Version = 11;   // 10 or 11
  std::string RemoteAddr;  // "address:port" ("[v6]:port" for IPv6)
  beast::http::fields Header;
  std::string Body;
  // Done when the client has gone away (the server notices a close while the
  // handler runs) or the request has been answered. A client that sends more
  // bytes meanwhile (a pipelined request) is not watched any further.
  halvec::Context Context;

  // The first value of query parameter `key`, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;

  // The request head as parsed, for the WebSocket opening handshake.
  beast::http::request<beast::http::empty_body> Head() const;
};

class Conn;

class Response {
 public:
  explicit Response(Conn& c) : conn_(c) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Headers of the response; change them before the first byte goes out.
  beast::http::fields& Header() { return header_; }
  // Replaces any earlier value of `name`.
  void Set(std::string_view name, std::string_view value) { header_.set(name, value); }
  // The status sent with the head (200 unless changed); ignored once the head is out.
  void WriteHeader(unsigned status);
  unsigned Status() const { return status_; }
  bool HeadSent() const { return headSent_; }

  // Appends body bytes to the response buffer; a full buffer (4 KiB) goes out
  // at once, the head with it. Without a Content-Type the type is chosen from
  // the first bytes (DetectContentType).
  asio::awaitable<Error> Write(std::string_view bytes);
  // Sends the head, if not sent yet, and whatever is buffered. A response
  // without Content-Length is then streamed with chunked transfer coding.
  asio::awaitable<Error> Flush();

  // Writes `body` (a const buffer sequence that the caller keeps alive until
  // `handler` runs; a std::span of asio::const_buffer is ideal) as one chunk
  // in one gather write, so payloads are sent without being copied. Call it
  // only after Flush succeeded, and only one at a time. `handler(Error)` runs
  // on the connection's strand. A response without a body (HEAD, 204, 304)
  // takes none: the handler gets ErrBodyNotAllowed, so a stream ends at once.
  template <typename Buffers, typename Handler>
  void AsyncWriteChunk(const Buffers& body, Handler&& handler);
  // The same write, ended on the spot when the socket takes it all at once:
  // StartChunk returns true and `err` is its result. Otherwise the caller
  // calls RestOfChunk, whose `handler(Error)` runs when the write has ended.
  // `framed` is the body with one entry before it and one after, which
  // StartChunk fills with the chunk's head and its CRLF (or leaves empty when
  // the body is not chunked); the list and its bytes stay alive until the end.
  bool StartChunk(std::span<asio::const_buffer> framed, Error& err);
  template <typename Handler>
  void RestOfChunk(Handler&& handler);

  // Takes the connection over (for a protocol upgrade): the server stops
  // watching the socket and writes nothing more; it closes the socket once the
  // handler returns. Bytes the client sent past the request head are returned
  // in `pending`.
  asio::awaitable<Socket*> Hijack(std::string* pending = nullptr);

  // The socket, for handlers that write by themselves after Flush or Hijack.
  Socket& RawSocket();

  // Ends the connection at once, for a writer stuck on a client that stopped
  // reading: the pending write and every later one fail. Cancelling alone
  // would miss a write that is between two of its system calls.
  void Abort();
  // Abort() unless the handler has returned within `grace`: a write in flight
  // to a client that is merely busy still completes (and with it the end of
  // the response), one to a client that stopped reading is ended.
  void AbortAfter(std::chrono::milliseconds grace);

  // The first write error; every later write returns it as well.
  const Error& Err() const { return err_; }

 private:
  friend class Conn;
  std::size_t formatChunkHead(std::size_t n);
  void failed(Error e) {
    if (!err_) err_ = std::move(e);
  }

  Conn& conn_;
  beast::http::fields header_;
  unsigned status_ = 200;
  bool headSent_ = false;
  bool chunked_ = false;  // head went out without Content-Length on HTTP/1.1
  bool hijacked_ = false;
  bool bodyAllowed_ = true;  // the status allows a body and the request is no HEAD
  std::string buf_;          // body bytes not yet sent
  Error err_;
  char chunkHead_[20] = {};                   // "<hex>\r\n" of the chunk being written
  std::vector<asio::const_buffer> flatBody_;  // AsyncWriteChunk's body, framed
  net::GatherWriter writer_;
};

// A request handler; it returns when the response is complete.
using Handler = std::function<asio::awaitable<void>(Response&, Request&)>;
// Called once when a server stops accepting because of an error.
using FailFunc = std::function<void(Error)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Handler h) : handler_(std::move(h)) {}

  // Binds and listens on `addr` in host:port form (an empty host means every
  // interface; an empty address means ":80"). Returns the error's text from the
  // system, as in "bind: Address already in use".
  Error Listen(std::string_view addr);
  std::uint16_t Port() const;
  // Starts accepting in the background. Temporary accept errors are retried
  // after a back-off of 5 ms doubling up to 1 s; any other error stops the loop
  // and is handed to onFail.
  void Start(FailFunc onFail = {});
  // Stops accepting (connections being served continue).
  void Close();

 private:
  asio::awaitable<void> acceptLoop(FailFunc onFail);
  Handler handler_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// Listens on addr and serves every request with h until the process ends.
// Returns the listen error; a later accept failure goes to onFail.
Error ListenAndServe(std::string_view addr, Handler h, FailFunc onFail);

// The process-wide route table. Paths match exactly, for any method; "/" is the
// catch-all for every path without a route of its own. A later registration of
// a path replaces the earlier one.
void HandleFunc(std::string path, Handler h);
// The handler that serves the route table: a path not in canonical form (a "."
// or ".." element, or repeated slashes) is redirected with 301 to its canonical
// form, query kept; a path without a route and no catch-all gets 404.
Handler Routes();
// The canonical form of an URL path (rooted, "." and ".." resolved, no empty
// elements, a trailing slash kept).
std::string CleanPath(std::string_view path);

// The media type of a file extension (".html", case-insensitive); "" if unknown.
std::string_view TypeByExtension(std::string_view ext);
// The type a browser-facing server gives a body it knows nothing about:
// "text/html; charset=utf-8", "text/plain; charset=utf-8" or
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

// Percent-decodes `s` ('+' stays '+' unless plusAsSpace); false on a bad escape.
bool Unescape(std::string_view s, std::string& out, bool plusAsSpace = false);

// Writes the headers and a complete small response (tests and simple handlers).
asio::awaitable<Error> Reply(Response& w, unsigned status, std::string_view body = {},
                             std::string_view contentType = {});

// ---- implementation of the template ----

template <typename Handler_>
void Response::RestOfChunk(Handler_&& handler) {
  // The caller's handler memory serves the write operation as well.
  auto alloc = asio::get_associated_allocator(handler);
  writer_.Rest(RawSocket(), asio::bind_allocator(alloc, [this, h = std::forward<Handler_>(handler)](
                                                            const boost::system::error_code& ec, std::size_t) mutable {
                 if (ec) failed(Error::From(ec));
                 h(ec ? err_ : Error());
               }));
}

template <typename Buffers, typename Handler_>
void Response::AsyncWriteChunk(const Buffers& body, Handler_&& handler) {
  flatBody_.assign(1, asio::const_buffer());
  flatBody_.insert(flatBody_.end(), asio::buffer_sequence_begin(body), asio::buffer_sequence_end(body));
  flatBody_.emplace_back();
  Error err;
  if (!StartChunk(flatBody_, err)) {
    RestOfChunk(std::forward<Handler_>(handler));
    return;
  }
  asio::post(RawSocket().get_executor(),
             [h = std::forward<Handler_>(handler), err = std::move(err)]() mutable { h(std::move(err)); });
}

}  // namespace halvec::http
