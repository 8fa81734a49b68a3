#pragma once
// The routes through which the dashboard acts on players: the sign its own
// players present, and closing one player of a stream.

#include <boost/asio/awaitable.hpp>

#include "halvec/net/http.h"

namespace halvec::gateway {

// "/api/sign": a sign made now, as every player's is (the Auth plugin's Key),
// for the page's players and the addresses it gives to copy; an empty body
// when players need no sign. The answer is not cached and never logged.
boost::asio::awaitable<void> SignRoute(http::Response& w, http::Request& r);

// "/api/kick?stream=<stream path>&id=<subscriber ID>": closes that player,
// with a log line. Answers "success", "no query stream", "no query id", "no
// such stream" or "no such player".
boost::asio::awaitable<void> KickRoute(http::Response& w, http::Request& r);

// Adds both to the route table; the kick as an action, so that no other
// site's page can send it, and the sign as one too, since it is a credential.
void RegisterPlayerRoutes();

}  // namespace halvec::gateway
