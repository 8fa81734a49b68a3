/*
 * Queues framed events from any thread and hands them to the one coroutine that writes the
 * response. Write appends under the mutex and posts a wake-up, which cancels the timer that Wait
 * sleeps on; Send then takes the whole queue and writes it. The first error recorded closes the
 * stream for later writes. SummaryEvent is separate from the queue: it shrinks a summary until its
 * JSON fits a size limit.
 */
#include "plugins/gateway/sse.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "halvec/summary/summary_json.h"

namespace halvec::gateway {

void AppendEvent(std::string& out, std::string_view payload) {
  out.append(sseBegin);
  std::size_t from = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    char c = payload[i];
    if (c != '\n' && c != '\r') continue;
    std::size_t end = i + 1;
    // A CR LF pair counts as one break: "a\r\nb" becomes "data: a\r\ndata: b" and the closing
    // blank line. Split in two, it would add an empty line to the payload.
    if (c == '\r' && end < payload.size() && payload[end] == '\n') ++end;
    if (end == payload.size()) break;
    out.append(payload.substr(from, end - from));
    out.append(sseBegin);
    from = end;
    i = end - 1;
  }
  out.append(payload.substr(from));
  out.append(sseEnd);
}

SSE::SSE(asio::any_io_executor executor, halvec::Context ctx, std::size_t limit)
    : ctx_(std::move(ctx)), limit_(limit), executor_(executor), signal_(executor) {}

Error SSE::Write(std::string_view payload) {
  if (ctx_.Done()) return ctx_.Err();
  Error result;
  {
    std::lock_guard lk(mu_);
    if (err_) return err_;
    std::size_t before = pending_.size();
    AppendEvent(pending_, payload);
    if (pending_.size() > limit_) {
      // Takes back the event that did not fit, so the queue still ends on a whole event.
      pending_.resize(before);
      err_ = ErrSlowClient;
      result = err_;
    }
  }
  // Called after the lock is released, because wake locks the same non-recursive mutex.
  wake();
  // Only the call that overflowed the queue has result set; later ones return early at err_, so
  // this path posts abort_ once.
  if (result && abort_) asio::post(executor_, abort_);
  return result;
}

Error SSE::WriteJSON(const nlohmann::json& value) {
  return WriteJSON(std::function<std::string()>([&value] { return value.dump(); }));
}

Error SSE::WriteJSON(const std::function<std::string()>& encode) {
  std::string text;
  try {
    text = encode();
  } catch (const nlohmann::json::exception& e) {
    // dump throws, for example, when a string is not valid UTF-8. Exceptions of other kinds pass
    // through to the caller.
    return Error::New(e.what());
  }
  return Write(text);
}

bool SSE::Take(std::string& out) {
  out.clear();
  std::lock_guard lk(mu_);
  if (pending_.empty()) return false;
  // out was just cleared, so the swap also empties the queue.
  out.swap(pending_);
  return true;
}

Error SSE::Err() {
  std::lock_guard lk(mu_);
  return err_;
}

asio::awaitable<void> SSE::Wait() {
  // Registered here and not in the constructor, where weak_from_this would still be empty. The
  // callback holds a weak pointer because the object owns the callback, and a shared one would
  // keep it alive.
  if (!watching_) {
    watching_ = true;
    std::weak_ptr<SSE> self = weak_from_this();
    onDone_ = DoneCallback(ctx_, [self] {
      if (auto s = self.lock()) s->wake();
    });
  }
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!pending_.empty() || err_) co_return;
    }
    if (ctx_.Done()) co_return;
    // Checking and starting the wait happen in one step on the strand, and a
    // wake-up is posted to that strand, so none is lost in between.
    signal_.expires_at(asio::steady_timer::time_point::max());
    // The timer never expires by itself, so the wait ends by cancellation. as_tuple returns that
    // as a value instead of throwing, and the loop checks the state again.
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void SSE::Close(Error err) {
  {
    // The first error stays: closing after a slow-client drop does not replace it.
    std::lock_guard lk(mu_);
    // Error(ErrCanceled), not the const ErrCanceled, or the conditional copies err.
    if (!err_) err_ = err ? std::move(err) : Error(ErrCanceled);
  }
  wake();
}

