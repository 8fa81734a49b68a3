/*
 * Works in two stages: the brackets, or else a lone colon, settle where host and port part, then
 * both halves pass the same checks. A failure at either stage returns an empty HostPort with its
 * error.
 */
#include "halvec/util/host_port.h"

#include <fmt/format.h>

#include <charconv>

namespace halvec {

std::pair<HostPort, Error> SplitHostPort(std::string_view addr, std::uint16_t minPort) {
  static const Error missingPort = Error::New("missing port in address");
  std::string_view host, port;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return {{}, Error::New("missing ']' in address")};
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return {{}, missingPort};
    if (rest.front() != ':') return {{}, Error::New("unexpected text after ']' in address")};
    port = rest.substr(1);
  } else {
    auto colon = addr.find(':');
    // In "::1:1935" the first colon is at 0 and the last at 5, so the split would be ambiguous.
    if (colon == std::string_view::npos || colon != addr.rfind(':')) return {{}, missingPort};
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (port.empty()) return {{}, missingPort};
  if (host.find_first_of("[]") != std::string_view::npos) return {{}, Error::New("unexpected bracket in address")};
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit, so "80x" leaves end short; the range check must
  // precede the narrowing cast.
  if (ec != std::errc() || end != port.data() + port.size() || n < minPort || n > 65535)
    return {{}, Error::New(fmt::format("port {} is not a number from {} to 65535", port, minPort))};
  return {{std::string(host), static_cast<std::uint16_t>(n)}, Error()};
}

}  // namespace halvec
