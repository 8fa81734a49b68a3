#include "plugins/gateway/request_guard.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <utility>

#include "halvec/util/ascii.h"
#include "halvec/util/host_port.h"
#include "plugins/gateway/api_token.h"

namespace halvec::gateway {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name of a Host header's value (or of an Origin's authority), lower case,
// without port, brackets or trailing dot; empty when it is malformed.
std::string nameOf(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    name = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (colon != host.rfind(':')) return {};  // a bare IPv6 address is no Host
    name = host.substr(0, colon);
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower(name);
}

// The first value of a header (names compare without letter case), or none.
std::optional<std::string_view> headerOf(const http::Request& r, std::string_view name) {
  auto it = r.Header.find(name);
  if (it == r.Header.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool carries(const http::Request& r, const std::string& token) { return !token.empty() && CarriesToken(r, token); }

}  // namespace

namespace {

// A name of the list as it is compared: lower case, no brackets, no trailing dot.
std::string listName(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower(name);
}

std::optional<boost::asio::ip::address> ipOf(const std::string& name) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(name, ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

}  // namespace

HostNames::HostNames(std::string_view listenAddr, const std::vector<std::string>& hosts) {
  names_.push_back("localhost");
  auto [hp, err] = SplitHostPort(listenAddr);
  if (!err) {
    std::string host = listName(hp.Host);
    auto ip = ipOf(host);
    anyAddress_ = host.empty() || (ip && ip->is_unspecified());
    if (!anyAddress_) names_.push_back(host);
  }
  for (const auto& h : hosts) names_.push_back(listName(h));
}

bool HostNames::Allows(std::string_view host) const {
  std::string name = nameOf(host);
  if (name.empty()) return false;
  auto ip = ipOf(name);
  if (ip && (ip->is_loopback() || anyAddress_)) return true;
  for (const auto& n : names_) {
    if (ip ? ipOf(n) == ip : n == name) return true;
  }
  return false;
}

Error CheckHostName(std::string_view name) {
  std::string n = listName(name);
  if (n.empty()) return Error::New("a name in it is empty");
  if (ipOf(n)) return Error();
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok)
      return Error::New(fmt::format("\"{}\" is no host name: write the name alone, without scheme or port", name));
  }
  return Error();
}

bool CrossSite(const http::Request& r) {
  // Set by the browser, and no page can forge it.
  std::string_view site = headerOf(r, "Sec-Fetch-Site").value_or("");
  if (EqualFold(site, "cross-site") || EqualFold(site, "same-site")) return true;
  auto origin = headerOf(r, "Origin");
  if (!origin) return false;  // no browser's request from a page, or one from before Origin
  auto scheme = origin->find("://");
  if (scheme == std::string_view::npos) return true;  // "null", or nothing a browser sends
  auto host = headerOf(r, "Host");
  return !host || !EqualFold(origin->substr(scheme + 3), *host);
}

http::Handler RequireOwnHost(http::Handler inner, HostNames names, std::string token) {
  return [inner = std::move(inner), names = std::move(names), token = std::move(token)](
             http::Response& w, http::Request& r) -> http::asio::awaitable<void> {
    // A request without Host is no browser's, and so no rebound page's.
    auto host = headerOf(r, "Host");
    if (host && !names.Allows(*host) && !carries(r, token)) {
      co_await http::Reply(w, 421, "misdirected request: this server does not answer to that name\n",
                           "text/plain; charset=utf-8");
      co_return;
    }
    co_await inner(w, r);
  };
}

http::Handler RefuseCrossSite(http::Handler inner, std::string token) {
  return [inner = std::move(inner), token = std::move(token)](http::Response& w,
                                                              http::Request& r) -> http::asio::awaitable<void> {
    if (http::IsAction(http::CleanPath(r.Path)) && CrossSite(r) && !carries(r, token)) {
      co_await http::Reply(w, 403, "cross-site request refused\n", "text/plain; charset=utf-8");
      co_return;
    }
    co_await inner(w, r);
  };
}

}  // namespace halvec::gateway
