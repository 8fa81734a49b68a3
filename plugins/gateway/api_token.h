#pragma once
// The management API's token: with one configured, every API route (the
// recording routes on the same table too) answers only requests that carry it.

#include <string>
#include <string_view>

#include "halvec/net/http.h"

namespace halvec::gateway {

// Whether a request to this path must carry the token: "/api" and everything
// below it, and the metrics page. path is the request's path in canonical form.
bool NeedsToken(std::string_view path);

// Whether the request carries the token: "Authorization: Bearer <token>", or,
// for the event feeds that a browser's EventSource opens (it cannot set a
// header), the query parameter "token". Compared in constant time.
bool CarriesToken(const http::Request& r, std::string_view token);

// inner behind the token: a request that needs it and does not carry it gets
// 401 and nothing is done. An empty token lets every request through.
http::Handler RequireToken(http::Handler inner, std::string token);

}  // namespace halvec::gateway