// Always posted, never run in place: Write may be called under the logger's
// lock from the very strand that sends, and sending must not run inside it.
void SSE::wake() {
  {
    std::lock_guard lk(mu_);
    // Many writes before the strand gets to run share one posted wake-up.
    if (wakePosted_) return;
    wakePosted_ = true;
  }
  std::weak_ptr<SSE> self = weak_from_this();
  asio::post(executor_, [self] {
    if (auto s = self.lock()) {
      {
        std::lock_guard lk(s->mu_);
        s->wakePosted_ = false;
      }
      s->signal_.cancel();
    }
  });
}

namespace {

struct Listed {
  std::size_t rooms = 0;
  std::size_t subscribers = 0;
  std::size_t children = 0;
};

Listed listed(const ServerSummary& s) {
  Listed n;
  if (s.Rooms) {
    n.rooms = s.Rooms->size();
    for (const RoomInfo& r : *s.Rooms) n.subscribers += r.SubscriberInfo ? r.SubscriberInfo->size() : 0;
  }
  n.children = s.Children ? s.Children->size() : 0;
  return n;
}

}  // namespace

std::string SummaryEvent(ServerSummary summary, std::size_t maxBytes) {
  std::string text = ToJSON(summary);
  if (text.size() <= maxBytes) return text;
  // Counted before anything is cut, so the note can report the original totals.
  const Listed all = listed(summary);
  std::size_t perRoom = 0;
  if (summary.Rooms) {
    for (const RoomInfo& r : *summary.Rooms)
      perRoom = std::max(perRoom, r.SubscriberInfo ? r.SubscriberInfo->size() : 0);
  }
  // With 5 subscribers in the fullest room the cap goes 2, 1, 0; then the children go all at once,
  // then 3 rooms become 1, then 0. The text is rebuilt and measured after each step.
  for (;;) {
    // Each step halves one list; a summary with nothing left to cut goes as it is.
    if (perRoom > 0) {
      perRoom /= 2;
      for (RoomInfo& r : *summary.Rooms) {
        if (r.SubscriberInfo && r.SubscriberInfo->size() > perRoom) r.SubscriberInfo->resize(perRoom);
      }
    } else if (summary.Children && !summary.Children->empty()) {
      summary.Children->clear();
    } else if (summary.Rooms && !summary.Rooms->empty()) {
      summary.Rooms->resize(summary.Rooms->size() / 2);
    }
    const Listed now = listed(summary);
    text = ToJSON(summary);
    text.pop_back();  // the closing brace: the note goes in before it
    // The four closing braces at the end print as two: one ends Truncated, the other replaces the
    // brace removed above.
    text += fmt::format(
        ",\"Truncated\":{{\"Rooms\":{},\"RoomsListed\":{},\"Subscribers\":{},\"SubscribersListed\":{},"
        "\"Children\":{},\"ChildrenListed\":{}}}}}",
        all.rooms, now.rooms, all.subscribers, now.subscribers, all.children, now.children);
    const bool nothingLeft = perRoom == 0 && now.children == 0 && now.rooms == 0;
    if (text.size() <= maxBytes || nothingLeft) return text;
  }
}

std::shared_ptr<SSE> NewSSE(http::Response& w, asio::any_io_executor executor, halvec::Context ctx, std::size_t limit) {
  w.Set("Content-Type", "text/event-stream");
  w.Set("Cache-Control", "no-cache");
  w.Set("Connection", "keep-alive");
  w.Set("X-Accel-Buffering", "no");
  w.Set("Access-Control-Allow-Origin", "*");
  return std::make_shared<SSE>(std::move(executor), std::move(ctx), limit);
}

asio::awaitable<Error> Send(http::Response& w, SSE& sse) {
  std::string out;
  if (!sse.Take(out)) co_return Error();
  // The events have already left the queue, so no lock is held during the write, and new ones wait
  // for the next Send.
  Error err = co_await w.Write(out);
  if (!err) err = co_await w.Flush();
  if (err) sse.Close(err);
  co_return err;
}

}  // namespace halvec::gateway
