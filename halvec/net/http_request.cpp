#include "halvec/net/http_request.h"

#include <boost/url/pct_string_view.hpp>

namespace halvec::http {

namespace bhttp = beast::http;
namespace urls = boost::urls;

// Queries are split here, not by Boost.URL's query grammar: that refuses the
// whole query for one bad escape or for a byte it does not allow raw (encoders
// put spaces and bytes above ASCII into stream names); here only the pair that
// does not decode is passed over.
std::string Request::Query(std::string_view key) const {
  std::string_view q = RawQuery;
  std::string k, v;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Moves past this part before any check can skip it, so every pass shortens q and the loop
    // ends.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view rk = part.substr(0, eq);
    std::string_view rv = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!Unescape(rk, k, true) || k != key) continue;
    // An undecodable value does not end the search: "sign=%zz&sign=ok" yields "ok".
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
    // Only the name is decoded here, so a parameter counts as present whatever its value holds.
    if (!part.empty() && Unescape(part.substr(0, eq), k, true) && k == key) return true;
  }
  return false;
}

bhttp::request<bhttp::empty_body> Request::Head() const {
  bhttp::request<bhttp::empty_body> r;
  r.method_string(Method);
  r.target(Target);
  r.version(Version);
  // insert rather than set, so that repeated header fields are all kept.
  for (auto const& f : Header) r.insert(f.name_string(), f.value());
  return r;
}

bool Unescape(std::string_view s, std::string& out, bool plusAsSpace) {
  out.clear();
  // Only the escapes are checked: any other byte passes as it is, as players
  // and encoders send them.
  auto escaped = urls::make_pct_string_view(s);
  if (!escaped) return false;
  urls::encoding_opts opts;
  opts.space_as_plus = plusAsSpace;
  escaped->decode(opts, urls::string_token::assign_to(out));
  return true;
}

}  // namespace halvec::http
