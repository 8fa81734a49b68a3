#pragma once
// WebSocket-FLV playback: every request on the plugin's listener is upgraded to a
// WebSocket connection and becomes one player. A path ending in ".flv" receives
// an FLV file cut into binary frames (the file header, then one tag a frame);
// any other path one binary frame a packet, behind a 5-byte head.

#include <boost/asio/awaitable.hpp>

#include "halvec/config.h"
#include "halvec/net/http.h"

namespace halvec::vistrel {

// The plugin's settings: filled before its run function starts, replaced by a reload.
LiveSettings<PlayerConfig>& Settings();

// Serves one player; returns when its subscription has ended.
boost::asio::awaitable<void> WsHandler(http::Response& w, http::Request& r);

}  // namespace halvec::vistrel
