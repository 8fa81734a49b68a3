#include "bench/load/url.h"

#include <charconv>

namespace halvec::bench {

namespace {

// Dotted IPv4 with four decimal parts of 0-255.
bool parseIPv4(std::string_view s, std::uint32_t& out) {
  std::uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that remains, so in "127.0.0.1.5" it is "1.5", where from_chars
    // stops at the dot and the end check fails.
    std::size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    std::string_view num = s.substr(0, dot);
    if (num.empty() || num.size() > 3) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size() || v > 255) return false;
    addr = addr << 8 | v;
    s = part < 3 ? s.substr(dot + 1) : std::string_view();
  }
  out = addr;
  return true;
}

}  // namespace

std::pair<URL, Error> ParseURL(std::string_view text) {
  URL u;
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return {u, ErrURLScheme};
  std::string_view scheme = text.substr(0, sep);
  if (scheme == "rtmps" || scheme == "https" || scheme == "wss") {
    u.TLS = true;
    scheme.remove_suffix(1);
  }
  if (scheme == "rtmp") {
    u.Proto = Protocol::RTMP, u.Port = 1935;
  } else if (scheme == "http") {
    u.Proto = Protocol::HTTP, u.Port = 80;
  } else if (scheme == "ws") {
    u.Proto = Protocol::WS, u.Port = 80;
  } else {
    return {u, ErrURLScheme};
  }
  // Must come before the port is parsed, or it would overwrite an explicit one such as 8443.
  if (u.TLS && u.Proto != Protocol::RTMP) u.Port = 443;
  std::string_view rest = text.substr(sep + 3);
  std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view host = authority;
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The value is still an unsigned int here, so 65536 is caught before the cast to 16 bits could
    // turn it into 0.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      return {u, ErrURLPort};
    u.Port = static_cast<std::uint16_t>(v);
  }
  u.Host = std::string(host);
  if (host == "localhost") {
    u.Addr = 0x7F000001;
  } else if (!parseIPv4(host, u.Addr) || (u.Addr >> 24) != 127) {
    return {u, ErrURLHost};
  }

  u.Target.reserve(target.size() + 1);
  if (target.empty() || target[0] != '/') u.Target.push_back('/');
  u.Target.append(target);
  std::string_view path = std::string_view(u.Target).substr(0, u.Target.find('?'));
  u.FlvMode = path.size() >= 4 && path.substr(path.size() - 4) == ".flv";

  if (u.Proto == Protocol::RTMP) {
    std::string_view t = std::string_view(u.Target).substr(1);
    std::size_t s2 = t.find('/');
    if (s2 == std::string_view::npos || s2 == 0 || s2 + 1 >= t.size() || t[s2 + 1] == '?') return {u, ErrURLRTMPPath};
    u.App = std::string(t.substr(0, s2));
    // The slash found above may lie behind a '?': "li?ve/test" gives the application "li?ve",
    // refused here.
    if (u.App.find('?') != std::string::npos) return {u, ErrURLRTMPPath};
    u.Stream = std::string(t.substr(s2 + 1));
    u.TcURL = (u.TLS ? "rtmps://" : "rtmp://") + std::string(authority) + "/" + u.App;
  }
  return {u, Error()};
}

std::string StreamTarget(const std::string& target, int n) {
  std::size_t q = target.find('?');
  std::string path = target.substr(0, q);
  std::string rest = q == std::string::npos ? "" : target.substr(q);
  // Without the suffix the insertion point is the end of the path, so "test?k=1" with 5 becomes
  // "test5?k=1".
  std::size_t at = path.ends_with(".flv") ? path.size() - 4 : path.size();
  return path.substr(0, at) + std::to_string(n) + path.substr(at) + rest;
}

}  // namespace halvec::bench
