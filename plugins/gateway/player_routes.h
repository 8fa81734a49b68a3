#pragma once
// The routes through which the dashboard acts on players: the sign its own
// players present.

#include <boost/asio/awaitable.hpp>

#include "halvec/net/http.h"

namespace halvec::gateway {

// "/api/sign": a sign made now, as every player's is (the Auth plugin's Key),
// for the page's players and the addresses it gives to copy; an empty body
// when players need no sign. The answer is not cached and never logged.
boost::asio::awaitable<void> SignRoute(http::Response& w, http::Request& r);

// Adds it to the route table as an action, so that no other site's page can
// ask for it: it is a credential.
void RegisterPlayerRoutes();

}  // namespace halvec::gateway
