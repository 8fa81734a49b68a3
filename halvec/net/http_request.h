#pragma once
// A request as the HTTP server hands it to its handler, and the percent
// decoding of its target.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "halvec/base/context.h"

namespace halvec::http {

namespace beast = boost::beast;

struct Request {
  std::string Method;
  std::string Target;      // the request target exactly as sent, not decoded
  std::string Path;        // Target before its "?", percent-decoded
  std::string RawQuery;    // Target after its first "?", not decoded ("" when none)
  unsigned Version = 11;   // 10 or 11
  std::string RemoteAddr;  // "address:port" ("[v6]:port" for IPv6)
  beast::http::fields Header;
  std::string Body;
  // Done when the client has gone away (the server notices a close while the
  // handler runs) or the request has been answered. A client that sends more
  // bytes meanwhile (a pipelined request) is not watched any further.
  halvec::Context Context;

  // The first value of query parameter `key`, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;

  // The request head as parsed, for the WebSocket opening handshake.
  beast::http::request<beast::http::empty_body> Head() const;
};

// Percent-decodes `s` ('+' stays '+' unless plusAsSpace); false on a bad escape.
bool Unescape(std::string_view s, std::string& out, bool plusAsSpace = false);

}  // namespace halvec::http
