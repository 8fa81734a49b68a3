#pragma once
// Server-sent events over one HTTP response.
//
// Events can come from any thread (the log feed writes under the logger's
// lock), while the response may only be written on its connection's strand
// and must never make the writer wait for a slow client. So Write frames the
// event into a queue and wakes the request's coroutine, which sends whatever
// is queued and flushes it (Send).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "halvec/base/context.h"
#include "halvec/base/error.h"
#include "halvec/base/limits.h"
#include "halvec/base/logger.h"
#include "halvec/net/http.h"
#include "halvec/summary/summary_records.h"

namespace halvec::gateway {

namespace asio = boost::asio;

inline constexpr std::string_view sseBegin = "data: ";
inline constexpr std::string_view sseEnd = "\n\n";

// A client that lets this much go unsent is not reading: it is dropped rather
// than letting the server hold an ever longer backlog for it.
inline constexpr std::size_t kMaxPendingEvents = 4 << 20;

inline const Error ErrSlowClient = Error::New("event stream client too slow");

// Appends one event: sseBegin, the payload, sseEnd. A line break inside the
// payload (any but a final one) is followed by another sseBegin, the standard
// way to carry a multi-line payload: a stream name with a line break in it
// could otherwise start fields of its own on the client.
void AppendEvent(std::string& out, std::string_view payload);

class SSE : public halvec::Writer, public std::enable_shared_from_this<SSE> {
 public:
  // ctx is the request's context: once it is done every Write fails with its
  // error. executor is the strand of the coroutine that sends the events.
  SSE(asio::any_io_executor executor, halvec::Context ctx, std::size_t limit = kMaxPendingEvents);

  // Queues one event; any thread. Fails with the context's error once the
  // client has gone, or with the error that closed the stream.
  Error Write(std::string_view payload) override;
  // Encodes value as JSON and queues it as one event; an encoding error is
  // returned and nothing is queued.
  Error WriteJSON(const nlohmann::json& value);
  // The same for a value that encodes itself (it may throw a JSON error).
  Error WriteJSON(const std::function<std::string()>& encode);

  // Moves every queued byte into out (cleared first); false when nothing was queued.
  bool Take(std::string& out);
  // Waits until something is queued, the stream is closed or the context is done.
  asio::awaitable<void> Wait();
  // Makes every later Write fail with err (a failed write of the response).
  void Close(Error err);
  // Runs abort on the executor when the client is dropped for being too slow,
  // so that a send stuck on it can be broken off. Set it before events flow.
  void OnSlowClient(std::function<void()> abort) { abort_ = std::move(abort); }

  // The error that closed the stream, if any.
  Error Err();
  const halvec::Context& Context() const { return ctx_; }

 private:
  void wake();

  halvec::Context ctx_;
  std::size_t limit_;
  asio::any_io_executor executor_;
  asio::steady_timer signal_;  // on executor_; cancelled to wake Wait
  DoneCallback onDone_;
  std::function<void()> abort_;
  bool watching_ = false;  // onDone_ registered; touched by Wait only
  std::mutex mu_;          // guards pending_, err_ and wakePosted_
  std::string pending_;
  Error err_;
  bool wakePosted_ = false;
};

// The summary as one event of the summary feed: its JSON form when that fits
// in maxBytes. A larger one would drop every client of the feed, so its lists
// are cut until it fits (first the subscribers each room lists, then the
// edges' summaries, then the rooms), and the event says so in a field of its
// own, "Truncated": {"Rooms", "RoomsListed", "Subscribers",
// "SubscribersListed", "Children", "ChildrenListed"}.
std::string SummaryEvent(ServerSummary summary, std::size_t maxBytes = kMaxSummaryEventBytes);

// Sets the event-stream headers on w and makes the writer for it.
std::shared_ptr<SSE> NewSSE(http::Response& w, asio::any_io_executor executor, halvec::Context ctx,
                            std::size_t limit = kMaxPendingEvents);

// Writes what is queued to w and flushes it, on the connection's strand. A
// failed write closes the stream.
asio::awaitable<Error> Send(http::Response& w, SSE& sse);

}  // namespace halvec::gateway
