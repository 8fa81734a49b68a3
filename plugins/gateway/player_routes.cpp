/*
 * Looks up the shared sign maker or the shared table of rooms and answers in plain text. A kick
 * checks its two parameters, then the stream, then the player, and the first check that fails ends
 * the request with its own message.
 */
#include "plugins/gateway/player_routes.h"

#include <string>
#include <vector>

#include "halvec/access.h"
#include "halvec/base/context.h"
#include "halvec/base/logger.h"
#include "halvec/room.h"
#include "halvec/subscriber.h"

namespace halvec::gateway {
namespace {

// Drops the result of Write and yields void, which lets each early exit in KickRoute answer and
// return in one statement.
boost::asio::awaitable<void> answer(http::Response& w, std::string_view text) { co_await w.Write(text); }

}  // namespace

boost::asio::awaitable<void> SignRoute(http::Response& w, http::Request&) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("Cache-Control", "no-store");
  co_await w.Write(PlayerSignMakers.Trigger());
}

boost::asio::awaitable<void> KickRoute(http::Response& w, http::Request& r) {
  std::string stream = r.Query("stream");
  std::string id = r.Query("id");
  if (stream.empty()) co_return co_await answer(w, "no query stream");
  if (id.empty()) co_return co_await answer(w, "no query id");
  auto room = AllRoom().Find(stream);
  if (!room) co_return co_await answer(w, "no such stream");
  // The table is read under the room's lock, the players closed after it;
  // cancelling a subscriber's context is its Close.
  std::vector<Context> found;
  // Collects every match, so if several subscribers share the ID, all of them are closed.
  room->ForEachSubscriber([&](OutputStream& s) {
    if (s.SubscriberInfo.ID == id) found.push_back(s.Context());
  });
  if (found.empty()) co_return co_await answer(w, "no such player");
  for (auto& ctx : found) ctx.Cancel();
  Log("player {} of {} closed from the management API", id, stream);
  co_await w.Write("success");
}

void RegisterPlayerRoutes() {
  http::HandleAction("/api/sign", SignRoute);
  http::HandleAction("/api/kick", KickRoute);
}

}  // namespace halvec::gateway
