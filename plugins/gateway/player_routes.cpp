#include "plugins/gateway/player_routes.h"

#include <string>

#include "halvec/access.h"

namespace halvec::gateway {
boost::asio::awaitable<void> SignRoute(http::Response& w, http::Request&) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("Cache-Control", "no-store");
  co_await w.Write(PlayerSignMakers.Trigger());
}

void RegisterPlayerRoutes() { http::HandleAction("/api/sign", SignRoute); }

}  // namespace halvec::gateway
