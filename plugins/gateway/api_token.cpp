#include "plugins/gateway/api_token.h"

#include <array>
#include <utility>

#include "halvec/util/ascii.h"

namespace halvec::gateway {
namespace {

// The feeds a browser opens with EventSource, which sends no header of ours.
constexpr std::array<std::string_view, 2> kEventFeeds = {"/api/summary", "/api/logs"};

// Takes as long for every candidate of a given length, so that timing tells a
// stranger nothing about how much of a guess was right.
bool sameSecret(std::string_view candidate, std::string_view token) {
  if (candidate.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(candidate[i] ^ token[i]);
  return diff == 0;
}

// The credentials of "Authorization: Bearer <token>"; the scheme's letter case
// does not matter (RFC 7235).
std::string_view bearerOf(std::string_view value) {
  constexpr std::string_view kScheme = "Bearer ";
  if (value.size() <= kScheme.size() || !EqualFold(value.substr(0, kScheme.size()), kScheme)) return {};
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return value;
}

bool isEventFeed(std::string_view path) {
  for (auto feed : kEventFeeds) {
    if (path == feed) return true;
  }
  return false;
}

}  // namespace

bool NeedsToken(std::string_view path) { return path == "/api" || path.starts_with("/api/") || path == "/metrics"; }

bool CarriesToken(const http::Request& r, std::string_view token) {
  for (const auto& f : r.Header) {
    if (f.name() == boost::beast::http::field::authorization &&
        sameSecret(bearerOf(std::string_view(f.value().data(), f.value().size())), token)) {
      return true;
    }
  }
  return isEventFeed(http::CleanPath(r.Path)) && r.HasQuery("token") && sameSecret(r.Query("token"), token);
}

http::Handler RequireToken(http::Handler inner, std::string token) {
  if (token.empty()) return inner;
  return [inner = std::move(inner), token = std::move(token)](http::Response& w,
                                                              http::Request& r) -> http::asio::awaitable<void> {
    if (NeedsToken(http::CleanPath(r.Path)) && !CarriesToken(r, token)) {
      w.Set("WWW-Authenticate", "Bearer");
      w.WriteHeader(401);
      co_await w.Write("unauthorized");
      co_return;
    }
    co_await inner(w, r);
  };
}

}  // namespace halvec::gateway
