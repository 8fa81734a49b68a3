#pragma once
// What the management server answers at all: only requests addressed to one
// of its own names (so that a page which points its own domain at this
// machine cannot read the API as if it were the page's own), and, on the
// routes that change something, only requests that no other site's page sent.
// A request that carries the API's token passes both.

#include <string>
#include <string_view>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/net/http.h"

namespace halvec::gateway {

// The names the server is reached by: the host of its listen address (on
// every interface: any IP address, since it listens on all of them),
// "localhost", the loopback addresses, and the names of the Hosts setting.
// Names compare without letter case and without a trailing dot; the port of
// a Host header is not compared (a page that rebinds a name keeps the port).
class HostNames {
 public:
  HostNames(std::string_view listenAddr, const std::vector<std::string>& hosts);
  // host is a Host header's value, "name", "name:port" or "[v6]:port".
  bool Allows(std::string_view host) const;

 private:
  bool anyAddress_ = false;         // listening on every interface
  std::vector<std::string> names_;  // lower case, no trailing dot, no brackets
};

// A Hosts entry must be a bare name or IP address: no port, scheme or path.
Error CheckHostName(std::string_view name);

// Whether a browser sent r for a page of another site: Sec-Fetch-Site says
// "cross-site" or "same-site", or the Origin is not the origin that the Host
// header names ("null" included).
bool CrossSite(const http::Request& r);

// inner behind the host check: a request whose Host the server does not answer
// to gets 421 and nothing is done, unless it carries token (never with an
// empty token).
http::Handler RequireOwnHost(http::Handler inner, HostNames names, std::string token);

// inner behind the cross-site check: a request for a route of
// http::HandleAction that a browser sent for another site gets 403 and nothing
// is done, unless it carries token (never with an empty token).
http::Handler RefuseCrossSite(http::Handler inner, std::string token);

}  // namespace halvec::gateway
