#pragma once
// The response a handler writes: a buffer for small bodies that goes out with
// the head, chunks for long ones, and the hand-over of the socket for an
// upgrade. The connection that carries it (http_conn.cpp) completes it when
// the handler returns.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/net/gather_write.h"
#include "halvec/net/http_request.h"

namespace halvec::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;

inline const Error ErrHijacked = Error::New("http: connection has been hijacked");
inline const Error ErrAborted = Error::New("http: connection aborted");
inline const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");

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

  // What each chunk's write touches first, together: a player's chunks to
  // each of thousands of connections find little of it in cache.
  Conn& conn_;
  bool headSent_ = false;
  bool chunked_ = false;  // head went out without Content-Length on HTTP/1.1
  bool hijacked_ = false;
  bool bodyAllowed_ = true;     // the status allows a body and the request is no HEAD
  std::uint64_t bodySent_ = 0;  // body bytes handed to the socket without chunks
  unsigned status_ = 200;
  Error err_;
  char chunkHead_[20] = {};  // "<hex>\r\n" of the chunk being written
  net::GatherWriter writer_;
  beast::http::fields header_;
  std::string buf_;                           // body bytes not yet sent
  std::vector<asio::const_buffer> flatBody_;  // AsyncWriteChunk's body, framed
};

// A request handler; it returns when the response is complete.
using Handler = std::function<asio::awaitable<void>(Response&, Request&)>;
// Writes the headers and a complete small response (tests and simple handlers).
asio::awaitable<Error> Reply(Response& w, unsigned status, std::string_view body = {},
                             std::string_view contentType = {});

// ---- implementation of the template ----

template <typename WriteHandler>
void Response::RestOfChunk(WriteHandler&& handler) {
  // The caller's handler memory serves the write operation as well.
  auto alloc = asio::get_associated_allocator(handler);
  writer_.Rest(RawSocket(), asio::bind_allocator(alloc, [this, h = std::forward<WriteHandler>(handler)](
                                                            const boost::system::error_code& ec, std::size_t) mutable {
                 if (ec) failed(Error::From(ec));
                 h(ec ? err_ : Error());
               }));
}

template <typename Buffers, typename WriteHandler>
void Response::AsyncWriteChunk(const Buffers& body, WriteHandler&& handler) {
  flatBody_.assign(1, asio::const_buffer());
  flatBody_.insert(flatBody_.end(), asio::buffer_sequence_begin(body), asio::buffer_sequence_end(body));
  flatBody_.emplace_back();
  Error err;
  if (!StartChunk(flatBody_, err)) {
    RestOfChunk(std::forward<WriteHandler>(handler));
    return;
  }
  asio::post(RawSocket().get_executor(),
             [h = std::forward<WriteHandler>(handler), err = std::move(err)]() mutable { h(std::move(err)); });
}

}  // namespace halvec::http
