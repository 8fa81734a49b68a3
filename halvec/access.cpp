/*
 * Decides whether a client may publish or play, and reports refusals and finished plays. Admit
 * takes a new request through the sign hooks and then the awaited deciders. RecheckWaiting asks
 * the deciders again about players already in a room, using the request stored with each
 * subscriber, and cancels those refused. The query helpers stand apart and work on plain text.
 */
#include "halvec/access.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/net/http_request.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "halvec/subscriber.h"

namespace halvec {

namespace asio = boost::asio;

std::string_view ActionName(AccessAction a) { return a == AccessAction::Publish ? "publish" : "play"; }

// Splits at the first '?', so "/a?b?c" gives "/a" and "b?c". Both halves are views into the
// argument and must not outlive its text.
std::pair<std::string_view, std::string_view> SplitQuery(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Keeps order and duplicates: "a=1&&b=2&c" gives (a,1), (b,2) and (c,""). A pair whose key or
// value cannot be unescaped is dropped alone; the rest still count.
std::vector<std::pair<std::string, std::string>> QueryParams(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string k, v;
    if (!http::Unescape(part.substr(0, eq), k, true)) continue;
    if (eq != std::string_view::npos && !http::Unescape(part.substr(eq + 1), v, true)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// Escapes everything but letters, digits and "-._~", so "a&b" becomes "a%26b" and no longer splits
// a query.
std::string QueryEscape(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// The first of several equal keys wins. An absent key and an empty value both give "".
std::string QueryValue(std::string_view query, std::string_view key) {
  for (auto& [k, v] : QueryParams(query)) {
    if (k == key) return std::move(v);
  }
  return std::string();
}

// Asks the hooks one after another; the first error is the answer and later hooks are not asked.
// With no hooks the request passes.
asio::awaitable<Error> DeciderList::Trigger(const AccessRequest& req) const {
  auto hooks = Snapshot();
  if (!hooks) co_return Error();
  for (auto& h : *hooks) {
    if (Error e = co_await h(req)) co_return e;
  }
  co_return Error();
}

std::string RefusalReason(const Error& err) {
  // The sign check's own text repeats a sign that is not hex; what a client
  // sends as its sign stays out of the log either way.
  constexpr std::string_view kNotHex = "sign is not hex format";
  if (err.Text().starts_with(kNotHex)) return std::string(kNotHex);
  return err.String();
}

namespace {

void logRefusal(const AccessRequest& req, const Error& err) {
  if (req.Via.empty()) {
    Log("{} {} from {} over {} refused: {}", ActionName(req.Action), req.StreamPath, req.ClientAddr, req.Protocol,
        RefusalReason(err));
  } else {
    Log("{} {} from {} via {} over {} refused: {}", ActionName(req.Action), req.StreamPath, req.ClientAddr, req.Via,
        req.Protocol, RefusalReason(err));
  }
}

}  // namespace

asio::awaitable<Error> Admit(const AccessRequest& req) {
  const AuthHookList& signs = req.Action == AccessAction::Publish ? PublishAuthHooks : AuthHooks;
  // CheckSign off skips only the sign hooks; the deciders below still run. A failed sign ends the
  // matter before they are asked.
  Error err = req.CheckSign ? signs.Trigger(req.Sign) : Error();
  if (!err) err = co_await AccessDeciders.Trigger(req);
  if (err) logRefusal(req, err);
  co_return err;
}

bool DecidedPerViewer(const OutputStream& s) {
  const std::string& type = s.SubscriberInfo.Type;
  return type == "Bare" || type == "HLS";
}

// Collects the players first and starts the questions after the walk over the room. Each entry
// shares ownership of its request and holds the subscriber's context, so the coroutines use
// neither the room nor the stream object.
void RecheckWaiting(Room& room) {
  struct Waiting {
    std::shared_ptr<const AccessRequest> access;
    Context ctx;  // the subscriber's: cancelling it is its Close
  };
  std::vector<Waiting> waiting;
  room.ForEachSubscriber([&](OutputStream& s) {
    if (s.Access && s.Access->Action == AccessAction::Play && !DecidedPerViewer(s))
      waiting.push_back({s.Access, s.Context()});
  });
  for (auto& w : waiting) {
    // Each question runs on its own: a slow answer for one player holds up
    // neither the others nor the publisher that has just arrived.
    asio::co_spawn(
        NextIoContext(),
        [w = std::move(w)]() -> asio::awaitable<void> {
          // The player may have left before this coroutine got its turn; then there is nobody to
          // ask about.
          if (w.ctx.Done()) co_return;
          if (Error err = co_await AccessDeciders.Trigger(*w.access)) {
            logRefusal(*w.access, err);
            w.ctx.Cancel();
          }
        },
        asio::detached);
  }
}

// A subscriber without a stored access request ends without triggering the hooks.
void PlayEnded(const OutputStream& sub, std::chrono::steady_clock::time_point start) {
  if (sub.Access) OnAccessEndHooks.Trigger(AccessEnd{*sub.Access, sub.SubscriberInfo.TotalBytes, Since(start)});
}

// Whole milliseconds, cut off rather than rounded: 1.9 ms gives 1. A start later than now gives 0,
// not a negative time.
std::chrono::milliseconds Since(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

}  // namespace halvec
