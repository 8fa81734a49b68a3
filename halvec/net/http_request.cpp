#include "halvec/net/http_request.h"

#include "halvec/util/ascii.h"

namespace halvec::http {

namespace bhttp = beast::http;

std::string Request::Query(std::string_view key) const {
  std::string_view q = RawQuery;
  std::string k, v;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view rk = part.substr(0, eq);
    std::string_view rv = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!Unescape(rk, k, true) || k != key) continue;
    if (!Unescape(rv, v, true)) continue;
    return v;
  }
  return std::string();
}

bool Request::HasQuery(std::string_view key) const {
  std::string_view q = RawQuery;
  std::string k;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = part.find('=');
    if (!part.empty() && Unescape(part.substr(0, eq), k, true) && k == key) return true;
  }
  return false;
}

bhttp::request<bhttp::empty_body> Request::Head() const {
  bhttp::request<bhttp::empty_body> r;
  r.method_string(Method);
  r.target(Target);
  r.version(Version);
  for (auto const& f : Header) r.insert(f.name_string(), f.value());
  return r;
}

bool Unescape(std::string_view s, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace halvec::http
