#pragma once
// Play and publish URLs of the load tool. Only loopback targets are accepted:
// the tool generates gigabits per second and must never aim them at another host.

#include <cstdint>
#include <string>
#include <string_view>

#include "halvec/base/error.h"

namespace halvec::bench {

enum class Protocol { RTMP, HTTP, WS };

inline const Error ErrURLScheme = Error::New("url scheme must be rtmp, http, ws, rtmps, https or wss");
inline const Error ErrURLHost = Error::New("url host must be a loopback address");
inline const Error ErrURLPort = Error::New("url port must be a number from 1 to 65535");
inline const Error ErrURLRTMPPath = Error::New("rtmp url needs /app/stream");

struct URL {
  Protocol Proto = Protocol::RTMP;
  std::string Host;        // as written
  std::uint32_t Addr = 0;  // IPv4 address in host order
  std::uint16_t Port = 0;
  std::string Target;  // path and query as sent in a request line ("/live/test.flv?x=1")
  // RTMP: the application (first path segment), the stream name (the rest,
  // with the query, as players send it) and the tcUrl of connect.
  std::string App;
  std::string Stream;
  std::string TcURL;
  // WebSocket: FLV mode when the path (before any query) ends in ".flv".
  bool FlvMode = false;
  // rtmps, https, wss: the same over TLS (the server's certificate is not checked).
  bool TLS = false;
};

// Parses rtmp://host[:port]/app/stream[?query], http://host[:port]/path and
// ws://host[:port]/path, and each of them over TLS (rtmps, https, wss).
// Default ports: 1935 for rtmp and rtmps, 443 for https and wss, 80 otherwise.
std::pair<URL, Error> ParseURL(std::string_view text);

// The name of stream n when players or publishers are spread over several
// streams: n goes in front of the path's ".flv" (or at the end of the path),
// before any query: "/live/s.flv" gives "/live/s7.flv", the RTMP stream
// "test?k=1" gives "test7?k=1".
std::string StreamTarget(const std::string& target, int n);

}  // namespace halvec::bench
