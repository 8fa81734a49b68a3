#pragma once
// The one reading of a "host:port" address, for every address setting and
// every listener: "host:port", "[v6]:port", or ":port" for every interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "halvec/base/error.h"

namespace halvec {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 literal; empty: every interface
  std::uint16_t Port = 0;
};

// Splits addr into host and port. The port must be a decimal number from
// minPort to 65535 (0 lets the system pick one, for a listener that reports
// where it listens). A host with a colon must be bracketed ("[::1]:80"), so
// that a bare IPv6 address is never read as a host and a port. The error texts
// say what is wrong; the caller names the setting.
std::pair<HostPort, Error> SplitHostPort(std::string_view addr, std::uint16_t minPort = 1);

}  // namespace halvec
