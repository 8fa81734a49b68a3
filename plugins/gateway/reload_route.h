#pragma once
// POST /api/reload: the configuration file is read again, as SIGHUP does.

#include <string>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/net/http.h"

namespace halvec::gateway {

// The answer's body: {"reloaded":true} or {"reloaded":false,"faults":[...]},
// one text per fault, as the log has them.
std::string ReloadAnswer(const std::vector<Error>& faults);

// The route: POST only (a reload changes what the server does), 200 when the
// file was applied, 422 with the faults when it was not.
http::asio::awaitable<void> ReloadRoute(http::Response& w, http::Request& r);

}  // namespace halvec::gateway
