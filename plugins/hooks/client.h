#pragma once
// The HTTP client of the callbacks: one POST of a JSON body to an http:// or
// https:// URL, on the calling coroutine's executor, all of it (the name
// lookup, connect, TLS handshake, request and answer) bounded by one deadline.
// A fresh connection per call: callbacks are rare next to the media, and an
// idle pool would be one more thing to time out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "halvec/base/error.h"

namespace halvec::hooks {

struct HookURL {
  bool TLS = false;
  std::string Host;    // without brackets for IPv6
  std::string Port;    // "80" / "443" when the URL names none
  std::string Target;  // path and query, "/" at least
  // The URL as it may be logged: scheme, host, port and path, never the query
  // (it may carry a token).
  std::string Shown;
};

// http://host[:port][/path][?query] or https://...; no user information, no
// fragment.
std::pair<HookURL, Error> ParseHookURL(std::string_view url);

struct HookAnswer {
  unsigned Status = 0;  // the HTTP status, when one was read
  Error Err;            // why there is none: time-out, connection or TLS failure
};

inline const Error ErrHookTimeout = Error::New("hook timed out");

// Answers larger than this are not read to their end: only the status counts.
inline constexpr std::size_t kMaxHookAnswerBytes = 64 << 10;

// POSTs body as application/json to url and reads the answer's status.
// tls is used for https:// URLs (peer verification is set up on it by the
// caller) and may be null for http:// ones.
boost::asio::awaitable<HookAnswer> PostJSON(const HookURL& url, std::string body,
                                            std::chrono::steady_clock::time_point deadline,
                                            boost::asio::ssl::context* tls);

}  // namespace halvec::hooks
