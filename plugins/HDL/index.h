#pragma once
// HTTP-FLV playback: every request on the plugin's listener is one player, which
// receives the stream as one endless FLV file in a chunked response.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "halvec/net/http.h"

namespace halvec::hdl {

// The stream path a request target names: the target before its first "?",
// without its leading slashes, and without one trailing ".flv".
std::string StreamPathOf(std::string_view target);

// Serves one player; returns when its subscription has ended.
boost::asio::awaitable<void> HDLHandler(http::Response& w, http::Request& r);

}  // namespace halvec::hdl
